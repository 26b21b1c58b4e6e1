// The state of the `run` command: one run-loop worker per paired workspace this process serves,
// kept in line with the workspaces on disk by a pass every few seconds. A pass collects workers that
// ended (remembering failures, so they are not restarted at once), stops workers whose workspace
// was unpaired, re-paired or is no longer served here, and starts the missing ones.
//
// Only the thread of `run` uses a supervisor; the stop flags are all it shares with the workers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/service_control.hpp"
#include "src/jobs/run_loop.hpp"

namespace veltrane::helper {

class Supervisor {
 public:
  // `filter`: the folder of the one workspace --workspace chose. `system_service`: only shared
  // workspaces are served. Hands the program's canonical path to `prime_installed_version` when
  // both are there.
  Supervisor(std::filesystem::path home, std::optional<std::filesystem::path> filter, bool system_service,
             bool allow_updates, RunServices services = default_run_services(), RunTimings timings = {});
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // One pass; answers the number of workers whose stop flag is not set afterwards.
  std::size_t reconcile_workers();
  // (stop, exit code): 0 when every run loop ended without failing, 3 when a workspace removed this
  // computer, another failure's code, 4 when a served workspace runs nowhere here (another helper
  // serves it).
  std::pair<bool, std::uint32_t> should_stop_running();

 private:
  struct Ended {
    std::atomic<bool> done{false};
    std::uint32_t code = 1;  // set before `done`
  };
  struct Worker {
    std::string helper_id;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<Ended> ended;
    std::thread thread;
  };
  struct StartFailure {
    std::string helper_id;
    std::chrono::steady_clock::time_point at;
    std::uint32_t code = 1;
  };
  struct PathLess {
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
  };
  std::vector<PairedWorkspace> wanted() const;

  std::filesystem::path home_;
  std::optional<std::filesystem::path> filter_;
  bool system_service_;
  bool allow_updates_;
  RunServices services_;
  RunTimings timings_;
  std::mutex workers_mutex_;
  std::map<std::filesystem::path, Worker, PathLess> workers_;
  std::mutex failures_mutex_;
  std::map<std::filesystem::path, StartFailure, PathLess> failures_;
};

// The `run` command's surroundings (run_command.hpp).
struct RunCommandOptions {
  RunServices services = default_run_services();
  RunTimings timings{};
  platform::ServiceControl* service_control = &platform::system_service_control();
  // The command has the process to itself: it installs the Ctrl-C handler, and once it has run
  // its supervisor it ends the process itself (job threads may still run, and static
  // destructors must not run under them). Tests that run it in their own process turn it off.
  bool owns_process = true;
};

}  // namespace veltrane::helper
