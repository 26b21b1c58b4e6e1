/*
 * Reads the workspace's storage roots for this computer, turns texts that name places into
 * canonical paths through them, and compares and rewrites paths by their components.
 * read_storage_roots picks each root's path from an override or the host system's member.
 * resolve_root_path takes either a "name:rest" reference, joined onto its root by join_root_path,
 * or a full path, and both go through canonical_target, which canonicalizes the longest existing
 * part and appends the missing names. lies_on_root then keeps the result inside a root, so a link
 * leading out is caught after canonicalization.
 */
#include "common/storage_roots.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"

namespace veltrane::common {

namespace {

namespace fs = std::filesystem;

bool is_slash(char c) { return c == '/' || c == '\\'; }

// A reference's rest split at every "/" and "\".
std::vector<std::string_view> split_rest(std::string_view rest) {
  // Empty pieces are kept: "a//b" gives "a", "", "b", and an empty rest gives one empty piece.
  // Both slashes split on every system, so ".." is found whichever one surrounds it.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || is_slash(rest[i])) {
      pieces.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

bool has_climbing_piece(std::string_view rest) {
  const std::vector<std::string_view> pieces = split_rest(rest);
  return std::ranges::find(pieces, std::string_view("..")) != pieces.end();
}

std::string json_text(const nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

std::optional<fs::path> canonical_form(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

bool same_drive(std::string_view a, std::string_view b) {
  // Only two-character "X:" pieces are drives, and the letter is lowered in ASCII, so "c:" matches
  // "C:".
  if (a.size() != 2 || b.size() != 2 || a[1] != ':' || b[1] != ':') return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return lower(a[0]) == lower(b[0]);
}

// Components of a canonical path: the leading empty pieces stand for the root (one for "/", two
// for "\\server"), later empty pieces and "." are dropped.
std::vector<std::string_view> components(std::string_view path, PathStyle style) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  bool leading = true;
  const auto separator = [&](char c) {
    return c == '/' || (style == PathStyle::Windows && c == '\\');
  };
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || separator(path[i])) {
      std::string_view piece = path.substr(start, i - start);
      // An empty piece is kept only before the first name and not at the text's end: "/a/b" gives
      // "", "a", "b", Windows "\\server\s" gives "", "", "server", "s", and "/" alone gives one
      // "". Later doubled or trailing separators add nothing.
      if (piece.empty() ? leading && i < path.size() : piece != ".") pieces.push_back(piece);
      if (!piece.empty()) leading = false;
      start = i + 1;
    }
  }
  return pieces;
}

bool is_device_name(std::string_view component) {
  // Only the part before the first '.' is compared, in upper case, so "con.txt" and "Lpt3.log" are
  // device names while "COM0" is not.
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  static constexpr std::array<std::string_view, 4> kPlain = {"AUX", "NUL", "PRN", "CON"};
  for (std::string_view name : kPlain) {
    if (stem == name) return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

bool is_plain_component(std::string_view component) {
  if (component.empty() || base::utf16_length(component) > 255) return false;
  if (component.back() == '.' || component.back() == ' ') return false;
  std::size_t at = 0;
  while (auto next = base::next_code_point(component, at)) {
    const char32_t c = *next;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) !=
                        std::string_view::npos) {
      return false;
    }
  }
  return !is_device_name(component);
}

}  // namespace

std::vector<StorageRoot> read_storage_roots(const nlohmann::ordered_json& list,
                                            const std::map<std::string, std::string>& overrides) {
  std::vector<StorageRoot> roots;
  if (!list.is_array()) return roots;
  for (const auto& element : list) {
    std::string name = json_text(element, "name");
    // An override for the root's name wins over the element's member for this computer's system
    // key; the chosen text is trimmed, and roots with an empty name or path are dropped, keeping
    // list order.
    auto override = overrides.find(name);
    std::string candidate =
        override != overrides.end() ? override->second : json_text(element, kHostSystemKey);
    std::string path(base::trim_white_space(candidate));
    if (!name.empty() && !path.empty()) roots.push_back({std::move(name), std::move(path)});
  }
  return roots;
}

std::vector<std::string> filter_existing_roots(const std::vector<StorageRoot>& roots) {
  std::vector<std::string> seen;
  for (const StorageRoot& root : roots) {
    std::error_code error;
    if (fs::is_directory(root.path, error) && !error) seen.push_back(root.name);
  }
  return seen;
}

std::optional<std::pair<std::string_view, std::string_view>> parse_root_reference(
    std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  // A name needs two to forty characters and a lower-case first letter, so a drive path like
  // "C:\Work" or "c:\work" never parses as a reference.
  if (name.size() < 2 || name.size() > 40) return std::nullopt;
  if (name[0] < 'a' || name[0] > 'z') return std::nullopt;
  for (char c : name.substr(1)) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return std::nullopt;
  }
  if (rest.starts_with("//")) return std::nullopt;
  return std::pair{name, rest};
}

