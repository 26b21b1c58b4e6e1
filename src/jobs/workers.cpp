/*
 * Starts the helper's threads so that each carries the starting thread's log tag, gives job
 * threads a guard that lowers both running counters however the job ends, and finds the computer's
 * name from the hostname program or the environment.
 */
#include "src/jobs/workers.hpp"

#include <fmt/format.h>

#include "agent-host/src/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "src/agents/agents.hpp"
#include "src/home/log.hpp"

namespace veltrane::helper {

std::thread spawn_tagged_thread(std::function<void()> work) {
  // Copied here, on the starting thread, so later changes of its tag do not reach the new one.
  std::string tag = log_tag();
  // The lambda owns the tag and the work, so the new thread does not depend on the caller's stack.
  return std::thread([tag = std::move(tag), work = std::move(work)] {
    set_log_tag(tag);
    work();
  });
}

std::thread spawn_job_thread(JobInputs inputs, JobExecutors executors, JobTimings timings,
                             std::shared_ptr<std::atomic<std::uint32_t>> jobs_in_flight) {
  return spawn_tagged_thread([inputs = std::move(inputs), executors = std::move(executors), timings,
                              jobs_in_flight = std::move(jobs_in_flight)] {
    // The guard's destructor runs on normal return and after either catch, so both counters drop
    // by exactly one per job thread.
    struct Lower {
      std::atomic<std::uint32_t>& in_flight;
      ~Lower() {
        in_flight.fetch_sub(1);
        running_jobs().fetch_sub(1);
      }
    } lower{*jobs_in_flight};
    // Errors are logged, not rethrown: an exception leaving a thread function would end the whole
    // process.
    try {
      run_job(inputs, executors, timings);
    } catch (const std::exception& error) {
      log_message(fmt::format("A job stopped: {}", error.what()));
    } catch (...) {
      log_message("A job stopped unexpectedly.");
    }
  });
}

std::thread start_agents_thread(const WorkspaceFolder& folder, const WorkspaceConfig& config, const std::string& secret,
                                std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<StatusBoard> board) {
  // From the first agents thread on, the agent host's lines go through the helper's log.
  host::install_agent_log_sink([](std::string_view line) { log_agents_line(line); });
  // The first member, the log tag, is left empty here and filled inside the new thread at line
  // start, where spawn_tagged_thread has already set it.
  AgentsThreadInputs inputs{{}, folder.home, config, secret, folder_name(folder), std::move(stop), std::move(board)};
  return spawn_tagged_thread([inputs = std::move(inputs)]() mutable {
    inputs.log_tag = log_tag();
    run_agents_thread(std::move(inputs));
  });
}

std::string get_computer_name(const platform::Environment& environment, const std::string& hostname_program) {
  base::SpawnOptions options;
  options.program = hostname_program;
  options.stdin_mode = base::StdioMode::null;
  options.stderr_mode = base::StdioMode::null;
  if (auto run = base::run_process(options)) {
    // Output is made valid UTF-8 and trimmed; output that is empty after that, or a program that
    // cannot be run, falls through to the environment.
    std::string name(base::trim_white_space(base::to_valid_utf8(run->out)));
    if (!name.empty()) return name;
  }
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    auto value = environment.get(variable);
    // A set, valid value is returned even when empty; invalid text moves on to the next variable.
    if (value && base::is_valid_utf8(*value)) return *value;
  }
  return "this computer";
}

}  // namespace veltrane::helper
