/*
 * Builds the relative path under which a chat attachment is staged. The address must give a plain
 * record id and the display name is reduced to ASCII letters, digits, blank, "-", "." and "_", so
 * neither part can hold a path separator.
 */
#include "agent-host/src/agent/attachments.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace veltrane::host {

namespace {

}  // namespace

std::optional<std::string> sanitize_file_name(std::string_view display_name) {
  std::string mapped;
  mapped.reserve(display_name.size());
  std::size_t pos = 0;
  // Character by character: a letter outside ASCII becomes one "_", whatever its length.
  while (auto cp = base::next_code_point(display_name, pos)) {
    const bool kept = base::is_ascii_alnum(*cp) || *cp == ' ' || *cp == '-' || *cp == '.' || *cp == '_';
    mapped.push_back(kept ? static_cast<char>(*cp) : '_');
  }
  // Trimming comes before the dots are dropped, so " ..x" becomes "x" and names such as "." or
  // ".." end up empty; the 150-byte limit applies to the mapped text.
  std::string_view name = base::trim_white_space(mapped);
  while (name.starts_with('.')) name.remove_prefix(1);
  if (name.empty() || name.size() > kMaxStagedNameBytes) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> attachment_file_name(std::string_view address, std::string_view display_name) {
  constexpr std::string_view prefix = "/api/files/";
  // For example " /api/files/msgs/ab12/photo.png " with display name "My pic!.png": the record id
  // is "ab12" and the result is "attachments/ab12-My pic_.png".
  std::string_view rest = base::trim_white_space(address);
  if (!rest.starts_with(prefix)) return std::nullopt;
  rest.remove_prefix(prefix.size());
  const auto after_collection = rest.find('/');
  // An address ending right after the collection has no record id.
  if (after_collection == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(after_collection + 1);
  const std::string_view record_id = rest.substr(0, rest.find('/'));
  const bool plain_id = std::ranges::all_of(record_id, [](char c) {
    return base::is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  if (record_id.empty() || !plain_id) return std::nullopt;
  auto name = sanitize_file_name(display_name);
  if (!name) return std::nullopt;
  std::string staged = "attachments/";
  staged.append(record_id);
  staged.push_back('-');
  staged.append(*name);
  return staged;
}

}  // namespace veltrane::host
