/*
 * Advances the presence, entry and agent walks one accepted entry per call, and prunes a device
 * map by the age of each entry's seen time.
 */
#include "agent-host/src/tools/lists.hpp"

#include "agent-host/src/chat/history.hpp"

namespace veltrane::host {

RecentDeviceWalk::RecentDeviceWalk(const base::Json& devices, std::int64_t now_ms)
    : devices(&devices), now_ms(now_ms), next(devices.is_object() ? devices.cbegin() : devices.cend()) {}

std::optional<RecentDevice> next_recent_device(RecentDeviceWalk& walk) {
  while (walk.next != walk.devices->cend()) {
    // The iterator moves on before the entry is tested, so a rejected device is never revisited.
    auto at = walk.next++;
    if (auto device = recent_device_entry(walk.now_ms, at.key(), at.value())) return device;
  }
  return std::nullopt;
}

std::optional<std::string> next_entry_id(EntryIdWalk& walk) {
  if (!walk.entries->is_array()) return std::nullopt;
  while (walk.index < walk.entries->size()) {
    std::string_view id = base::text_at((*walk.entries)[walk.index++], "id");
    if (!id.empty()) return std::string(id);
  }
  return std::nullopt;
}

std::optional<std::string> next_local_agent_id(LocalAgentWalk& walk) {
  while (walk.index < walk.agents.size()) {
    const base::Json& agent = walk.agents[walk.index++];
    if (!agent.is_object()) continue;
    const base::Json* local_access = base::find_key(agent, "agent_local_access");
    // The boolean wins over has_token, so {"agent_local_access": false, "has_token": true} is not
    // local.
    const bool local = local_access != nullptr && local_access->is_boolean()
                           ? local_access->get<bool>()
                           : base::truthy(base::find_key(agent, "has_token"));
    if (!local || !is_agent_brand_linked(agent, walk.linked)) continue;
    const base::Json* id = base::find_key(agent, "id");
    // An agent whose id is not text is skipped, and the walk goes on.
    if (id != nullptr && id->is_string()) return id->get<std::string>();
  }
  return std::nullopt;
}

void collect_seen_entries(base::Json& entries, std::int64_t now_ms) {
  if (!entries.is_object()) return;
  base::Json kept = base::Json::object();
  // Kept values move into a fresh object that replaces entries, so members without a readable seen
  // time are dropped. For example, a now of 100,000,000 and a seen of 13,000,000 differ by
  // 87,000,000, which is over the limit, so that member goes.
  for (auto& [key, value] : entries.items()) {
    const base::Json* seen_text = base::find_key(value, "seen");
    if (seen_text == nullptr || !seen_text->is_string()) continue;
    auto seen = parse_record_time(seen_text->get_ref<const std::string&>());
    if (seen && now_ms - *seen <= kSeenEntryKeepMs) kept[key] = std::move(value);
  }
  entries = std::move(kept);
}

}  // namespace veltrane::host