std::string join_root_path(std::string_view root_path, std::string_view rest,
                           std::string_view system) {
  const bool windows = path_style_of(system) == PathStyle::Windows;
  const char separator = windows ? '\\' : '/';
  std::string root(root_path);
  // Trailing separators of either kind are then stripped, so each join below adds exactly one.
  if (windows) std::replace(root.begin(), root.end(), '/', '\\');
  while (!root.empty() && is_slash(root.back())) root.pop_back();

  std::vector<std::string_view> pieces = split_rest(rest);
  // ".." is kept here; resolve_root_path refuses it before joining.
  std::erase_if(pieces, [](std::string_view piece) { return piece.empty() || piece == "."; });
  if (pieces.empty()) {
    // A stripped root gets its separator back: "/" stripped to "" gives "/", and "C:\" stripped to
    // "C:" gives "C:\", not drive-relative "C:". With pieces, root "D:/Data/" and rest "a/./b"
    // give "D:\Data\a\b".
    if (!root.empty() && !(windows && root.back() == ':')) return root;
    return root + separator;
  }
  for (std::string_view piece : pieces) {
    root += separator;
    root += piece;
  }
  return root;
}

std::expected<fs::path, ResolveError> canonical_target(const fs::path& path, bool must_exist,
                                                       std::string_view shown) {
  if (auto canonical = canonical_form(path)) return *canonical;
  const auto not_there = [&] {
    return std::unexpected(ResolveError{ResolveError::Kind::NotFound,
                                        fmt::format("{} does not exist on this computer", shown)});
  };
  if (must_exist) return not_there();

  // Walk up until a part exists, remembering the missing names. The path is taken as its
  // components (this computer's, "/"-separated): repeated separators and "." pieces name
  // nothing, ".." stays. A link whose target is missing is followed by hand, so that what it
  // names is judged by where it leads, not by where the link sits.
  bool absolute = false;
  std::vector<std::string> pieces;
  const auto take = [&](const fs::path& next) {
    const std::string text = next.native();
    absolute = next.is_absolute();
    pieces.clear();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == '/') {
        std::string piece = text.substr(start, i - start);
        // A "." that starts a relative path stays, so joined() can still resolve against the
        // current folder and the loop never moves it into missing.
        if (!piece.empty() && (piece != "." || (pieces.empty() && !absolute && start == 0))) {
          pieces.push_back(std::move(piece));
        }
        start = i + 1;
      }
    }
  };
  const auto joined = [&] {
    fs::path rest = absolute ? fs::path("/") : fs::path();
    for (const std::string& piece : pieces) rest /= piece;
    return rest;
  };
  take(path);
  std::vector<std::string> missing;
  int links_followed = 0;
  // Example: for "/srv/data/new/f.txt" with only "/srv/data" existing, "f.txt" then "new" go to
  // missing, and the result is canonical "/srv/data" with "new/f.txt" appended.
  while (!pieces.empty() && pieces.back() != ".") {
    // A ".." is refused only when the walk reaches it after the part above failed to canonicalize;
    // one inside an existing part is resolved by canonical_form.
    if (pieces.back() == "..") {
      return std::unexpected(ResolveError{ResolveError::Kind::Refused,
                                          fmt::format("{} climbs out with ..", shown)});
    }
    std::error_code error;
    const fs::path here = joined();
    if (fs::is_symlink(fs::symlink_status(here, error))) {
      const fs::path target = fs::read_symlink(here, error);
      // As many links as the system itself follows before it calls it a loop.
      if (error || ++links_followed > 40) return not_there();
      pieces.pop_back();
      // The link is replaced by its target: an absolute target starts a fresh walk, a relative one
      // is read against the link's folder, and the names already in missing stay to be appended.
      take(target.is_absolute() ? target : joined() / target);
      continue;
    }
    missing.push_back(std::move(pieces.back()));
    pieces.pop_back();
    const fs::path rest = joined();
    // A relative path without a leading "." has nothing left to anchor it, so it ends as not
    // found.
    if (rest.empty()) break;
    if (auto canonical = canonical_form(rest)) {
      fs::path target = *canonical;
      for (auto name = missing.rbegin(); name != missing.rend(); ++name) target /= *name;
      return target;
    }
  }
  return not_there();
}

