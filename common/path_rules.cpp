/*
 * Compares, splits and joins paths as text under either Windows or POSIX rules, without touching
 * the file system. same_path reduces each path to a ParsedPath (prefix kind, prefix names, root
 * flag and name list) with parse_windows or parse_posix and compares those, so repeated separators
 * and inner "." parts don't matter. split_path_list and join_path_list handle PATH-style lists,
 * using Windows quoting for entries that contain ';'. is_full_path and has_folder_part are plain
 * character tests.
 */
#include "common/path_rules.hpp"

#include <string>
#include <utility>
#include <vector>

namespace veltrane::common {

namespace {

bool is_separator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

enum class PrefixKind { none, disk, unc, device, verbatim, verbatim_disk, verbatim_unc };

// same_path treats two different texts as equal when these parts are equal. `names` view the input
// text, so a ParsedPath must not outlive it.
struct ParsedPath {
  PrefixKind kind = PrefixKind::none;
  std::string first;   // drive letter (upper case), server, device or verbatim name
  std::string second;  // share
  bool root = false;
  std::vector<std::string_view> names;

  bool operator==(const ParsedPath&) const = default;
};

bool verbatim(PrefixKind k) {
  return k == PrefixKind::verbatim || k == PrefixKind::verbatim_disk || k == PrefixKind::verbatim_unc;
}

// The text up to the next separator and the rest after it.
std::pair<std::string_view, std::string_view> next_component(std::string_view s, bool verbatim_only) {
  // Verbatim prefixes split only on '\'; the others split on either slash. With no separator, the
  // whole text is the component and the rest is empty.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (verbatim_only ? s[i] == '\\' : is_separator(s[i], PathStyle::Windows)) return {s.substr(0, i), s.substr(i + 1)};
  }
  return {s, {}};
}

bool drive_at(std::string_view s) {
  return s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':';
}

// Lower-case drive letters become upper case, so c: and C: compare equal.
std::string upper_drive(char c) { return std::string(1, static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c)); }

ParsedPath parse_windows(std::string_view s) {
  ParsedPath p;
  std::size_t prefix_len = 0;
  // Only the beginning is looked at for a prefix; slashes count as backslashes there.
  std::string head(s.substr(0, 8));
  for (char& c : head) {
    if (c == '/') c = '\\';
  }
  const std::string_view h = head;
  if (h.starts_with("\\\\?\\")) {
    // `rest` is taken from the original text: the prefix is matched with slashes normalised, but
    // later splits see the original characters.
    const std::string_view rest = s.substr(4);
    if (rest.starts_with("UNC\\")) {
      auto [server, after] = next_component(rest.substr(4), true);
      auto [share, ignored] = next_component(after, true);
      p.kind = PrefixKind::verbatim_unc;
      p.first = server;
      p.second = share;
      prefix_len = 8 + server.size() + (share.empty() ? 0 : 1 + share.size());
    } else {
      auto [name, ignored] = next_component(rest, true);
      if (name.size() == 2 && drive_at(name)) {
        p.kind = PrefixKind::verbatim_disk;
        p.first = upper_drive(name[0]);
        prefix_len = 6;
      } else {
        p.kind = PrefixKind::verbatim;
        p.first = name;
        prefix_len = 4 + name.size();
      }
    }
  } else if (h.starts_with("\\\\.\\")) {
    auto [name, ignored] = next_component(s.substr(4), false);
    p.kind = PrefixKind::device;
    p.first = name;
    prefix_len = 4 + name.size();
  } else if (h.starts_with("\\\\")) {
    auto [server, after] = next_component(s.substr(2), false);
    auto [share, ignored] = next_component(after, false);
    // A \\server without a share stays PrefixKind::none, so the text is parsed as a plain rooted
    // path.
    if (!server.empty() && !share.empty()) {
      p.kind = PrefixKind::unc;
      p.first = server;
      p.second = share;
      prefix_len = 2 + server.size() + 1 + share.size();
    }
  } else if (drive_at(s)) {
    p.kind = PrefixKind::disk;
    p.first = upper_drive(s[0]);
    prefix_len = 2;
  }

  const bool only_backslash = verbatim(p.kind);
  const auto sep = [&](char c) { return only_backslash ? c == '\\' : is_separator(c, PathStyle::Windows); };
  std::string_view body = s.substr(std::min(prefix_len, s.size()));
  const bool physical_root = !body.empty() && sep(body[0]);
  // UNC shares and devices are rooted even when no separator follows them.
  p.root = physical_root || p.kind == PrefixKind::unc || p.kind == PrefixKind::device;

  // A relative path that starts with "." keeps that dot as its first name, so ./a and a compare
  // different; inner "." parts are dropped below.
  if (p.kind == PrefixKind::none && !physical_root && body.starts_with(".") &&
      (body.size() == 1 || sep(body[1]))) {
    p.names.push_back(".");
  }
  std::size_t start = 0;
  // Running i up to size() inclusive flushes the last name, and empty names from repeated or
  // trailing separators are skipped.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i < body.size() && !sep(body[i])) continue;
    const std::string_view name = body.substr(start, i - start);
    start = i + 1;
    if (name.empty()) continue;
    if (name == "." && !only_backslash) continue;
    p.names.push_back(name);
  }
  return p;
}


// POSIX: only "/" separates and there are no prefixes.
ParsedPath parse_posix(std::string_view s) {
  ParsedPath p;
  p.root = s.starts_with('/');
  if (!p.root && s.starts_with(".") && (s.size() == 1 || s[1] == '/')) p.names.push_back(".");
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '/') continue;
    const std::string_view name = s.substr(start, i - start);
    start = i + 1;
    if (name.empty() || name == ".") continue;
    p.names.push_back(name);
  }
  return p;
}

}  // namespace

PathStyle path_style_of(std::string_view system_key) {
  return system_key == "windows" ? PathStyle::Windows : PathStyle::Posix;
}

std::vector<std::string> split_path_list(std::string_view text, PathStyle style) {
  // Starts with one empty entry, so empty text gives one empty entry and each separator adds one:
  // "a::b" gives a, an empty entry and b.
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
    // Quote marks toggle quoting and are dropped, and a ';' inside quotes stays in the entry, so
    // "a;b";c gives a;b and c.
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
      // A POSIX entry with ':' or a Windows entry with '"' would not split back to itself, so
      // either one refuses the whole join.
      if (entry.find(':') != std::string::npos) return std::nullopt;
      joined += entry;
    } else if (entry.find('"') != std::string::npos) {
      return std::nullopt;
    } else if (entry.find(';') != std::string::npos) {
      // Quoting keeps the ';' inside the entry when split_path_list reads it back.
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
  // On Windows a drive prefix alone, as in C:foo, counts as a folder part.
  return style == PathStyle::Windows && text.size() >= 2 && is_ascii_letter(text[0]) &&
         text[1] == ':';
}

bool same_path(std::string_view a, std::string_view b, PathStyle style) {
  if (a == b) return true;
  if (style == PathStyle::Posix) return parse_posix(a) == parse_posix(b);
  return parse_windows(a) == parse_windows(b);
}

}  // namespace veltrane::common
