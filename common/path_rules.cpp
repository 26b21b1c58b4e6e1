#include "common/path_rules.hpp"

namespace veltrane::common {

namespace {

bool is_separator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

PathStyle path_style_of(std::string_view system_key) {
  return system_key == "windows" ? PathStyle::Windows : PathStyle::Posix;
}

std::vector<std::string> split_path_list(std::string_view text, PathStyle style) {
  std::vector<std::string> entries(1);
  if (style == PathStyle::Posix) {
    for (char c : text) {
      if (c == ':') {
        entries.emplace_back();
      } else {
        entries.back() += c;
      }
    }
    return entries;
  }
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.emplace_back();
    } else {
      entries.back() += c;
    }
  }
  return entries;
}

std::optional<std::string> join_path_list(const std::vector<std::string>& entries,
                                          PathStyle style) {
  std::string joined;
  const char separator = style == PathStyle::Windows ? ';' : ':';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    if (i > 0) joined += separator;
    if (style == PathStyle::Posix) {
      if (entry.find(':') != std::string::npos) return std::nullopt;
      joined += entry;
    } else if (entry.find('"') != std::string::npos) {
      return std::nullopt;
    } else if (entry.find(';') != std::string::npos) {
      joined += '"' + entry + '"';
    } else {
      joined += entry;
    }
  }
  return joined;
}

bool is_full_path(std::string_view text, PathStyle style) {
  if (style == PathStyle::Posix) return !text.empty() && text.front() == '/';
  if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' &&
      is_separator(text[2], style)) {
    return true;
  }
  // UNC ("\\server\share"), device ("\\.\") and verbatim ("\\?\") paths.
  return text.size() >= 3 && is_separator(text[0], style) && is_separator(text[1], style) &&
         !is_separator(text[2], style);
}

bool has_folder_part(std::string_view text, PathStyle style) {
  for (char c : text) {
    if (is_separator(c, style)) return true;
  }
  return style == PathStyle::Windows && text.size() >= 2 && is_ascii_letter(text[0]) &&
         text[1] == ':';
}

}  // namespace veltrane::common
