// What this computer offers a workspace, published as one manifest document, and the small pieces
// the run loop and the watcher share around it: which listed apps are offered, the sentence that
// names the storage roots seen here, the running program's canonical path and the log lines about
// a workspace's actions.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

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

// "storage roots seen: A, B", or "no storage roots seen".
std::string describe_seen_roots(const std::vector<std::string>& root_names);

}  // namespace veltrane::helper
