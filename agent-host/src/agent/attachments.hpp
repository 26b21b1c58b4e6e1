// The names under which files attached to chat messages are staged in an agent session's working
// folder: "attachments/{record id}-{display name made safe}", never leaving that folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::host {

// The longest staged display name, in bytes.
inline constexpr std::size_t kMaxStagedNameBytes = 150;

// The staged path of the backend file at `address` ("/api/files/{collection}/{record id}/...",
// white space around it ignored) shown as `display_name`; none when the address is not a backend
// file address, its record id is empty or holds anything but ASCII letters, digits, "_" and "-",
// or the display name gives no safe name.
std::optional<std::string> attachment_file_name(std::string_view address, std::string_view display_name);

// The display name with every character but ASCII letters, digits, blank, "-", "." and "_"
// replaced by "_", trimmed, and stripped of leading dots; none when that leaves nothing or more
// than 150 bytes.
std::optional<std::string> sanitize_file_name(std::string_view display_name);

}  // namespace veltrane::host
