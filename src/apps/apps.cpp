/*
 * Builds the computer's app list. Each known-app pattern, and each workspace pattern for this
 * system, is expanded against the search roots into existing paths, and every hit becomes an App
 * whose version comes from the name its first wildcard part matched; hand-added apps follow. The
 * merged list then loses later duplicate paths, gets numbered ids for repeats, swaps shared
 * display names for path labels, and finally has its icons refreshed. Expansion walks one path
 * part at a time and lists a folder only where a part holds a '*'; wildcard matching and slugs
 * work on fully lower-cased text.
 */
#include "src/apps/apps.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "src/apps/icons.hpp"

namespace veltrane::helper {

namespace {

namespace fs = std::filesystem;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Always returns at least one part: empty text gives one empty part, "a//b" gives "a", "" and "b",
// and a trailing separator adds a trailing empty part.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view without_leading_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  return text;
}

// Any error while checking counts as absent, so a path that cannot be checked is never a hit.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec) && !ec;
}

// One step of the search: `folder` is a path as bytes (names are joined unchanged, so the hit is
// a path that exists); the captured name is text.
void walk_app_pattern(const std::string& folder, std::span<const std::string_view> parts,
                      const std::optional<std::string>& capture, common::PathStyle style, std::vector<AppHit>& hits) {
  // All parts are used up: the walked path is a hit only if it exists. The hit's path is made
  // valid UTF-8, while the folder it was walked as stays raw bytes.
  if (parts.empty()) {
    if (path_exists(folder)) hits.push_back(AppHit{base::to_valid_utf8(folder), capture});
    return;
  }
  const std::string_view part = parts.front();
  // A part without '*' is joined as it is, without listing the folder, so a missing folder only
  // shows when the final path_exists check fails.
  if (part.find('*') == std::string_view::npos) {
    walk_app_pattern(join_app_path(folder, part, style), parts.subspan(1), capture, style, hits);
    return;
  }
  struct Entry {
    std::string text;
    std::string raw;
  };
  std::vector<Entry> kept;
  std::error_code ec;
  // An error ends the listing, so an unreadable folder adds no entries instead of failing the
  // search; entries kept before the error are still walked.
  for (fs::directory_iterator it(fs::path(folder), ec), end; !ec && it != end; it.increment(ec)) {
    std::string raw = it->path().filename().string();
    std::string text = base::to_valid_utf8(raw);
    if (match_wildcard(part, text)) kept.push_back(Entry{std::move(text), std::move(raw)});
  }
  // Sorted by the UTF-8 text, then by raw bytes, so names that turn into the same text after
  // replacement still come in a fixed order from one call to the next.
  std::sort(kept.begin(), kept.end(),
            [](const Entry& a, const Entry& b) { return a.text != b.text ? a.text < b.text : a.raw < b.raw; });
  for (const Entry& entry : kept) {
    walk_app_pattern(join_app_path(folder, entry.raw, style), parts.subspan(1), capture ? capture : entry.text,
                     style, hits);
  }
}

// A hand-added app uses its configured id as both id and app, starts without an icon, and keeps
// its args and env.
App added_app(const ConfiguredApp& configured) {
  return App{.id = configured.id,
             .app = configured.id,
             .name = configured.name,
             .version = configured.version,
             .path = configured.path,
             .icon = "",
             .args = configured.args,
             .source = "added",
             .env = configured.env};
}

// Drops later apps with an earlier app's path, and numbers ids taken by an earlier app.
std::vector<App> without_duplicates(std::vector<App> apps) {
  std::vector<App> kept;
  std::set<std::string> paths;
  std::set<std::string> ids;
  for (App& app : apps) {
    // Paths are checked before ids, so a dropped duplicate never takes up an id. The first app
    // with a path wins, which means found apps beat workspace apps and workspace apps beat added
    // ones.
    if (!paths.insert(app.path).second) continue;
    if (ids.contains(app.id)) {
      const std::string came_with = app.id;
      // Numbers from 2 on the id the app came with: a second "maya-2025" becomes "maya-2025-2" and
      // a third "maya-2025-3", and any numbered id already taken is skipped.
      for (int n = 2;; ++n) {
        app.id = fmt::format("{}-{}", came_with, n);
        if (!ids.contains(app.id)) break;
      }
    }
    ids.insert(app.id);
    kept.push_back(std::move(app));
  }
  return kept;
}

// Apps that share a name take their path's label instead, where the label tells them apart.
void tell_shared_names_apart(std::vector<App>& apps) {
  std::vector<std::string> labels;
  std::map<std::string, int> names;
  std::map<std::pair<std::string, std::string>, int> names_and_labels;
  // Names and name-label pairs are counted over the whole list before any rename, so every
  // decision sees all apps, added ones included.
  for (const App& app : apps) {
    labels.push_back(path_label(app.path));
    ++names[app.name];
    ++names_and_labels[{app.name, labels.back()}];
  }
  for (std::size_t i = 0; i < apps.size(); ++i) {
    App& app = apps[i];
    // Added apps keep the name given by hand. Any other name is replaced only when two or more
    // apps share it, its label is not empty, and no other app has the same name and label. Two
    // "Nuke" apps at .../Nuke15.1v1.exe and .../Nuke15.1v2.exe become "Nuke 15.1v1" and "Nuke
    // 15.1v2".
    if (app.source == "added" || names[app.name] < 2 || labels[i].empty()) continue;
    if (names_and_labels[{app.name, labels[i]}] > 1) continue;
    app.name = labels[i];
  }
}

}  // namespace

