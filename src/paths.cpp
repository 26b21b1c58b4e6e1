/*
 * Decides whether two Windows path texts name the same place without touching the disk. parse
 * splits a text into a prefix kind with its drive, server, share, device or verbatim name, a root
 * flag and a list of names, and same_path compares two such splits field by field. The names are
 * views into the caller's text, so a ParsedPath is usable only while that text lives; same_path
 * compares the two at once.
 */
#include "src/paths.hpp"

#include <optional>
#include <string>
#include <vector>

namespace veltrane::helper {

namespace {

enum class PrefixKind { none, disk, unc, device, verbatim, verbatim_disk, verbatim_unc };

// Two paths are equal exactly when every field is equal. Drive letters are stored upper case, so
// "c:" and "C:" match, and every other field compares byte for byte.
struct ParsedPath {
  PrefixKind kind = PrefixKind::none;
  std::string first;   // drive letter (upper case), server, device or verbatim name
  std::string second;  // share
  bool root = false;
  std::vector<std::string_view> names;

  bool operator==(const ParsedPath&) const = default;
};

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool verbatim(PrefixKind k) {
  return k == PrefixKind::verbatim || k == PrefixKind::verbatim_disk || k == PrefixKind::verbatim_unc;
}

// The text up to the next separator and the rest after it.
std::pair<std::string_view, std::string_view> next_component(std::string_view s, bool verbatim_only) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (verbatim_only ? s[i] == '\\' : is_sep(s[i])) return {s.substr(0, i), s.substr(i + 1)};
  }
  return {s, {}};
}

bool drive_at(std::string_view s) {
  return s.size() >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':';
}

std::string upper_drive(char c) { return std::string(1, static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c)); }

ParsedPath parse(std::string_view s) {
  ParsedPath p;
  std::size_t prefix_len = 0;
  // Only the beginning is looked at for a prefix; slashes count as backslashes there.
  std::string head(s.substr(0, 8));
  for (char& c : head) {
    if (c == '/') c = '\\';
  }
  const std::string_view h = head;
  // Example: "\\?\UNC\srv\sh\x" gives kind verbatim_unc, first "srv", second "sh" and prefix_len 8
  // + 3 + 1 + 2 = 14, which leaves "\x" as the body.
  if (h.starts_with("\\\\?\\")) {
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
    // With the server or the share missing, the kind stays none, so "\\srv" is read as a rooted
    // plain path with the single name "srv".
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

  // Verbatim forms split on backslashes only and keep "." as an ordinary name; every other form
  // accepts both separators.
  const bool only_backslash = verbatim(p.kind);
  const auto sep = [&](char c) { return only_backslash ? c == '\\' : is_sep(c); };
  std::string_view body = s.substr(std::min(prefix_len, s.size()));
  const bool physical_root = !body.empty() && sep(body[0]);
  // UNC shares and devices are rooted even when no separator follows them.
  p.root = physical_root || p.kind == PrefixKind::unc || p.kind == PrefixKind::device;

  // A leading "." of a relative path with no prefix is kept, so "./x" stays distinct from "x";
  // every later "." is dropped by the loop below.
  if (p.kind == PrefixKind::none && !physical_root && body.starts_with(".") &&
      (body.size() == 1 || sep(body[1]))) {
    p.names.push_back(".");
  }
  std::size_t start = 0;
  // The loop runs one step past the end so the last name is flushed. Empty names from repeated or
  // trailing separators are skipped, so "a//b/" gives a and b.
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

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return parse(a) == parse(b);
}

}  // namespace veltrane::helper
