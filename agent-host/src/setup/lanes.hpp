// Warm lanes: agent sessions kept ready after a card's task ends, so that the next task asking for
// the same lane runs on it at once, in the same working folder. The `LaneRegistry` is the agent
// host's one table of them, keyed by lane key; the agent setup adds, claims, releases and removes
// lanes, the idle sweep takes the ones left unused. Closing a removed lane's agent session is the
// caller's work: the registry only hands the lane back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"

namespace veltrane::host {

// One warm lane. A plain value: what the registry hands out are copies.
struct WarmLane {
  std::string key;          // the lane key, also its key in the registry
  std::string session_key;  // the agent pool's key of the lane's agent session
  std::string brand;
  std::string model;
  std::string effort;
  std::filesystem::path cwd;  // the session's working folder
  bool no_worktree = false;   // the session runs without a worktree of its own
  std::string branch;         // checked out in the lane's worktree
  std::optional<std::string> holder;  // the card whose task uses the lane; none while free
  std::uint32_t tasks_served = 0;     // tasks that ended on the lane
  std::chrono::steady_clock::time_point last_used{};  // added or last released
  std::vector<base::Json> modes;  // the session's available modes
  std::string current_mode;
  std::optional<double> last_cost;  // the session's last cumulative cost amount
};

// A lane retires when a release brings its task count above this.
inline constexpr std::uint32_t kLaneTaskLimit = 7;

// The host's table of warm lanes. Every operation below takes the lock, does its map work and
// lets go before returning; nothing waits while holding it. Thread-safe.
struct LaneRegistry {
  // `clock` gives "now" for releases and the idle test; it must outlive the registry.
  explicit LaneRegistry(const base::Clock& clock = base::system_clock()) : clock(clock) {}

  const base::Clock& clock;
  base::Locked<std::unordered_map<std::string, WarmLane>> lanes;
};

enum class LaneClaimStatus { none, busy, claimed };

struct LaneClaim {
  LaneClaimStatus status = LaneClaimStatus::none;
  std::optional<WarmLane> lane;  // a copy of the lane, only when claimed
};

// "lane-" and the first 12 lowercase hex digits of the text's 64-bit FNV-1a hash: the name of the
// lane's worktree folder.
std::string make_lane_id(std::string_view text);

// The lane request, the brand and the task's folder joined by "|".
std::string make_lane_key(std::string_view lane_request, std::string_view brand,
                          const std::filesystem::path& folder);

// Registers the lane under its key; a lane already there is replaced and dropped (its session is
// not closed).
void add_lane(LaneRegistry& registry, WarmLane lane);

// Holds the lane for `holder`: claimed (with a copy) when it is free or already held by `holder`;
// busy, unchanged, when another holder has it; none for an unknown key. Leaves the task count and
// last use alone.
LaneClaim claim_lane(LaneRegistry& registry, std::string_view key, std::string_view holder);

// Records the branch checked out in the lane's worktree; an unknown key does nothing.
void set_lane_branch(LaneRegistry& registry, std::string_view key, std::string_view branch);

// Records the mode in force in the lane's session; an unknown key does nothing.
void set_lane_mode(LaneRegistry& registry, std::string_view key, std::string_view mode);

// A copy of a lane held by `holder` (any one when several are); free lanes never match.
std::optional<WarmLane> find_lane_by_holder(LaneRegistry& registry, std::string_view holder);

// What a release did: `found` false when no lane had the key; else the lane was freed, and
// `retired` holds it when that was its last task and it left the registry.
struct LaneRelease {
  bool found = false;
  std::optional<WarmLane> retired;
};

// Frees the lane, stores its cost, counts the task and stamps its last use. After its eighth task
// the lane is removed and handed back for retirement.
LaneRelease release_lane(LaneRegistry& registry, std::string_view key, std::optional<double> cost);

// Removes and returns the lane, or none.
std::optional<WarmLane> remove_lane(LaneRegistry& registry, std::string_view key);

// Removes and returns every free lane unused for at least `limit`; held lanes stay however long
// they have been held.
std::vector<WarmLane> take_idle_lanes(LaneRegistry& registry, std::chrono::nanoseconds limit);

}  // namespace veltrane::host