base::Json app_to_json(const App& app) {
  base::Json out = base::Json::object();
  out["id"] = app.id;
  out["app"] = app.app;
  out["name"] = app.name;
  out["version"] = app.version;
  out["path"] = app.path;
  if (!app.icon.empty()) out["icon"] = app.icon;
  return out;
}

// Every key except "home" is always present. "apps" holds /Applications and then the profile's
// Applications folder, and pf and pf86 fall back to fixed Windows paths when their variables are
// unset.
AppSearchRoots app_search_roots(const platform::Environment& environment, const platform::KnownFolders& folders) {
  AppSearchRoots roots;
  const auto profile = folders.user_profile();
  if (profile) roots["home"] = {profile->string()};
  roots["apps"] = {"/Applications"};
  if (profile) roots["apps"].push_back(join_app_path(profile->string(), "Applications", common::kHostPathStyle));
  roots["pf"] = {environment.get("ProgramFiles").value_or("C:/Program Files")};
  roots["pf86"] = {environment.get("ProgramFiles(x86)").value_or("C:/Program Files (x86)")};
  const auto system_root = environment.get(kAppsRootVariable);
  // Only the blank check trims: a set value is used as written, surrounding blanks included.
  const bool blank = !system_root || base::trim_white_space(*system_root).empty();
  roots["root"] = {blank ? std::string("/") : *system_root};
  return roots;
}

std::string join_app_path(std::string_view folder, std::string_view part, common::PathStyle style) {
  std::string out(folder);
  // A folder that already ends in either separator gets none added, so "C:/" and "x" give "C:/x"
  // in any style; an empty folder gives "/x" or "\x".
  if (!out.ends_with('/') && !out.ends_with('\\')) out += style == common::PathStyle::Windows ? '\\' : '/';
  out += part;
  return out;
}

std::vector<AppHit> expand_app_pattern(std::string_view pattern_text, const AppSearchRoots& roots,
                                       common::PathStyle style) {
  std::string pattern(pattern_text);
  // Backslashes become '/' first so Windows-style patterns split the same way; `style` only
  // decides the separator used when joining.
  std::replace(pattern.begin(), pattern.end(), '\\', '/');
  const std::string_view view = pattern;

  std::vector<std::string> root_folders;
  std::string_view rest;
  // A "{key}" prefix starts the walk in each folder of that root, as in "{pf}/Autodesk". An
  // unclosed brace or an unknown key yields no hits.
  if (view.starts_with('{')) {
    const auto close = view.find('}');
    if (close == std::string_view::npos) return {};
    const auto found = roots.find(std::string(view.substr(1, close - 1)));
    if (found == roots.end()) return {};
    root_folders = found->second;
    rest = without_leading_slashes(view.substr(close + 1));
  } else if (view.starts_with("~/")) {
    if (const auto home = roots.find("home"); home != roots.end()) root_folders = home->second;
    rest = view.substr(2);
  } else if (view.size() >= 2 && view[1] == ':' && is_ascii_letter(view[0])) {
    root_folders = {fmt::format("{}:/", view[0])};
    rest = without_leading_slashes(view.substr(2));
  } else {
    root_folders = {"/"};
    rest = without_leading_slashes(view);
  }

  // Empty parts left by doubled or trailing slashes stay in and are joined as empty names.
  const std::vector<std::string_view> parts = split_at(rest, '/');
  std::vector<AppHit> hits;
  for (const std::string& root : root_folders) walk_app_pattern(root, parts, std::nullopt, style, hits);
  return hits;
}

// The first piece must be a prefix, the middle pieces are found leftmost and in order, and the
// last must end whatever remains. Against "abc", "a*b*c" takes "a", finds "b" and leaves "c",
// which ends with "c". A lone "*" matches any name.
bool match_wildcard(std::string_view pattern_text, std::string_view name_text) {
  const std::string pattern = base::to_lower_full(pattern_text);
  const std::string name = base::to_lower_full(name_text);
  const std::vector<std::string_view> pieces = split_at(pattern, '*');
  // With no '*', the name must equal the pattern after lower-casing.
  if (pieces.size() == 1) return name == pattern;
  std::string_view left = name;
  if (!left.starts_with(pieces.front())) return false;
  left.remove_prefix(pieces.front().size());
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const auto at = left.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    left.remove_prefix(at + pieces[i].size());
  }
  // The suffix is checked only against the unmatched rest, so "ab*b" does not match "ab": nothing
  // is left after the prefix.
  return left.ends_with(pieces.back());
}

