#include "src/jobs/run_command.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "platform/console_signals.hpp"
#include "platform/process_tree.hpp"
#include "src/actions/children.hpp"
#include "src/agents/agents.hpp"
#include "src/home/log.hpp"
#include "src/home/status.hpp"
#include "src/home/workspace_choice.hpp"
#include "src/jobs/supervisor.hpp"
#include "src/service/service.hpp"

namespace veltrane::helper {

namespace {

[[noreturn]] void end_run(const std::filesystem::path& home, int code) {
  end_agent_adapters();
  kill_all_children();
  // Before the marks: a board writing "online" after them would keep the next `run` out.
  begin_process_ending();
  mark_all_stopped(home);
  release_agent_locks();
  std::cout.flush();
  std::fflush(stdout);
  // Not exit(): static destructors must not run under the threads that are still working.
  ::_exit(code);
}

}  // namespace

void on_ctrl_c(const std::filesystem::path& home) { end_run(home, 130); }

void on_terminate(const std::filesystem::path& home) { end_run(home, 143); }

int run_command(const std::filesystem::path& home, const std::optional<std::string>& workspace,
                const platform::Environment& environment, std::ostream& err) {
  return run_command(home, workspace, environment, err, RunCommandOptions{});
}

int run_command(const std::filesystem::path& home, const std::optional<std::string>& workspace,
                const platform::Environment& environment, std::ostream& err, const RunCommandOptions& options) {
  std::optional<std::filesystem::path> filter;
  if (workspace) {
    auto chosen = select_workspace(home, *workspace);
    if (!chosen) {
      err << chosen.error().text << "\n";
      return chosen.error().exit_code();
    }
    filter = chosen->folder.dir;
  }
  const bool service_mode = environment.get(kServiceVariable).has_value();
  if (service_mode) {
    open_log_file(home, true);
  } else if (load_paired_workspaces(home).empty()) {
    if (auto unreadable = unreadable_workspace_configs(home)) {
      err << *unreadable << "\n";
      return 1;
    }
    err << kNotPairedYet << "\n";
    return 2;
  }
  if (options.owns_process) {
    platform::install_console_handler([home] { on_ctrl_c(home); });
    // Under the service its stop owns SIGTERM; elsewhere a termination request is a Ctrl-C.
    if (!service_mode) platform::install_stop_handler([home] { on_terminate(home); });
    // Descendants that lose their parent come to this process, so ending an action's tree
    // still finds them.
    platform::become_child_reaper();
  }
  const bool system_service = runs_as_system_service(environment, *options.service_control);
  auto supervisor = std::make_unique<Supervisor>(home, filter, system_service, true, options.services, options.timings);
  bool said_waiting = false;
  for (;;) {
    const std::size_t alive = supervisor->reconcile_workers();
    if (!service_mode) {
      if (auto [stop, code] = supervisor->should_stop_running(); stop) {
        if (code == 4) err << "Another helper on this computer already takes jobs from these workspaces: stop it first.\n";
        supervisor.reset();
        if (options.owns_process) {
          err.flush();
          std::cout.flush();
          std::fflush(nullptr);
          ::_exit(static_cast<int>(code));
        }
        return static_cast<int>(code);
      }
    } else if (alive == 0 && !said_waiting) {
      log_message("No workspace to take jobs from yet: waiting for one to be paired.");
      said_waiting = true;
    } else if (alive > 0) {
      said_waiting = false;
    }
    // Descendants this process adopted as their reaper are reaped here once they end.
    if (options.owns_process) platform::reap_adopted_children();
    std::this_thread::sleep_for(options.timings.supervisor_pass);
  }
}

}  // namespace veltrane::helper
