// Presence: what this computer tells the web application about itself, and how it reads what
// the user's other computers said (the `desktop_presence` value of the user's preferences).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace veltrane::host {

// A computer of the stored presence value that was seen recently: when, and its entry with the
// member `key` set to its device key.
struct RecentDevice {
  std::int64_t seen_ms = 0;
  base::Json entry;
};

// Computers seen at most this long ago count as present.
inline constexpr std::int64_t kRecentDeviceMs = 90'000;

// The device `key` of the stored value when its `seen` text reads as a time (parse_record_time)
// at most kRecentDeviceMs before `now_ms` (a time after `now_ms` counts as recent): that time and
// a copy of `value` whose `key` member is `key` (replaced in its place, else appended). Nothing
// otherwise. Never fails.
std::optional<RecentDevice> recent_device_entry(std::int64_t now_ms, std::string_view key,
                                                const base::Json& value);

}  // namespace veltrane::host
