/*
 * Implements the open and launch actions. Both resolve an optional path onto the storage roots and
 * build the job environment. open hands the target and the environment entries to the platform's
 * FileOpener. launch finds the app by id, prepends the package folder to PYTHONPATH, and spawns
 * the program in a new session with all three standard streams null. It then polls try_wait for
 * the watch period to catch a program that fails at once.
 */
#include "src/actions/open_launch.hpp"

#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "src/actions/job_environment.hpp"
#include "src/actions/python.hpp"
#include "src/actions/texts.hpp"
#include "src/apps/apps.hpp"

namespace veltrane::helper {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The working folder is the target when it is a folder, otherwise its parent. A target without a
// relative part, or no target at all, falls back to the user's profile folder, which may itself be
// absent.
std::optional<fs::path> launch_folder(const std::optional<fs::path>& target,
                                      const platform::KnownFolders& known_folders) {
  if (target) {
    std::error_code error;
    if (fs::is_directory(*target, error)) return *target;
    if (target->has_relative_path()) return target->parent_path();
  }
  return known_folders.user_profile();
}

}  // namespace

JobOutcome open_path(const JobRecord& job, const json& inputs, const JobContext& context,
                     platform::FileOpener& opener, const platform::KnownFolders& known_folders) {
  // An absent or non-text path member is passed on as empty text.
  const std::string text = base::json_text_member(inputs, "path").value_or("");
  auto target = common::resolve_root_path(text, context.roots, context.shared, true);
  if (!target) return JobOutcome::failure(target.error().message);
  // open adds no extra variables, so its child sees exactly the job environment.
  const EnvironmentMap environment = build_job_environment(job, context, {}, known_folders);
  if (auto opened = opener.open(*target, environment_entries(environment)); !opened) {
    return JobOutcome::failure(
        fmt::format("Could not open {}: {}", base::path_text(*target), opened.error()));
  }
  return JobOutcome::done(json{{"path", base::path_text(*target)}});
}

JobOutcome launch_app(const JobRecord& job, const json& inputs, const JobContext& context,
                      const platform::KnownFolders& known_folders, const LaunchTimings& timings) {
  const std::string id = base::json_text_member(inputs, "app").value_or("");
  const App* app = nullptr;
  if (context.apps) {
    // The first app whose id matches wins; without an app list no app is found.
    for (const App& candidate : *context.apps) {
      if (candidate.id == id) {
        app = &candidate;
        break;
      }
    }
  }
  if (app == nullptr) {
    return JobOutcome::failure(
        fmt::format("This computer has no app called {}", quoted_form(id)));
  }

  std::optional<fs::path> target;
  // An empty path is treated as no path, so the app starts without a target argument.
  if (auto path = base::json_text_member(inputs, "path"); path && !path->empty()) {
    auto resolved = common::resolve_root_path(*path, context.roots, context.shared, true);
    if (!resolved) return JobOutcome::failure(resolved.error().message);
    target = std::move(*resolved);
  }

  EnvironmentMap environment =
      build_job_environment(job, context, EnvironmentMap(app->env.begin(), app->env.end()),
                            known_folders);
  // The package folder goes first on PYTHONPATH, after the app's own variables have been layered
  // in.
  add_python_path(environment, context.setup.package_folder);

  base::SpawnOptions options;
  options.program = app->path;
  options.args = app->args;
  // The target is appended after the app's configured arguments, as the last argument.
  if (target) options.args.push_back(target->native());
  options.working_dir = launch_folder(target, known_folders);
  options.environment = environment_entries(environment);
  options.stdin_mode = base::StdioMode::null;
  options.stdout_mode = base::StdioMode::null;
  options.stderr_mode = base::StdioMode::null;
  // Detached from us: no controlling terminal, a group of its own, never killed with the job.
  options.new_session = true;
  auto started = base::Process::spawn(options);
  if (!started) {
    return JobOutcome::failure(
        fmt::format("Could not start {}: {}", app->name, started.error().text()));
  }
  base::Process process = std::move(*started);
  const json launched = {{"app", app->id}, {"pid", static_cast<std::int64_t>(process.pid())}};

  // A program that fails at once (a missing library, a bad argument) is reported; one that hands
  // over to another process and exits 0 is a success.
  const auto start = std::chrono::steady_clock::now();
  // With the default timings this checks about 20 times, every 100 ms for 2 seconds. An exit with
  // status 0 counts as done and any other exit as a failure. A program still running when the
  // watch ends is reported as launched.
  while (std::chrono::steady_clock::now() - start < timings.watch) {
    auto ended = process.try_wait();
    // If try_wait itself fails, watching stops and the launch is reported as done.
    if (!ended) break;
    if (const std::optional<base::ExitStatus>& status = *ended) {
      if (status->success()) return JobOutcome::done(launched);
      return JobOutcome::failure(
          fmt::format("{} quit right away ({})", app->name, exit_status_text(*status)));
    }
    std::this_thread::sleep_for(timings.poll);
  }
  // Dropping the handle leaves the program running; the process layer reaps it when it ends.
  return JobOutcome::done(launched);
}

}  // namespace veltrane::helper
