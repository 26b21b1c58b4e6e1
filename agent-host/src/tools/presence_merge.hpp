// Merging this computer's entry into the user's shared presence map (`desktop_presence`), the one
// object every computer of the user rewrites: stale entries go, and when the map grows too long
// the entries seen longest ago go too. Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"

namespace veltrane::host {

// The longest compact JSON text of the presence map that the merge leaves, in bytes.
inline constexpr std::size_t kPresenceMapMaxBytes = 7'800;

// `stored` (an object, else taken as {}) with every entry whose `seen` text is unreadable or older
// than kSeenEntryKeepMs before `now_ms` dropped, `entry` put under `key` (in place when the key is
// there, else at the end), and then, while the compact text is longer than kPresenceMapMaxBytes,
// the other entries removed oldest `seen` first (equal times in map order), each removal moving
// the map's last entry into the gap. The entry under `key` is never removed.
base::Json merge_presence_entry(const base::Json& stored, std::string_view key, base::Json entry,
                                std::int64_t now_ms);

}  // namespace veltrane::host
