// List steps of the presence, brand and relay code: which devices of the presence value were
// seen recently, the ids of a list's entries, which of the user's agents may run here, which
// devices the host record keeps, and an agent's other brands.
//
// The three walks yield one accepted entry per call and keep their place between calls; nothing
// when the input is exhausted. A walk reads the values it was given, which must outlive it. All
// of it is pure; nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/relay/core.hpp"
#include "agent-host/src/tools/presence.hpp"
#include "base/json.hpp"

namespace veltrane::host {

// Over the device map of the presence value (device key -> entry; anything but an object
// yields nothing), in stored order.
struct RecentDeviceWalk {
  RecentDeviceWalk(const base::Json& devices, std::int64_t now_ms);

  const base::Json* devices;
  std::int64_t now_ms;
  base::Json::const_iterator next;
};

// The next device that recent_device_entry accepts at the walk's time.
std::optional<RecentDevice> next_recent_device(RecentDeviceWalk& walk);

// Over a list of entries (anything but an array yields nothing).
struct EntryIdWalk {
  explicit EntryIdWalk(const base::Json& entries) : entries(&entries) {}

  const base::Json* entries;
  std::size_t index = 0;
};

// A copy of the next entry's `id` that is a non-empty text.
std::optional<std::string> next_entry_id(EntryIdWalk& walk);

// Over the user's agent records, with the brands linked on this computer.
struct LocalAgentWalk {
  std::span<const base::Json> agents;
  const base::Json& linked;
  std::size_t index = 0;
};

// A copy of the `id` text of the next agent that may run here: its `agent_local_access` when that
// is a boolean, else a truthy `has_token`; its brand linked (is_agent_brand_linked); its `id` a
// text (possibly empty).
std::optional<std::string> next_local_agent_id(LocalAgentWalk& walk);

// Devices of the host record are kept this long after they were last seen.
inline constexpr std::int64_t kSeenEntryKeepMs = 86'400'000;

// Keeps, in order, the members of `entries` whose `seen` text reads as a time at most
// kSeenEntryKeepMs before `now_ms` (later times stay too); removes the others. Does nothing to a
// value that is not an object.
void collect_seen_entries(base::Json& entries, std::int64_t now_ms);

}  // namespace veltrane::host
