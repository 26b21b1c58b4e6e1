/*
 * Keeps one stored presence entry only if its computer was seen recently, and returns a copy whose
 * `key` member is the device key.
 */
#include "agent-host/src/presence.hpp"

#include "agent-host/src/chat/history.hpp"

namespace veltrane::host {

std::optional<RecentDevice> recent_device_entry(std::int64_t now_ms, std::string_view key,
                                                const base::Json& value) {
  const base::Json* seen_text = base::find_key(value, "seen");
  if (seen_text == nullptr || !seen_text->is_string()) return std::nullopt;
  auto seen = parse_record_time(seen_text->get_ref<const std::string&>());
  // A `seen` later than `now_ms` gives a negative difference and so counts as recent.
  if (!seen || now_ms - *seen > kRecentDeviceMs) return std::nullopt;
  RecentDevice device{*seen, value};
  device.entry["key"] = std::string(key);
  return device;
}

}  // namespace veltrane::host