std::string version_token(std::string_view text) {
  const auto first = std::find_if(text.begin(), text.end(), is_ascii_digit);
  if (first == text.end()) return {};
  // The run starting at the first digit takes letters, digits and dots. "v15.1-beta" stops at '-'
  // and gives "15.1".
  auto end = std::find_if(first, text.end(), [](char c) { return !is_ascii_letter(c) && !is_ascii_digit(c) && c != '.'; });
  std::string token(first, end);
  while (!token.empty() && !is_ascii_digit(token.back())) token.pop_back();
  return token;
}

// Works per code point of the lower-cased text, so any non-ASCII character acts as a separator.
// "Nuke (beta)" builds "nuke-beta-" and is trimmed to "nuke-beta".
std::string app_slug(std::string_view text) {
  const std::string lower = base::to_lower_full(text);
  std::string out;
  std::size_t pos = 0;
  while (auto cp = base::next_code_point(lower, pos)) {
    const bool kept = *cp < 0x80 && (is_ascii_letter(static_cast<char>(*cp)) || is_ascii_digit(static_cast<char>(*cp)) ||
                                     *cp == '.' || *cp == '_');
    if (kept) {
      out += static_cast<char>(*cp);
    } else if (!out.ends_with('-')) {
      out += '-';
    }
  }
  const auto first = out.find_first_not_of('-');
  // Text with no kept character gives an empty slug.
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string path_label(std::string_view path) {
  const std::string stem = base::to_valid_utf8(fs::path(std::string(path)).stem().string());
  const auto digit = std::find_if(stem.begin(), stem.end(), is_ascii_digit);
  // Only the first digit counts. A stem that starts with a digit, or whose first digit follows a
  // non-letter, comes back unchanged, so "maya_2025" stays as it is.
  if (digit == stem.end() || digit == stem.begin() || !is_ascii_letter(*(digit - 1))) return stem;
  std::string label(stem.begin(), digit);
  label += ' ';
  label.append(digit, stem.end());
  return label;
}

App make_app(std::string_view base_id, std::string_view name, std::string_view source, const AppHit& hit) {
  // With no capture, or no digit in it, the version is empty, so "maya-" slugs to id "maya" and
  // the name stays as given. A captured "Maya2025" gives id "maya-2025" and name "<name> 2025".
  const std::string version = hit.captured ? version_token(*hit.captured) : std::string();
  return App{.id = app_slug(fmt::format("{}-{}", base_id, version)),
             .app = std::string(base_id),
             .name = version.empty() ? std::string(name) : fmt::format("{} {}", name, version),
             .version = version,
             .path = hit.path,
             .icon = "",
             .args = {},
             .source = std::string(source),
             .env = {}};
}

std::vector<App> list_apps(const fs::path& home, const std::vector<ConfiguredApp>& configured,
                           const base::Json& workspace_apps) {
  return list_apps(home, configured, workspace_apps, AppDiscovery{});
}

std::vector<App> list_apps(const fs::path& home, const std::vector<ConfiguredApp>& configured,
                           const base::Json& workspace_apps, const AppDiscovery& discovery) {
  // Both discovery pointers are dereferenced here, so they must not be null; the roots are worked
  // out once for all patterns.
  const AppSearchRoots roots = app_search_roots(*discovery.environment, *discovery.known_folders);
  std::vector<App> apps;
  for (const platform::KnownAppRow& known : discovery.known_apps) {
    for (std::string_view pattern : known.patterns) {
      // An empty pattern would otherwise walk to "/", which exists, and list it as an app.
      if (pattern.empty()) continue;
      for (const AppHit& hit : expand_app_pattern(pattern, roots)) apps.push_back(make_app(known.id, known.name, "found", hit));
    }
  }
  if (workspace_apps.is_array()) {
    for (const base::Json& element : workspace_apps) {
      if (!element.is_object()) continue;
      const auto id = element.find("id");
      const auto name = element.find("name");
      // The workspace writes one pattern per system; this computer reads its own.
      const auto pattern = element.find(common::kHostSystemKey);
      // An element without a string id, a string name and a string pattern for this system is
      // skipped on its own; the rest of the list still builds.
      if (id == element.end() || !id->is_string() || name == element.end() || !name->is_string()) continue;
      if (pattern == element.end() || !pattern->is_string()) continue;
      const std::string_view trimmed = base::trim_white_space(pattern->get_ref<const std::string&>());
      if (trimmed.empty()) continue;
      // The "ws-" prefix goes into both app and id: workspace id "blender" with version "4.1"
      // gives id "ws-blender-4.1".
      const std::string base_id = "ws-" + id->get<std::string>();
      for (const AppHit& hit : expand_app_pattern(trimmed, roots)) {
        apps.push_back(make_app(base_id, name->get_ref<const std::string&>(), "workspace", hit));
      }
    }
  }
  for (const ConfiguredApp& app : configured) apps.push_back(added_app(app));

  // Duplicates are removed before names are compared, so a dropped app cannot cause another to be
  // renamed; icons are refreshed last, on the final list.
  apps = without_duplicates(std::move(apps));
  tell_shared_names_apart(apps);
  refresh_app_icons(home, apps, discovery.icons);
  return apps;
}

}  // namespace veltrane::helper
