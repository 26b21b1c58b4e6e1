/*
 * The warm-lane registry's operations, each one a single read or update of the locked map keyed by
 * lane key. Lanes come in with add_lane, are held by claim_lane and are freed by release_lane.
 * release_lane counts served tasks and hands back a lane that goes past the task limit.
 * remove_lane and take_idle_lanes take lanes out for the caller to wind down. Lookups and claims
 * return copies, so callers keep no reference into the map.
 */
#include "agent-host/src/setup/lanes.hpp"

#include <fmt/format.h>

namespace veltrane::host {

using LaneMap = std::unordered_map<std::string, WarmLane>;

std::string make_lane_id(std::string_view text) {
  // 64-bit FNV-1a: each byte is XORed in, then the hash is multiplied by the FNV prime.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  // "lane-" plus 16 zero-padded hex digits is 21 characters; cutting at 17 keeps "lane-" and the
  // first 12 digits, the hash's top 48 bits.
  return fmt::format("lane-{:016x}", hash).substr(0, 17);
}

std::string make_lane_key(std::string_view lane_request, std::string_view brand,
                          const std::filesystem::path& folder) {
  return fmt::format("{}|{}|{}", lane_request, brand, folder.string());
}

void add_lane(LaneRegistry& registry, WarmLane lane) {
  std::optional<WarmLane> replaced;  // dropped after the lock is let go
  registry.lanes.update([&](LaneMap& lanes) {
    // The key is copied because the lane itself is moved into the entry afterwards.
    std::string key = lane.key;
    auto [at, inserted] = lanes.try_emplace(std::move(key));
    if (!inserted) replaced = std::move(at->second);
    at->second = std::move(lane);
  });
}

LaneClaim claim_lane(LaneRegistry& registry, std::string_view key, std::string_view holder) {
  return registry.lanes.update([&](LaneMap& lanes) -> LaneClaim {
    auto found = lanes.find(std::string(key));
    if (found == lanes.end()) return {};
    WarmLane& lane = found->second;
    // A holder that claims again gets the lane again, so a repeated claim for the same card is not
    // reported busy.
    if (lane.holder && *lane.holder != holder) return {LaneClaimStatus::busy, std::nullopt};
    lane.holder = std::string(holder);
    return {LaneClaimStatus::claimed, lane};
  });
}

void set_lane_branch(LaneRegistry& registry, std::string_view key, std::string_view branch) {
  registry.lanes.update([&](LaneMap& lanes) {
    if (auto found = lanes.find(std::string(key)); found != lanes.end()) {
      found->second.branch = std::string(branch);
    }
  });
}

void set_lane_mode(LaneRegistry& registry, std::string_view key, std::string_view mode) {
  registry.lanes.update([&](LaneMap& lanes) {
    if (auto found = lanes.find(std::string(key)); found != lanes.end()) {
      found->second.current_mode = std::string(mode);
    }
  });
}

std::optional<WarmLane> find_lane_by_holder(LaneRegistry& registry, std::string_view holder) {
  return registry.lanes.read([&](const LaneMap& lanes) -> std::optional<WarmLane> {
    for (const auto& [key, lane] : lanes) {
      if (lane.holder && *lane.holder == holder) return lane;
    }
    return std::nullopt;
  });
}

LaneRelease release_lane(LaneRegistry& registry, std::string_view key, std::optional<double> cost) {
  // "Now" is read before the lock is taken.
  const auto now = registry.clock.steady_now();
  return registry.lanes.update([&](LaneMap& lanes) -> LaneRelease {
    auto found = lanes.find(std::string(key));
    if (found == lanes.end()) return {};
    WarmLane& lane = found->second;
    lane.holder.reset();
    lane.last_cost = cost;
    lane.tasks_served += 1;
    lane.last_used = now;
    // The count is tested after the increment: with a limit of 7, the first seven releases keep
    // the lane and the release that brings the count to 8 retires it.
    if (lane.tasks_served <= kLaneTaskLimit) return {true, std::nullopt};
    // The lane is moved out before the erase, so the caller gets it with the fields just set.
    WarmLane retired = std::move(lane);
    lanes.erase(found);
    return {true, std::move(retired)};
  });
}

std::optional<WarmLane> remove_lane(LaneRegistry& registry, std::string_view key) {
  return registry.lanes.update([&](LaneMap& lanes) -> std::optional<WarmLane> {
    auto found = lanes.find(std::string(key));
    if (found == lanes.end()) return std::nullopt;
    WarmLane removed = std::move(found->second);
    lanes.erase(found);
    return removed;
  });
}

std::vector<WarmLane> take_idle_lanes(LaneRegistry& registry, std::chrono::nanoseconds limit) {
  const auto now = registry.clock.steady_now();
  return registry.lanes.update([&](LaneMap& lanes) {
    std::vector<WarmLane> taken;
    for (auto at = lanes.begin(); at != lanes.end();) {
      // Held lanes never qualify; idle time counts from the lane's add or its last release.
      if (!at->second.holder && now - at->second.last_used >= limit) {
        taken.push_back(std::move(at->second));
        // erase returns the next entry, so the loop advances only in the else branch.
        at = lanes.erase(at);
      } else {
        ++at;
      }
    }
    return taken;
  });
}

}  // namespace veltrane::host
