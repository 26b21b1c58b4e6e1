// The `run` command: takes jobs from every paired workspace (or the one --workspace names) until
// it is stopped, by keeping a supervisor's run loops in line with the workspaces every few seconds.
// Ctrl-C ends every agent adapter and running action, marks the status files "stopped", gives up
// the agents locks and ends the process with 130.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "platform/environment.hpp"

namespace veltrane::helper {

// What tests replace (supervisor.hpp).
struct RunCommandOptions;

// The exit code: 2 for an unusable --workspace or (outside the service) no pairing, else that of
// Supervisor::should_stop_running, with the sentence about another helper for 4. Under the service
// (VELTRANE_HELPER_SERVICE present) it logs only to `helper.log` and never returns.
int run_command(const std::filesystem::path& home, const std::optional<std::string>& workspace,
                const platform::Environment& environment, std::ostream& err);
int run_command(const std::filesystem::path& home, const std::optional<std::string>& workspace,
                const platform::Environment& environment, std::ostream& err, const RunCommandOptions& options);

// Ctrl-C: ends every agent adapter's process tree (end_agent_adapters) and every registered
// action's process tree, stops all status writes of the boards, marks this process's status files
// "stopped", releases this process's agents locks, flushes standard output and ends the process
// with 130.
[[noreturn]] void on_ctrl_c(const std::filesystem::path& home);
// The same end for a termination request (SIGTERM) outside the service, with exit code 143 (128 +
// the signal's number, what a shell reports for a process the signal ended).
[[noreturn]] void on_terminate(const std::filesystem::path& home);

}  // namespace veltrane::helper
