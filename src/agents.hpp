// What the helper's job side needs of the agents side: the process-wide registries of workspaces
// whose agent settings changed and of running agent tasks, the agent host home with its agents lock
// files, the agents block of the status file, and the agents thread of a personal workspace.
//
// The agent host does not run inside this build yet: the agents thread returns at once and the
// agents jobs are refused by the job runner.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/known_folders.hpp"
#include "src/status.hpp"
#include "src/workspace_config.hpp"

namespace veltrane::helper {

class StatusBoard;

// VELTRANE_AGENT_HOST_HOME as it stands when set (also empty); else `.veltrane/agent-host` in the
// account's profile folder, or in "." when there is none. Shared by helper processes of every home.
std::filesystem::path find_agent_host_home(const platform::Environment& environment = platform::process_environment(),
                                           const platform::KnownFolders& folders = platform::system_known_folders());

// Deletes every `lock-*` file in `agent_host_home` whose holder is this process, whatever its age;
// anything else, and every failure, is left alone.
void release_agent_locks(const std::filesystem::path& agent_host_home);
void release_agent_locks();

// The set of workspaces (by address, byte for byte) whose agent settings changed, so their agents
// thread reads them again at once. Process-wide, thread-safe.
void mark_agents_changed(std::string_view workspace_address);
// Removes the address from the set; true when it was there.
bool clear_agents_changed(std::string_view workspace_address);

// The agent tasks that each workspace's agent host runs, and their sum over all workspaces.
// Process-wide, thread-safe.
void set_running_agent_tasks(std::string_view workspace_address, std::uint32_t count);
std::uint32_t count_running_agent_tasks();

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

// The body of a workspace's agents thread. This build has no agent host: it returns at once.
void run_agents_thread(AgentsThreadInputs inputs);

}  // namespace veltrane::helper
