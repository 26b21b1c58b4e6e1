/*
 * Walks JSON lists one item at a time through walk cursors that the caller keeps: the recent
 * devices of a devices object, the non-empty string ids of array entries, and the ids of locally
 * reachable agents whose brand is linked. It also prunes stale seen entries and gathers brand
 * names. Each next_ function moves the walk past the items it skips and returns nothing at the
 * end, so repeated calls yield each match once.
 */
#include "agent-host/src/host_lists.hpp"

#include "agent-host/src/chat/history.hpp"

namespace veltrane::host {

// A devices value that is not an object starts the walk at its end, so the first
// next_recent_device call returns nothing.
RecentDeviceWalk::RecentDeviceWalk(const base::Json& devices, std::int64_t now_ms)
    : devices(&devices), now_ms(now_ms), next(devices.is_object() ? devices.cbegin() : devices.cend()) {}

std::optional<RecentDevice> next_recent_device(RecentDeviceWalk& walk) {
  while (walk.next != walk.devices->cend()) {
    // The cursor moves before the entry is tested, so a rejected entry is never visited again.
    auto at = walk.next++;
    if (auto device = recent_device_entry(walk.now_ms, at.key(), at.value())) return device;
  }
  return std::nullopt;
}

std::optional<std::string> next_entry_id(EntryIdWalk& walk) {
  if (!walk.entries->is_array()) return std::nullopt;
  while (walk.index < walk.entries->size()) {
    const base::Json& entry = (*walk.entries)[walk.index++];
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id != entry.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
      return id->get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<std::string> next_local_agent_id(LocalAgentWalk& walk) {
  while (walk.index < walk.agents.size()) {
    const base::Json& agent = walk.agents[walk.index++];
    if (!agent.is_object()) continue;
    auto local_access = agent.find("agent_local_access");
    bool local;
    // A boolean agent_local_access alone decides; only when it is absent or not a boolean does a
    // truthy has_token count as local.
    if (local_access != agent.end() && local_access->is_boolean()) {
      local = local_access->get<bool>();
    } else {
      auto has_token = agent.find("has_token");
      local = has_token != agent.end() && base::truthy(*has_token);
    }
    if (!local || !is_agent_brand_linked(agent, walk.linked, walk.allowed_brands)) continue;
    auto id = agent.find("id");
    if (id != agent.end() && id->is_string()) return id->get<std::string>();
  }
  return std::nullopt;
}

void collect_seen_entries(base::Json& entries, std::int64_t now_ms) {
  if (!entries.is_object()) return;
  base::Json kept = base::Json::object();
  for (auto& [key, value] : entries.items()) {
    if (!value.is_object()) continue;
    auto seen_text = value.find("seen");
    if (seen_text == value.end() || !seen_text->is_string()) continue;
    auto seen = parse_record_time(seen_text->get_ref<const std::string&>());
    // An entry whose seen time does not parse is dropped; one seen exactly kSeenEntryKeepMs ago is
    // still kept.
    if (seen && now_ms - *seen <= kSeenEntryKeepMs) kept[key] = std::move(value);
  }
  entries = std::move(kept);
}

void collect_brand_names(std::vector<std::string>& target, std::span<const std::string> brands,
                         std::string_view own) {
  // Appends in the given order without clearing target, so names already in it stay and repeats
  // are not merged.
  for (const std::string& brand : brands) {
    if (brand != own) target.push_back(brand);
  }
}

}  // namespace veltrane::host
