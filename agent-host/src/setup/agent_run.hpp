// The agent run: the last step of a thread's set-up. It checks the ids, finds the agent's token,
// makes sure the workspace's tool endpoint answers, finds the thread's working folder (a task gets
// a git worktree of its own, or its warm lane's, and landed worktrees are swept), then opens the
// ACP session there with the workspace's tool endpoint attached.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/launch.hpp"
#include "base/json.hpp"

namespace veltrane::host {

class AgentSetupService;

// The task a card's preamble named: its key and the branch it works on.
struct TaskBranch {
  std::string key;
  std::string branch;
};

// What the run is given; texts may be empty unless said otherwise.
struct AgentRunRequest {
  std::string agent_id;  // must not be empty
  std::string board_id;
  std::string repo;              // the task's repository (remote address)
  std::string folder;            // a path or a storage-root reference
  std::string agent_session_id;  // the thread's earlier agent session, passed to the tool endpoint
  std::string lane_id;           // the warm lane's worktree folder name, for a task on a lane
  std::optional<TaskBranch> task;
  AgentKey agent_key;  // the adapter the set-up started
  bool no_worktree = false;
};

// The initialize request the probe sends to the tool endpoint.
base::Json tool_probe_body();

// The tool endpoint for a workspace address: trailing "/" removed, then "/mcp".
std::string tool_endpoint_address(std::string_view workspace);

// At most two attempts, `pause` apart, each limited to `limit` up to the answer's head (the body is
// never read: an endpoint may answer with an endless stream). Any answer below 500 counts as
// reachable. Else "veltrane tools unreachable: " and the last reason ("no answer in time", "no
// connection" or "the workspace answered {status}"). Redirects are not followed: the token stays on
// the workspace's origin.
boost::asio::awaitable<std::expected<void, std::string>> probe_workspace_tools(std::string endpoint,
                                                                               std::string token,
                                                                               std::chrono::milliseconds limit,
                                                                               std::chrono::milliseconds pause);

// Opens the session and answers its `open_session` answer with `cwd_kind` and, for a task, its
// `worktree` record or `worktree_error` set; or the failure text ("invalid agent id", "invalid board
// id", "no credential for this agent on this computer - provision it first", the probe's,
// "cwd resolution failed: {}", "worktree setup failed: {}", or the session opener's). What it made
// on disk or in the pool before a failure stays.
boost::asio::awaitable<std::expected<base::Json, std::string>> start_agent_run(AgentSetupService& service,
                                                                               AgentRunRequest run);

}  // namespace veltrane::host
