// What the action tests share: the fixture actions (tests/fixtures/actions/jobs) read once through
// the real package, a job context around them, a progress reporter that records every report, and
// a log file that takes the helper's log lines off the console so tests can read them.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/actions/scripts.hpp"
#include "src/jobs/job.hpp"

namespace veltrane::test {

// The fixture actions' setup: actions folder tests/fixtures/actions/jobs, the package from the
// sources, the default Python.
helper::ActionsSetup fixture_actions_setup();

// The fixture actions as the package's manifest reads them (read once per process).
std::shared_ptr<const helper::PythonActions> fixture_actions();

// Sends the helper's log to a file of this process (once) and answers what it holds so far.
std::string helper_log_text();

// Records every progress report; answers `go_on` (true until set otherwise).
class RecordingReporter {
 public:
  struct Report {
    std::chrono::steady_clock::time_point at;
    std::optional<double> fraction;
    std::string message;
  };

  helper::ProgressReporter reporter();
  std::vector<Report> reports() const;
  // Waits up to `limit` for at least `count` reports.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  std::atomic<bool> go_on{true};

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

// A context for the fixture actions: personal, the given roots, a fresh stop flag.
helper::JobContext fixture_job_context(std::vector<common::StorageRoot> roots = {},
                                       bool shared = false);

// The stop flag of a context built by fixture_job_context, to set.
std::atomic<bool>& stop_flag(const helper::JobContext& context);

}  // namespace veltrane::test
