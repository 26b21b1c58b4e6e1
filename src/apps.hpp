// The computer's list of local apps: the record every part of the helper shares, and the list
// itself, built anew on every call from the known-apps table, the workspace's app patterns and
// the apps added by hand.
//
// The run loop and its watcher publish the list in the workspace manifest, the `apps` commands
// print it and look apps up in it, and the launch action starts an app of it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "src/config.hpp"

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

}  // namespace veltrane::helper
