// The jobs of the agents side: `agents.link` and `agents.unlink` (link or unlink a coding tool on
// this computer, the link's progress forwarded to the workspace) and `code.open` (open a task's
// repository in a local editor or command-line agent). Each runs on its job's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/agents/commands.hpp"
#include "src/home/workspace_config.hpp"
#include "src/jobs/job.hpp"

namespace veltrane::host {
struct LaunchServices;
}

namespace veltrane::helper {

// The progress line of a setup event: "{phase}:{size_mb}" for the installing phases with a whole
// `size_mb`, else the phase.
std::string job_progress_line(std::string_view phase, const base::Json& event);

struct AgentsJobTimings {
  std::chrono::milliseconds forward{200};  // the longest wait for a progress line while linking
};

// "agents.link" (on a worker thread, its progress lines reported in order) or "agents.unlink";
// outputs {"tool", "linked"}. Marks the workspace changed after the action (not when the tool is
// refused).
JobOutcome run_agents_action(const std::filesystem::path& helper_home, const WorkspaceConfig& config,
                             const JobRecord& job, const ProgressReporter& reporter,
                             const CodingToolServices& services, const AgentsJobTimings& timings = {});

// Opens the task's repository in the tool its link names, with the programs and clone settings of
// this computer. Never fails: outputs {"status": "ok"}, {"status": "clone_required", "remote",
// "target"} or {"status": "failed", "message", "command"}.
JobOutcome open_in_coding_tool(const std::filesystem::path& helper_home, const WorkspaceConfig& config,
                               const JobRecord& job, const host::LaunchServices& services);
JobOutcome open_in_coding_tool(const std::filesystem::path& helper_home, const WorkspaceConfig& config,
                               const JobRecord& job);

// What a shared helper answers instead.
JobOutcome refuse_shared_agents_action();
JobOutcome refuse_shared_code_open();

}  // namespace veltrane::helper
