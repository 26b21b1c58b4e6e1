/*
 * Runs short outside commands and takes down the docker compose projects left behind by removed
 * task worktrees. capture_command_output sets up a spawn (child PATH, private temporary folder as
 * cwd, null input, own session, kill on drop), awaits run_process_async and reduces every result
 * to a CommandAnswer. reap_compose_stacks uses it twice per folder: once to list the compose
 * project labels of containers whose working_dir label equals the folder, then, for each distinct
 * name that compose_project_names yields, to run `docker compose down`. Each command is awaited
 * before the next starts.
 */
#include "agent-host/src/agent/reap.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent-host/src/log.hpp"
#include "base/process_async.hpp"
#include "base/text.hpp"
#include "platform/temp_folder.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Joins with single spaces and no quoting, for the log line only. For example,
// {"compose","-p","x"} gives "compose -p x".
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// The distinct project names of a listing: one per non-blank line, trimmed, in byte order.
std::vector<std::string> compose_project_names(std::string_view listing) {
  std::vector<std::string> names;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    const std::string_view line = base::trim_white_space(listing.substr(0, end));
    if (!line.empty()) names.emplace_back(line);
    // No line feed is left, so that was the last line.
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  // Sorting and then removing adjacent repeats leaves each project once, since docker ps prints
  // one line per container. For example, "b\na\n\nb\n" gives {"a","b"}.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

asio::awaitable<CommandAnswer> capture_command_output(std::optional<fs::path> program,
                                                      std::vector<std::string> args,
                                                      std::chrono::milliseconds time_out,
                                                      ProgramFinder& programs) {
  if (!program) co_return CommandAnswer{};
  // Started anywhere else, git would read the configuration of whatever repository holds that
  // folder; so without a folder of our own the command does not run.
  const auto folder = platform::private_temp_folder();
  if (!folder) co_return CommandAnswer{};

  base::SpawnOptions options;
  options.program = program->string();
  // The args are copied, not moved, because the failure log line needs them again.
  options.args = args;
  std::vector<std::string> environment = base::current_environment();
  base::set_environment_variable(environment, "PATH", programs.build_child_path());
  options.environment = std::move(environment);
  options.working_dir = *folder;
  options.stdin_mode = base::StdioMode::null;
  options.new_session = true;
  options.kill_on_drop = true;

  // run_process_async kills the child's group at the time-out and when this coroutine is dropped.
  auto result = co_await base::run_process_async(std::move(options), {}, time_out);
  // A spawn or wait failure answers nothing, without a log line.
  if (!result) co_return CommandAnswer{};
  if (result->timed_out) co_return CommandAnswer{CommandOutcome::timed_out, {}};
  if (result->status.success())
    co_return CommandAnswer{CommandOutcome::output, base::to_valid_utf8(result->out)};
  // Only a started command ending with a non-zero status logs. Its standard error is trimmed into
  // the line and otherwise dropped.
  log_agent_line(fmt::format("[veltrane agent] {} {}: {}", base::to_valid_utf8(program->string()),
                             joined(args),
                             base::trim_white_space(base::to_valid_utf8(result->err))));
  co_return CommandAnswer{};
}

asio::awaitable<void> reap_compose_stacks(std::vector<fs::path> folders, ReapTimings timings,
                                          ProgramFinder& programs) {
  if (folders.empty()) co_return;
  const auto docker = programs.find_program("docker", common::LaunchTool::claude_code);
  if (!docker) co_return;
  // Folders are handled one after another, and each take-down is awaited before the next.
  for (const fs::path& folder : folders) {
    // Built before the call: g++ 12 miscompiles a braced list as a coroutine's argument.
    std::vector<std::string> list_args{
        "ps", "-a", "--filter",
        "label=com.docker.compose.project.working_dir=" + base::to_valid_utf8(folder.string()),
        "--format", "{{.Label \"com.docker.compose.project\"}}"};
    const auto listing =
        co_await capture_command_output(docker, std::move(list_args), timings.listing, programs);
    // A listing that timed out or failed skips the folder.
    if (!listing.has_output()) continue;
    for (const std::string& name : compose_project_names(listing.output)) {
      log_agent_line(
          fmt::format("[veltrane agent] taking down the {} stack of a removed task worktree", name));
      std::vector<std::string> down_args{"compose", "-p",           name,
                                         "down",    "--volumes",    "--remove-orphans"};
      // The answer is ignored: a failed take-down leaves only its log line and is not retried.
      co_await capture_command_output(docker, std::move(down_args), timings.take_down, programs);
    }
  }
}

}  // namespace veltrane::host
