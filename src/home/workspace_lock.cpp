#include "src/home/workspace_lock.hpp"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "base/files.hpp"
#include "platform/process_tree.hpp"
#include "src/home/status.hpp"

#include <fmt/format.h>

namespace veltrane::helper {

namespace {

struct HeldWorkspaceLocks {
  std::mutex mutex;
  std::map<std::filesystem::path, base::UniqueFd> descriptors;
};

HeldWorkspaceLocks& held_workspace_locks() {
  // Never destroyed: run-loop threads nobody waits for may release their lock at exit.
  static auto* held = new HeldWorkspaceLocks;
  return *held;
}

}  // namespace

std::filesystem::path workspace_lock_path(const WorkspaceFolder& folder) { return folder.dir / "helper.lock"; }

WorkspaceLock take_workspace_lock(const WorkspaceFolder& folder) {
  auto& held = held_workspace_locks();
  std::lock_guard lock(held.mutex);
  if (held.descriptors.contains(folder.dir)) return WorkspaceLock::taken;
  auto fd = base::lock_file(workspace_lock_path(folder), false);
  if (!fd) {
    return fd.error() == std::errc::resource_unavailable_try_again ? WorkspaceLock::held : WorkspaceLock::unavailable;
  }
  held.descriptors.emplace(folder.dir, std::move(*fd));
  return WorkspaceLock::taken;
}

bool holds_workspace_lock(const WorkspaceFolder& folder) {
  auto& held = held_workspace_locks();
  std::lock_guard lock(held.mutex);
  return held.descriptors.contains(folder.dir);
}

void release_workspace_lock(const WorkspaceFolder& folder) {
  auto& held = held_workspace_locks();
  std::lock_guard lock(held.mutex);
  held.descriptors.erase(folder.dir);
}

bool remove_workspace_lock_file(const WorkspaceFolder& folder) {
  const auto path = workspace_lock_path(folder);
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return true;
  auto& held = held_workspace_locks();
  std::lock_guard lock(held.mutex);
  if (held.descriptors.contains(folder.dir)) return false;
  auto fd = base::lock_file(path, false);
  if (!fd) return false;
  return ::unlink(path.c_str()) == 0;
}

std::expected<WorkspaceLockHold, std::string> hold_workspace_for_run_loop(const WorkspaceFolder& folder) {
  const WorkspaceLock lock = take_workspace_lock(folder);
  auto record = read_status_file(folder);
  const bool other_live =
      record && record->pid != static_cast<std::uint32_t>(::getpid()) && is_helper_running(*record);
  const std::string holder = other_live ? fmt::format(" (process {})", record->pid) : std::string();
  switch (lock) {
    case WorkspaceLock::taken:
      // Another process that serves here without this lock could not open the lock file (a file
      // of another account, a link in its place): its live record still keeps this one out. A
      // record whose process is gone is a killed helper's: its lock went with it.
      if (other_live && platform::process_exists(record->pid)) {
        release_workspace_lock(folder);
        return std::unexpected(holder);
      }
      // Also a lock the supervisor took for this loop: the loop gives it up when it ends.
      return WorkspaceLockHold(folder, true);
    case WorkspaceLock::held:
      return std::unexpected(holder);
    case WorkspaceLock::unavailable:
      if (other_live) return std::unexpected(holder);
      return WorkspaceLockHold(folder, false);
  }
  return WorkspaceLockHold(folder, false);
}

}  // namespace veltrane::helper
