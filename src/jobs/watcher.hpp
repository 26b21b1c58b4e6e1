// The watcher: one thread per run loop that keeps what the computer offers the workspace true while
// the helper runs. Every pass (2 seconds apart) it looks at the computer configuration's time and
// the actions folder's listing; on longer periods it lists the apps and network drives again and
// fetches the helper's own record (storage roots, the workspace's app catalogue, the helper's
// name). What changed goes into the run loop's offer, is logged and published again. It also runs
// the periodic update check and, once a newer build is in place and nothing runs, ends the process
// so that the new build starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "src/jobs/run_loop.hpp"
#include "src/update/install.hpp"

namespace veltrane::helper {

// The watcher's periods; tests shrink them.
struct WatcherTimings {
  std::chrono::milliseconds pass{std::chrono::seconds(2)};
  std::chrono::milliseconds apps{std::chrono::seconds(600)};
  std::chrono::milliseconds drives{std::chrono::seconds(300)};
  std::chrono::milliseconds record{std::chrono::seconds(30)};
  std::chrono::milliseconds updates{std::chrono::hours(6)};
  // Between the two looks at "nothing runs" before the restart into a newer build.
  std::chrono::milliseconds restart_pause{std::chrono::seconds(15)};
};

// What the watcher calls beyond the run loop's services; tests replace any of these.
struct WatcherServices {
  std::function<UpdateCheck(const ApiClient& client, const std::filesystem::path& home,
                            const std::filesystem::path& program)>
      check_for_update;
  std::function<bool(const std::filesystem::path& program)> newer_build_in_place;
  // Jobs and agent tasks running in this process.
  std::function<std::uint32_t()> running_work;
  // Ends the process (the real one does not return).
  std::function<void(const std::filesystem::path& home, const std::filesystem::path& program)> exit_after_update;
};

WatcherServices default_watcher_services();

// The watcher thread's body: passes until the stop flag is set (or the process ends for an update).
void watch_offer(const WatcherInputs& inputs, const RunServices& services, const WatcherServices& watcher,
                 const WatcherTimings& timings = {});

// How the watcher is started in this build: a thread of its own with the run loop's log tag, over
// the given services, not waited for.
std::function<void(const WatcherInputs&)> watcher_starter(RunServices services, WatcherServices watcher,
                                                          WatcherTimings timings = {});

}  // namespace veltrane::helper