std::expected<fs::path, ResolveError> resolve_root_path(std::string_view text,
                                                        const std::vector<StorageRoot>& roots,
                                                        bool shared, bool must_exist) {
  using Kind = ResolveError::Kind;
  const std::string_view shown = base::trim_white_space(text);
  if (shown.empty()) return std::unexpected(ResolveError{Kind::Refused, "No path was given"});

  if (auto reference = parse_root_reference(shown)) {
    auto [name, rest] = *reference;
    auto root = std::find_if(roots.begin(), roots.end(),
                             [&](const StorageRoot& r) { return r.name == name; });
    if (root == roots.end()) {
      return std::unexpected(ResolveError{
          Kind::NotFound, fmt::format("This computer does not see the storage root {}", name)});
    }
    if (has_climbing_piece(rest)) {
      return std::unexpected(
          ResolveError{Kind::Refused, fmt::format("{} climbs out of its storage root", shown)});
    }
    auto root_canonical = canonical_form(root->path);
    if (!root_canonical) {
      return std::unexpected(ResolveError{
          Kind::NotFound, fmt::format("This computer does not see the storage root {}: {} is "
                                      "not there",
                                      name, root->path)});
    }
    auto target = canonical_target(join_root_path(root->path, rest, kHostSystemKey), must_exist,
                                   shown);
    if (!target) return target;
    // Containment is checked on canonical forms, so a link inside the root that points elsewhere
    // is refused even though the rest held no "..".
    if (lies_on_root(target->native(), root_canonical->native(), kHostPathStyle)) return target;
    return std::unexpected(ResolveError{
        Kind::Refused, fmt::format("{} leads out of its storage root through a link", shown)});
  }

  if (!is_full_path(shown, kHostPathStyle)) {
    return std::unexpected(
        ResolveError{Kind::Refused, fmt::format("{} is not a full path", shown)});
  }
  auto target = canonical_target(fs::path(shown), must_exist, shown);
  // An unshared caller gets any full path that exists or can be completed; a shared one only those
  // on a root that canonicalizes here.
  if (!target || !shared) return target;
  for (const StorageRoot& root : roots) {
    auto root_canonical = canonical_form(root.path);
    if (root_canonical && lies_on_root(target->native(), root_canonical->native(), kHostPathStyle)) {
      return target;
    }
  }
  return std::unexpected(ResolveError{
      Kind::Refused, fmt::format("{} is not on a storage root this computer sees, and a shared "
                                 "helper reaches nothing else",
                                 shown)});
}

nlohmann::ordered_json roots_to_json(const std::vector<StorageRoot>& roots) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const StorageRoot& root : roots) object[root.name] = root.path;
  return object;
}

std::string plain_windows_path(std::string_view verbatim) {
  constexpr std::string_view kPrefix = "\\\\?\\";
  if (!verbatim.starts_with(kPrefix)) return std::string(verbatim);
  std::string_view plain = verbatim.substr(kPrefix.size());
  const bool drive = plain.size() >= 3 &&
                     ((plain[0] >= 'a' && plain[0] <= 'z') || (plain[0] >= 'A' && plain[0] <= 'Z')) &&
                     plain[1] == ':' && plain[2] == '\\';
  // The prefix is dropped only for a drive path whose whole text, prefix included, is at most 260
  // UTF-16 units; UNC and device forms stay verbatim.
  if (!drive || base::utf16_length(verbatim) > 260) return std::string(verbatim);
  std::string_view rest = plain.substr(3);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '\\') {
      std::string_view component = rest.substr(start, i - start);
      // Only a separator at the very end may leave an empty component; an empty middle one or any
      // name failing is_plain_component keeps the verbatim form, so "\\?\C:\Work\con" returns
      // unchanged.
      const bool trailing_separator = component.empty() && i == rest.size();
      if (!trailing_separator && !is_plain_component(component)) return std::string(verbatim);
      start = i + 1;
    }
  }
  return std::string(plain);
}

bool lies_on_root(std::string_view path, std::string_view root, PathStyle style) {
  std::vector<std::string_view> path_parts = components(path, style);
  std::vector<std::string_view> root_parts = components(root, style);
  // Comparison is by whole components: "/srv/data2" does not lie on "/srv/data", and every
  // absolute POSIX path lies on "/". Names compare byte for byte; only Windows drive letters
  // ignore case.
  if (root_parts.size() > path_parts.size()) return false;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    const bool equal = root_parts[i] == path_parts[i] ||
                       (style == PathStyle::Windows && same_drive(root_parts[i], path_parts[i]));
    if (!equal) return false;
  }
  return true;
}

std::filesystem::path expand_home(std::string_view text, const platform::KnownFolders& folders) {
  // Only "~" alone or "~/..." is expanded; "~user" and a missing profile folder leave the text as
  // it is.
  if (text != "~" && !text.starts_with("~/")) return std::filesystem::path(text);
  auto home = folders.user_profile();
  if (!home) return std::filesystem::path(text);
  std::string_view rest = text.substr(1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // Leading slashes were skipped so that the rest joins as relative, since an absolute operand
  // would replace the profile folder: "~//a" gives the profile folder with "a" appended.
  return rest.empty() ? *home : *home / rest;
}

}  // namespace veltrane::common
