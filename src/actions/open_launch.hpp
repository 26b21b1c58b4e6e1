// The built-in actions that start a program on this computer for a job: `open` shows a file or
// folder in its default app, and `launch` starts one of the computer's apps with the task's
// context in its environment (so the app, and Python code inside it, knows its task).
//
// Both run on the job's thread. A launched program is not tied to the job: it runs in a session
// of its own with its standard streams on /dev/null, outlives the job and the helper, and is
// reaped in the background by the process layer when it ends.
#pragma once

#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/file_opener.hpp"
#include "platform/known_folders.hpp"
#include "src/jobs/job.hpp"

namespace veltrane::helper {

// How long `launch` watches a started program for an early failure, and how often it looks.
struct LaunchTimings {
  std::chrono::milliseconds watch{std::chrono::seconds(2)};
  std::chrono::milliseconds poll{100};
};

// `open`: resolves inputs' `path` onto the roots (it must exist) and opens it with exactly the
// job environment; answers {"path": the resolved path}. Failures: the resolution's message,
// "Could not open {path}: {why}" when the opener cannot be started.
JobOutcome open_path(const JobRecord& job, const nlohmann::ordered_json& inputs,
                     const JobContext& context, platform::FileOpener& opener,
                     const platform::KnownFolders& known_folders);

// `launch`: starts the app whose id is inputs' `app` with its own arguments and, when inputs'
// `path` is given, the resolved file or folder last; in that folder (or the file's), else in the
// user's profile folder. Its environment is the job environment with the app's own variables and
// the package on PYTHONPATH, never the API token. Answers {"app": id, "pid": pid} once the
// program has run for the watch or ended with 0. Failures: "This computer has no app called
// {quoted id}", the resolution's message, "Could not start {name}: {why}", "{name} quit right
// away ({exit status})".
JobOutcome launch_app(const JobRecord& job, const nlohmann::ordered_json& inputs,
                      const JobContext& context, const platform::KnownFolders& known_folders,
                      const LaunchTimings& timings = {});

}  // namespace veltrane::helper
