// The run loop: serves one paired workspace from its start to its end on a supervisor's worker
// thread. It makes sure no other live helper serves the workspace, fetches the helper's own record
// (with back-off while the workspace cannot be reached), publishes what the computer offers, starts
// the watcher and (for a personal helper) the agents thread, then long-polls for jobs and hands
// each claimed job to a thread of its own, at most four at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "src/actions/scripts.hpp"
#include "src/apps/apps.hpp"
#include "src/apps/network_drives.hpp"
#include "src/home/config.hpp"
#include "src/home/secret.hpp"
#include "src/home/status.hpp"
#include "src/home/workspace_config.hpp"
#include "src/jobs/job_runner.hpp"
#include "src/jobs/manifest.hpp"
#include "src/jobs/offer.hpp"
#include "src/workspace/api.hpp"

namespace veltrane::helper {

// The run loop's result, and its worker thread's.
enum class RunLoopExit : std::uint32_t {
  stopped = 0,        // the stop flag was seen
  could_not_start = 1,
  removed = 3,        // the workspace answered 401
  held_elsewhere = 4,  // another live helper already takes jobs from this workspace
};

// The periods of `run` and its run loops; tests shrink them.
struct RunTimings {
  std::chrono::milliseconds supervisor_pass{std::chrono::seconds(3)};
  std::chrono::milliseconds failure_retry{std::chrono::seconds(60)};  // before a failed run loop starts again
  std::chrono::milliseconds backoff_start{std::chrono::seconds(1)};
  std::chrono::milliseconds backoff_limit{std::chrono::seconds(30)};
  std::uint32_t poll_wait_seconds = 25;  // how long the workspace may hold a poll for a job
  // The least time from one poll's request to the next, unless the poll started a job: a
  // workspace that answers at once (no job held, a body of the wrong type, a job not taken) is not
  // asked again at once.
  std::chrono::milliseconds poll_interval{std::chrono::seconds(1)};
  std::chrono::milliseconds busy_check{500};  // while four jobs are in flight
  JobRoadPace job_road{};  // how slowly a long-poll or claim answer may arrive after its head
  StatusBoardTimings board{};
  JobTimings job{};
};

// What a watcher is handed when its run loop starts it.
struct WatcherInputs {
  std::filesystem::path home;
  WorkspaceFolder folder;
  ApiClient client;
  ActionsSetup setup;
  WorkspaceConfig config;
  std::shared_ptr<const ComputerConfig> computer;
  std::shared_ptr<LockedOffer> offer;
  bool shared = false;
  std::vector<ActionFileStamp> action_files;
  std::optional<std::filesystem::path> program;
  std::shared_ptr<StatusBoard> board;
  std::shared_ptr<std::atomic<bool>> stop;
  bool allow_updates = false;
};

// What a run loop calls on the outside world; tests replace any of these.
struct RunServices {
  std::function<std::vector<App>(const std::filesystem::path& home, const std::vector<ConfiguredApp>& configured,
                                 const base::Json& workspace_apps)>
      list_apps;
  std::function<std::vector<Mount>()> list_network_mounts;
  IconReader read_app_icon;
  BuiltinActionsLister list_builtin_actions;
  std::function<PythonActions(const ActionsSetup& setup, const ComputerConfig& computer)> read_actions;
  std::function<std::string()> computer_name;
  JobExecutors executors;
  // The HTTP client of every workspace's API client; null: the process-wide one.
  std::shared_ptr<const base::HttpClient> http;
  SecretStores stores{};
  // The running program, whose canonical path the watcher and the update clean-up get.
  std::function<std::optional<std::filesystem::path>()> program_path;
  // Called with the program's canonical path once the loop is online: removes a build left behind
  // by an update.
  std::function<void(const std::filesystem::path& program)> remove_old_binary;
  // Called once by a new supervisor with the program's canonical path: notes the version of the
  // installed program at start, which the update check compares against.
  std::function<void(const std::filesystem::path& program)> prime_installed_version;
  // Starts the workspace's watcher (a thread of its own, not waited for).
  std::function<void(const WatcherInputs& inputs)> start_watcher;
  // Waits between tries; tests record the waits.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The services of this build.
RunServices default_run_services();

// Serves the workspace until its stop flag is set (0), it cannot start (1), the workspace removes
// this computer (3) or another live helper already serves it (4).
RunLoopExit run_loop(const PairedWorkspace& workspace, const std::string& secret, std::shared_ptr<std::atomic<bool>> stop,
                     bool allow_updates, const RunServices& services, const RunTimings& timings);

// The workspace removed this computer: status "removed" and the line that says how to pair again.
void handle_removed(StatusBoard& board);

}  // namespace veltrane::helper
