// One helper process per workspace: an exclusive `flock` on `helper.lock` in the workspace's
// folder, held by the process that runs the workspace's job loop for as long as the loop runs.
//
// The kernel decides: of two processes that try at once exactly one gets it, and it drops the lock
// of a process that dies however it ends, so a killed helper never keeps the next one out. The
// status file still says who serves the workspace; it decides only for a process that serves
// without the lock because it could not open the lock file (hold_workspace_for_run_loop). The
// descriptors sit in a process-wide table, close-on-exec (no child inherits the lock). Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <utility>

#include "src/home/home.hpp"

namespace veltrane::helper {

enum class WorkspaceLock {
  taken,      // this process holds the lock now (also when it held it already)
  held,       // another process holds it
  unavailable // the lock file cannot be made or locked (a folder that cannot be written)
};

// `helper.lock` in the workspace's folder.
std::filesystem::path workspace_lock_path(const WorkspaceFolder& folder);

// Takes the workspace's lock without waiting. The folder must exist.
WorkspaceLock take_workspace_lock(const WorkspaceFolder& folder);

// Whether this process holds the workspace's lock.
bool holds_workspace_lock(const WorkspaceFolder& folder);

// Gives the lock up when this process holds it; the lock file stays (deleting it could let two
// processes hold locks on two different files).
void release_workspace_lock(const WorkspaceFolder& folder);

// Deletes the lock file, for a workspace folder that goes away: only when no process holds the
// lock (it is taken for the deletion). True when nothing is left at the path.
bool remove_workspace_lock_file(const WorkspaceFolder& folder);

// The run loop's hold of its workspace's lock: released when destroyed (when it took the lock).
class WorkspaceLockHold {
 public:
  WorkspaceLockHold(WorkspaceFolder folder, bool release) : folder_(std::move(folder)), release_(release) {}
  WorkspaceLockHold(WorkspaceLockHold&& other) noexcept
      : folder_(std::move(other.folder_)), release_(std::exchange(other.release_, false)) {}
  WorkspaceLockHold(const WorkspaceLockHold&) = delete;
  WorkspaceLockHold& operator=(const WorkspaceLockHold&) = delete;
  WorkspaceLockHold& operator=(WorkspaceLockHold&&) = delete;
  ~WorkspaceLockHold() {
    if (release_) release_workspace_lock(folder_);
  }

 private:
  WorkspaceFolder folder_;
  bool release_ = false;
};

// Takes the workspace's lock for a run loop (the supervisor, before it starts one, and the loop
// itself). Another process's live status record keeps this one out wherever no lock can be had
// at all (the lock file cannot be opened); with the lock taken, it still does while its process
// runs, since that process serves without the lock (and the lock is given up again). The failure
// is the text that follows "A helper already takes jobs from {} here": " (process {pid})" when the
// status file names the holder, else empty.
std::expected<WorkspaceLockHold, std::string> hold_workspace_for_run_loop(const WorkspaceFolder& folder);

}  // namespace veltrane::helper
