// The computer's list of local apps: the record every part of the helper shares, and the list
// itself, built anew on every call from the known-apps table, the workspace's app patterns and
// the apps added by hand.
//
// The run loop and its watcher publish the list in the workspace manifest, the `apps` commands
// print it and look apps up in it, and the launch action starts an app of it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "common/path_rules.hpp"
#include "platform/environment.hpp"
#include "platform/icon_extractor.hpp"
#include "platform/known_folders.hpp"
#include "platform/runtime_traits.hpp"
#include "src/home/config.hpp"

namespace veltrane::helper {

// One app of the list.
struct App {
  std::string id;       // unique within one list
  std::string app;      // what the app is: "maya", "ws-" and the workspace's id, or the added id
  std::string name;     // shown to users
  std::string version;  // as found; may be empty
  std::string path;     // the program's path as text (unshowable characters as U+FFFD)
  std::string icon;     // an icon id (32 lower-case hex characters) or empty
  std::vector<std::string> args;           // passed before any file; only added apps have any
  std::string source;                      // "found", "workspace" or "added"
  std::map<std::string, std::string> env;  // set for the launched program; only added apps

  bool operator==(const App&) const = default;
};

// The app as the manifest carries it: `id`, `app`, `name`, `version`, `path`, then `icon` only when
// there is one. `args`, `source` and `env` never leave the computer.
base::Json app_to_json(const App& app);

// The app list: the known apps found on the disk, then the workspace's apps (`workspace_apps`: the
// `apps` array of the workspace's answer about this helper; null or anything else gives none),
// then `configured`; duplicate paths dropped, ids made unique, shared names told apart, icons
// refreshed through the `icons` folder of `home`. Never fails: whatever cannot be read is left
// out. Several threads may call it at once; the icon step takes a process-wide lock for its whole
// run, so callers must not hold a lock of their own around this call.
std::vector<App> list_apps(const std::filesystem::path& home, const std::vector<ConfiguredApp>& configured,
                           const base::Json& workspace_apps);

// Where list_apps looks; tests give their own.
struct AppDiscovery {
  const platform::Environment* environment = &platform::process_environment();  // ProgramFiles, ...
  const platform::KnownFolders* known_folders = &platform::system_known_folders();  // the profile
  platform::IconExtractor icons = platform::system_icon_extractor();
  // The known-apps table.
  std::span<const platform::KnownAppRow> known_apps = platform::kHostRuntimeTraits.known_apps;
};

std::vector<App> list_apps(const std::filesystem::path& home, const std::vector<ConfiguredApp>& configured,
                           const base::Json& workspace_apps, const AppDiscovery& discovery);

// --- the pieces of discovery ---

// The variable naming the folder that "{root}" patterns start from instead of "/" (a system tree
// mounted elsewhere, a test's fixture).
inline constexpr std::string_view kAppsRootVariable = "VELTRANE_APPS_ROOT";

// The folders a pattern may start from, by key: "home" (the profile folder; absent when unknown),
// "apps", "pf" (ProgramFiles), "pf86" (ProgramFiles(x86)) and "root" (VELTRANE_APPS_ROOT when set
// and not blank, else "/").
using AppSearchRoots = std::map<std::string, std::vector<std::string>>;
AppSearchRoots app_search_roots(const platform::Environment& environment, const platform::KnownFolders& folders);

// One existing path a pattern reached, and the entry name its first wildcard part matched.
struct AppHit {
  std::string path;
  std::optional<std::string> captured;

  bool operator==(const AppHit&) const = default;
};

// The existing paths a pattern names ("{pf}/Autodesk/Maya*/bin/maya.exe", "~/x", "C:/x", "/x"),
// in root order and, per wildcard part, in byte order of the matched names. Only the folders that
// a wildcard part names are listed; there is no recursive search. Parts are joined with the
// separator of `style`.
std::vector<AppHit> expand_app_pattern(std::string_view pattern, const AppSearchRoots& roots,
                                       common::PathStyle style = common::kHostPathStyle);

// `part` appended to `folder` with the separator of `style`, unless `folder` already ends in "/" or
// "\".
std::string join_app_path(std::string_view folder, std::string_view part, common::PathStyle style);

// Whether `name` matches `pattern`, both fully lower-cased; "*" stands for any run of characters.
bool match_wildcard(std::string_view pattern, std::string_view name);

// The version in a name: from its first ASCII digit, letters, digits and "." up to the last digit
// ("Nuke15.1v1" gives "15.1v1", "Maya2025beta" gives "2025"); empty without a digit.
std::string version_token(std::string_view text);

// Lower-cased; ASCII letters, digits, "." and "_" kept, every other run one "-", no "-" at either
// end. May be empty.
std::string app_slug(std::string_view text);

// The file stem of a path, with a blank before its first digit when a letter precedes it
// ("Nuke15.1v1.exe" gives "Nuke 15.1v1").
std::string path_label(std::string_view path);

// The app of one hit: the version from the captured name, the name with the version after a
// blank, the id the slug of base id and version.
App make_app(std::string_view base_id, std::string_view name, std::string_view source, const AppHit& hit);

}  // namespace veltrane::helper
