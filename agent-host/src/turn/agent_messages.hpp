// What an agent says to a chat thread while it works, as the host's update pump hands it over:
// session updates go into the turn's streaming assistant message (a new message after a question,
// late tool updates into the message holding the call); permission requests and forms are
// answered at once when the thread's rules allow, else become approval and ask messages.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/runtime.hpp"
#include "base/json.hpp"

namespace veltrane::host {

class AgentSessions;
struct TurnState;

// How the pump's handler finds a thread: the turn of the held chat whose agent session key is
// the given session id (none for an empty id or no match), and the host's agent sessions, through
// which a request nobody holds is released.
struct AgentMessageRouting {
  std::function<boost::asio::awaitable<std::shared_ptr<TurnState>>(std::string session_id)> find_turn;
  std::shared_ptr<AgentSessions> agents;
};

// Handles one update, permission request or question; other events are ignored. A request whose
// session no held chat has is answered as cancelled at once, on the adapter that sent it: nobody
// could answer it later.
boost::asio::awaitable<void> handle_agent_request(const AgentMessageRouting& routing, const AgentEvent& event);

// One session update (the `session/update` params) of the thread's agent.
boost::asio::awaitable<void> apply_turn_update(std::shared_ptr<TurnState> turn, const base::Json& params);

// Appends the `toolCallId` of every update whose id is a text starting with "sub:".
void collect_sub_tool_ids(std::vector<std::string>& ids, const std::vector<base::Json>& updates);

}  // namespace veltrane::host
