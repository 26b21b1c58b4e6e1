/*
 * Maps a question card's chosen label to a permission kind by its position, and finds the first
 * permission text that is mapped to a wanted agent mode.
 */
#include "agent-host/src/turn/permission_options.hpp"

#include <algorithm>
#include <iterator>

namespace veltrane::host {

std::string_view permission_option_kind(std::string_view chosen,
                                        std::span<const std::string> options) {
  if (chosen.empty()) return "reject";
  const auto found = std::find(options.begin(), options.end(), chosen);
  if (found == options.end()) return "reject";
  const auto position = static_cast<std::size_t>(found - options.begin());
  // For example, with options {"Yes", "Always", "No", "Other"}: "Always" at position 1 gives
  // allow_always, while "Other" at position 3 lies past the table and gives reject. With duplicate
  // labels, the first one wins.
  return position < std::size(kPermissionOptionKinds) ? kPermissionOptionKinds[position] : "reject";
}

std::optional<std::string> find_mapped_mode(std::span<const std::string> texts,
                                            const base::Json& mapping, std::string_view wanted) {
  for (const std::string& text : texts) {
    const base::Json& value = base::json_member(mapping, text);
    if (value.is_string() && value.get_ref<const std::string&>() == wanted) return text;
  }
  return std::nullopt;
}

}  // namespace veltrane::host
