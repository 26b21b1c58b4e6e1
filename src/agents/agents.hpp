// What the helper's job side needs of the agents side: the process-wide registries of workspaces
// whose agent settings changed and of running agent tasks, the agents block of the status file,
// and the agents thread of a personal workspace. The agents files and lock: files.hpp,
// lock.hpp; the supervisor the thread runs: supervisor.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "src/agents/files.hpp"
#include "src/agents/lock.hpp"
#include "src/home/status.hpp"
#include "src/home/workspace_config.hpp"

namespace veltrane::helper {

class StatusBoard;

// The set of workspaces (by address, byte for byte) whose agent settings changed, so their agents
// thread reads them again at once. Process-wide, thread-safe.
void mark_agents_changed(std::string_view workspace_address);
// Whether the address is in the set (which stays as it is).
bool check_agents_changed(std::string_view workspace_address);
// Removes the address from the set; true when it was there.
bool clear_agents_changed(std::string_view workspace_address);

// The agent tasks that each workspace's agent host runs, and their sum over all workspaces.
// Process-wide, thread-safe.
void set_running_agent_tasks(std::string_view workspace_address, std::uint32_t count);
std::uint32_t count_running_agent_tasks();
// The sum over every workspace but `workspace_address`.
std::uint32_t count_other_running_tasks(std::string_view workspace_address);

// For the helper's last moments (Ctrl-C, a termination request): ends every agent adapter still
// running with its whole process tree, SIGTERM first and, after a short grace, SIGKILL to every
// process of the tree, so none outlives the helper, also one that ignores both and the end of its
// input, or that moved to a session of its own.
void end_agent_adapters();

// The status file's agents block for a reason: "off" is state "off"; "no_tools" and "held" wait
// with their sentence; any other reason waits without one. 0 tasks.
AgentsStatus describe_agents_state(std::string_view reason, std::string_view device_id);

// What an agents thread is given, in the order it is given.
struct AgentsThreadInputs {
  std::string log_tag;
  std::filesystem::path home;
  WorkspaceConfig config;
  std::string secret;
  std::string folder_name;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<StatusBoard> board;
};

// The body of a workspace's agents thread: sets the thread's log tag, builds the runtime (4 worker
// threads carrying the same tag) and runs the workspace's agents supervisor on it until the stop
// flag ends it. A runtime that cannot be built is logged ("Agents: could not start: {}").
void run_agents_thread(AgentsThreadInputs inputs);

}  // namespace veltrane::helper
