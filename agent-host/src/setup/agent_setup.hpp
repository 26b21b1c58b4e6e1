// AgentSetup: how the agent host asks for a thread's agent to be set up on this computer (its
// identity and token, board membership, coding tool, working folder, opening text, tool endpoint,
// ACP session and permission level) and what becomes of a task's warm lane after a kickoff's turn.
// The host builds one object behind it and every thread session holds a shared handle to it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/setup/texts.hpp"
#include "base/json.hpp"

namespace veltrane::host {

// What the set-up reads of a thread's session record: the caller copies these fields out of its
// snapshot. All texts may be empty.
struct SetupRequest {
  std::optional<double> last_cost;  // the last cost amount the thread's agent session reported
  std::string agent_id;
  std::string board_id;
  std::string card_id;  // a task thread's card; also the holder of a claimed warm lane
  std::string repo;     // remote address of the task's repository
  std::string folder;   // a path or a storage-root reference
  std::string brand;
  std::string model;
  std::string effort;
  std::string level;         // permission level; "ask" when empty
  std::string remote_level;  // an agent mode id chosen in the web application
  std::string kind;          // "task" or "chat"
  std::string agent_session_key;  // the agent session the thread holds now
  std::string agent_session_id;   // the agent session the thread had before
  std::string lane;               // the warm lane the thread's kickoff named
  base::Json view_state;          // client context (an object, or null)
  bool no_worktree = false;
};

// The thread's history for a reopened agent session: entries oldest first, and how many of the
// oldest were already left out. Empty when the thread has no chat.
struct ReplayHistory {
  std::vector<base::Json> rows;
  std::uint64_t dropped = 0;
};

// What a successful set-up, or a warm lane's hand-over to a task, gives.
struct LaneTaskSetup {
  std::optional<double> carried;  // only a warm lane's hand-over carries one
  std::string session_key;
  std::string brand;
  std::string model;
  std::string effort;
  std::string folder;
  std::string folder_kind;  // "folder", "repo", "scratch" or "worktree"
  std::vector<base::Json> modes;
  std::string current_mode;
  std::string setup_text;  // preamble, worktree section and replay
  std::string mode_set;    // the mode applied for the permission level; empty when none
  std::string task_key;
  base::Json worktree;  // a worktree record, or null
};

using SetupOutcome = std::expected<LaneTaskSetup, SetupFailure>;

// Both operations do nothing until first awaited and complete once. Any number may run at the same
// time for different threads. A caller that stops waiting abandons the operation at its wait;
// blocking work already started finishes on its own, and nothing is undone.
class AgentSetup {
 public:
  virtual ~AgentSetup() = default;

  // Sets the thread's agent up; every failure is a SetupFailure, never an exception for bad input.
  virtual boost::asio::awaitable<SetupOutcome> set_up_agent(SetupRequest request, ReplayHistory history) = 0;

  // After a kickoff's turn: true exactly when the task's warm lane took the agent session back.
  // `end_turn`: the last prompt ended with the stop reason "end_turn". Never fails.
  virtual boost::asio::awaitable<bool> run_warm_lane(SetupRequest request, bool end_turn) = 0;
};

}  // namespace veltrane::host
