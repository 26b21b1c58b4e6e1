// What this computer offers one workspace at the moment: gathered by the run loop when it starts,
// refreshed by the watcher, read by the status board, the manifest and every claimed job.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "src/actions/scripts.hpp"
#include "src/apps/apps.hpp"
#include "src/apps/network_drives.hpp"

namespace veltrane::helper {

// The lists are shared and never changed in place: a change replaces the pointer, so a job keeps
// the lists it was claimed with for as long as it runs, and copying an offer is cheap.
struct ComputerOffer {
  std::shared_ptr<const std::vector<App>> apps = std::make_shared<const std::vector<App>>();     // the app list
  std::shared_ptr<const std::vector<App>> offered = std::make_shared<const std::vector<App>>();  // less the hidden ones
  std::shared_ptr<const PythonActions> actions = std::make_shared<const PythonActions>();
  std::vector<std::string> roots;  // names of the storage roots seen here
  std::vector<Mount> mounts;
  base::Json workspace_apps;  // the workspace's app catalogue, as its answer about this helper gave it
};

// The offer behind its lock. The lock is held only to copy or replace the offer, never across a
// listing, a child process or an HTTP call: claims wait on it.
class LockedOffer {
 public:
  explicit LockedOffer(ComputerOffer offer) : offer_(std::move(offer)) {}
  ComputerOffer get() const {
    std::lock_guard lock(mutex_);
    return offer_;
  }
  // The two lists a claimed job takes with it: the offered apps and the actions.
  std::pair<std::shared_ptr<const std::vector<App>>, std::shared_ptr<const PythonActions>> job_lists() const {
    std::lock_guard lock(mutex_);
    return {offer_.offered, offer_.actions};
  }
  void set(ComputerOffer offer) {
    std::lock_guard lock(mutex_);
    offer_ = std::move(offer);
  }

 private:
  mutable std::mutex mutex_;
  ComputerOffer offer_;
};

}  // namespace veltrane::helper
