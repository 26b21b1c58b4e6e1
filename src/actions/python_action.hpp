// Running one of the workspace's Python actions for a job: the embedded package's `run` command
// under the action's interpreter, the job written to its standard input, its answer lines read
// (progress, log, error, result), progress forwarded at most once a second, its log and
// standard error written into the helper's log, and its process tree killed when the job ends in
// the workspace.
//
// The package is started through package_command, so the job's folder (possibly on a storage root
// that others write to) never enters the module path.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/known_folders.hpp"
#include "src/actions/environment.hpp"
#include "src/actions/scripts.hpp"
#include "src/jobs/job.hpp"

namespace veltrane::helper {

// Periods of a run; tests shrink them.
struct PythonRunTimings {
  // The longest the runner sleeps before it looks at the stop flag again.
  std::chrono::milliseconds poll{200};
  // The least time between two progress reports.
  std::chrono::milliseconds progress_interval{std::chrono::seconds(1)};
  // After the first kill of a stopped action: how long before the second.
  std::chrono::milliseconds second_kill_after{std::chrono::seconds(3)};
  // After the child's exit: how long its standard error may stay open (held by a program it
  // started) before the run goes on with what was read.
  std::chrono::milliseconds stderr_grace{std::chrono::seconds(2)};
};

// Runs the action that the job's `action` names. `job` is the prepared job (path inputs resolved,
// `roots` this computer's); `environment` is the child's whole environment (PYTHONDONTWRITEBYTECODE
// is added). Blocks until the child has ended or was stopped. Answers the action's outputs, or:
// "This helper does not know the action {quoted}", the interpreter's error, "The folder {} is not
// on this computer", "Could not start {program}: {why}", "Lost the action: {why}", the action's
// own error, "The action ended without an answer ({status})[: {last line of standard error}]",
// "Stopped: the job ended in the workspace" (the reporter answered stop, or `stop` was set).
JobOutcome run_python_action(const ActionsSetup& setup, const PythonActions& actions,
                             const JobRecord& job, const EnvironmentMap& environment,
                             const ProgressReporter& reporter,
                             const std::shared_ptr<const std::atomic<bool>>& stop,
                             const PythonRunTimings& timings = {},
                             const platform::KnownFolders& known_folders =
                                 platform::system_known_folders());

}  // namespace veltrane::helper
