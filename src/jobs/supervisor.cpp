/*
 * Keeps one worker thread per served workspace folder in line with the paired workspaces. Each
 * pass of run_command calls reconcile_workers, which joins workers whose run loop ended, records
 * their exit codes as start failures, stops unwanted workers, starts missing ones unless a recent
 * failure holds them back, and counts those still running. Once no worker remains,
 * should_stop_running reads the same two maps to choose the exit code. reconcile_workers holds
 * workers_mutex_ and then failures_mutex_, while should_stop_running takes them one after the
 * other.
 */
#include "src/jobs/supervisor.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "common/path_rules.hpp"
#include "src/home/log.hpp"
#include "src/home/secret.hpp"
#include "src/home/workspace_lock.hpp"
#include "src/jobs/workers.hpp"

namespace veltrane::helper {

namespace {

// Folders are found by the Windows path rules, not by their bytes.
template <class Map>
auto find_folder(Map& map, const std::filesystem::path& folder) {
  // A linear scan, because the map's own lookup would miss a folder that the Windows rules count
  // as the same but whose bytes differ.
  for (auto it = map.begin(); it != map.end(); ++it)
    if (common::same_path(it->first.native(), folder.native(), common::PathStyle::Windows)) return it;
  return map.end();
}

}  // namespace

bool Supervisor::PathLess::operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
  // The map is ordered by compare_paths, and a negative result puts a first.
  return compare_paths(a, b) < 0;
}

Supervisor::Supervisor(std::filesystem::path home, std::optional<std::filesystem::path> filter, bool system_service,
                       bool allow_updates, RunServices services, RunTimings timings)
    : home_(std::move(home)),
      filter_(std::move(filter)),
      system_service_(system_service),
      allow_updates_(allow_updates),
      services_(std::move(services)),
      timings_(timings) {
  // A baseline is noted only when both services are present and the program path resolves to a
  // canonical path.
  if (!services_.prime_installed_version || !services_.program_path) return;
  if (auto program = services_.program_path()) {
    if (auto canonical = canonical_program_path(*program)) services_.prime_installed_version(*canonical);
  }
}

Supervisor::~Supervisor() {
  // Workers still running when `run` returns are left to end with the process.
  std::lock_guard lock(workers_mutex_);
  // Each stop flag is set so its loop ends at its next check, and the thread is detached rather
  // than joined, so the destructor does not wait for a loop that is in the middle of a poll.
  for (auto& [folder, worker] : workers_) {
    worker.stop->store(true);
    if (worker.thread.joinable()) worker.thread.detach();
  }
}

std::vector<PairedWorkspace> Supervisor::wanted() const {
  return select_served_workspaces(load_paired_workspaces(home_), filter_, system_service_);
}

std::size_t Supervisor::reconcile_workers() {
  std::lock_guard workers_lock(workers_mutex_);
  std::lock_guard failures_lock(failures_mutex_);
  const auto now = std::chrono::steady_clock::now();

  // 1. Collect the workers that ended.
  for (auto it = workers_.begin(); it != workers_.end();) {
    // ended->done is stored only after ended->code, so a code read here belongs to a loop that has
    // finished.
    if (!it->second.ended->done.load()) {
      ++it;
      continue;
    }
    it->second.thread.join();
    const std::uint32_t code = it->second.ended->code;
    // A worker stopped on purpose leaves no failure, and neither does code 4. For example, a loop
    // that ends with 1 keeps its folder from restarting for failure_retry (60 s by default).
    if (!it->second.stop->load() && code != 4) failures_.insert_or_assign(it->first, StartFailure{it->second.helper_id, now, code});
    it = workers_.erase(it);
  }

  // 2, 3. Stop the workers no longer wanted.
  const auto workspaces = wanted();
  for (auto& [folder, worker] : workers_) {
    const bool keep = std::any_of(workspaces.begin(), workspaces.end(), [&](const PairedWorkspace& w) {
      return common::same_path(w.folder.dir.native(), folder.native(), common::PathStyle::Windows) && w.config.helper_id == worker.helper_id;
    });
    // exchange makes only the first stop of a worker write the "stopped" status; later passes see
    // the flag already true and skip it.
    if (!keep && !worker.stop->exchange(true)) mark_status_stopped(WorkspaceFolder{home_, folder});
  }

  // 4. Start the missing ones.
  for (const auto& workspace : workspaces) {
    const auto& dir = workspace.folder.dir;
    if (find_folder(workers_, dir) != workers_.end()) continue;
    if (auto failure = find_folder(failures_, dir); failure != failures_.end()) {
      // With the same helper id, code 3 blocks the folder for good and any other code blocks it
      // until failure_retry has passed. A different helper id, from a new pairing, clears the
      // failure.
      if (failure->second.helper_id == workspace.config.helper_id &&
          (failure->second.code == 3 || now - failure->second.at < timings_.failure_retry)) {
        continue;
      }
      failures_.erase(failure);
    }
    // Another live helper serves it: skipped, rather than started to end with 4 again every pass.
    // The lock taken here goes with the worker's thread and is given up when that ends: a probe
    // that let go again could make another process's starting loop find the workspace held.
    auto hold = hold_workspace_for_run_loop(workspace.folder);
    if (!hold) continue;
    auto secret = read_secret(workspace.folder, workspace.config, services_.stores);
    if (!secret) {
      const std::string saved_tag = log_tag();
      set_log_tag(folder_name(workspace.folder));
      log_message(fmt::format("Could not read the secret for {}: {}. Pair this computer with it again.",
                              workspace.config.workspace, secret.error()));
      set_log_tag(saved_tag);
      // Recorded as 1, so the secret is tried again after failure_retry.
      failures_.insert_or_assign(dir, StartFailure{workspace.config.helper_id, now, 1});
      continue;
    }
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<Ended>();
    std::thread thread([workspace, secret = std::move(*secret), stop, ended, allow_updates = allow_updates_,
                        services = services_, timings = timings_, hold = std::move(*hold)] {
      set_log_tag(folder_name(workspace.folder));
      // Stays 1 when run_loop throws.
      std::uint32_t code = 1;
      try {
        code = static_cast<std::uint32_t>(run_loop(workspace, secret, stop, allow_updates, services, timings));
      } catch (const std::exception& error) {
        log_message(fmt::format("The job loop stopped: {}", error.what()));
      } catch (...) {
        log_message("The job loop stopped unexpectedly.");
      }
      ended->code = code;
      ended->done.store(true);
    });
    workers_.emplace(dir, Worker{workspace.config.helper_id, std::move(stop), std::move(ended), std::move(thread)});
  }

  // 5.
  std::size_t alive = 0;
  // Workers already told to stop but not yet ended are kept in workers_ and are not counted here.
  for (const auto& [folder, worker] : workers_)
    if (!worker.stop->load()) ++alive;
  return alive;
}

std::pair<bool, std::uint32_t> Supervisor::should_stop_running() {
  {
    std::lock_guard lock(workers_mutex_);
    // Any worker still present, even one that is stopping, keeps `run` going.
    if (!workers_.empty()) return {false, 0};
  }
  std::lock_guard lock(failures_mutex_);
  // A removal (3) comes before any other recorded code.
  for (const auto& [folder, failure] : failures_)
    if (failure.code == 3) return {true, 3};
  for (const auto& [folder, failure] : failures_)
    if (failure.code != 0) return {true, failure.code};
  // Wanted workspaces with no worker and no non-zero failure give 4.
  if (!wanted().empty()) return {true, 4};
  return {true, 0};
}

}  // namespace veltrane::helper
