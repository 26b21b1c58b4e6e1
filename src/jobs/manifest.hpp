// What this computer offers a workspace, published as one manifest document, and the small pieces
// the run loop and the watcher share around it: which listed apps are offered, the sentence that
// names the storage roots seen here, the running program's canonical path and the log lines about
// a workspace's actions.
#pragma once

#include <algorithm>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "src/jobs/offer.hpp"
#include "src/workspace/api.hpp"

namespace veltrane::helper {

// Copies of the apps whose `path` is not one of `hidden_paths` (the computer configuration's
// `hidden_apps`), in their order.
template <class AppRecord>
std::vector<AppRecord> collect_offered_apps(const std::vector<AppRecord>& apps, const std::vector<std::string>& hidden_paths) {
  std::vector<AppRecord> offered;
  for (const auto& app : apps)
    if (std::find(hidden_paths.begin(), hidden_paths.end(), app.path) == hidden_paths.end()) offered.push_back(app);
  return offered;
}

// "storage roots seen: A, B", or "no storage roots seen", for a log line: the workspace's names
// escaped (escape_log_text).
std::string describe_seen_roots(const std::vector<std::string>& root_names);

// The manifest's `actions`: the helper's own actions for the offered apps (fewer for a shared
// helper), then the workspace's action objects (for a shared helper, those that open no window).
using BuiltinActionsLister =
    std::function<base::Json(const std::vector<App>& offered, bool shared, const PythonActions& actions)>;

// {version, hostname, os, arch, apps, actions, roots, mounts}, in that order.
base::Json build_manifest(const ComputerOffer& offer, bool shared, std::string_view hostname,
                          const BuiltinActionsLister& list_builtin_actions);

// The bytes of an app icon by its id, or none.
using IconReader = std::function<std::optional<std::string>(const std::filesystem::path& home, std::string_view id)>;

// Sends the manifest, then each icon the answer's `missing_icons` names and `read_icon` has; an
// icon that cannot be sent costs a log line. Only the manifest call's failure is returned.
ApiResult<void> publish_manifest(const ApiClient& client, const std::filesystem::path& home, const base::Json& manifest,
                                 const IconReader& read_icon);

// The path with every link resolved, absolute; an error text when it cannot be opened.
std::expected<std::filesystem::path, std::string> canonical_program_path(const std::filesystem::path& path);

// Logs the problems met while reading the workspace's actions ("Skipped {file}: {error}") and, for
// a shared helper, each action it will not offer because it opens a window.
void log_action_problems(const PythonActions& actions, bool shared);

}  // namespace veltrane::helper
