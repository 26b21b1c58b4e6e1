// A thread's calls to its coding agent: prompt it, steer or cancel its turn, answer its permission
// requests and questions, switch its mode, apply a permission level, drop its session. Each copies
// what it needs (above all the agent session key) out of the thread's record under a short lock,
// lets go, and only then calls the `AgentSessions` operation and waits; a change that depends on
// the outcome (the current mode) is written afterwards under a new short lock. The calls keep no
// state, may overlap for one thread, and hand the pool's error texts back unchanged.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/session/thread_session.hpp"
#include "base/json.hpp"

namespace veltrane::host {

struct SessionCallTimings {
  // How long cancel_agent_turn waits for the agent before going on without it.
  std::chrono::milliseconds cancel_wait{5'000};
};

// The thread's steering text dropped for want of an agent session.
inline constexpr std::string_view kNoSession = "no session";

// Prompts the thread's agent session with its recorded agent choice: the agent's answer to the
// prompt or an error text, as the pool gives them.
boost::asio::awaitable<std::expected<base::Json, std::string>> prompt_agent(
    std::shared_ptr<ThreadSession> session, std::string text);

// Steers the running turn: the answer's "outcome" text (empty when it has none that is a text), or
// an error text; "no session" without calling the agent when the thread holds no agent session.
boost::asio::awaitable<std::expected<std::string, std::string>> steer_agent_turn(
    std::shared_ptr<ThreadSession> session, std::string text);

// Cancels the running turn (an empty key is passed on too) and ignores the outcome. Returns once
// the agent has taken it or after `timings.cancel_wait`, whichever comes first; a cancel still
// under way then is abandoned.
boost::asio::awaitable<void> cancel_agent_turn(std::shared_ptr<ThreadSession> session,
                                               SessionCallTimings timings = {});

// Answers a permission request with the chosen option (none: cancelled). With no agent session the
// pool looks for the request in every live adapter.
boost::asio::awaitable<std::expected<void, std::string>> answer_permission_request(
    std::shared_ptr<ThreadSession> session, std::optional<std::string> option_id, std::string request_id);

// Answers a form question; as answer_permission_request.
boost::asio::awaitable<std::expected<void, std::string>> answer_agent_question(
    std::shared_ptr<ThreadSession> session, base::Json answer, std::string question_id);

// Switches the agent's mode; the record's current mode changes only once the agent has accepted.
boost::asio::awaitable<std::expected<void, std::string>> set_agent_mode(std::shared_ptr<ThreadSession> session,
                                                                        std::string mode_id);

// Stores a known permission level (an unknown one changes nothing and succeeds) and, while an
// agent session is held, switches to the level's mode when that differs from the current one.
boost::asio::awaitable<std::expected<void, std::string>> apply_permission_level(
    std::shared_ptr<ThreadSession> session, std::string level);

// A mode chosen in the workspace: applied as its permission level when it maps to one, else kept
// as the remote level and switched to while an agent session is held.
boost::asio::awaitable<std::expected<void, std::string>> apply_remote_level(
    std::shared_ptr<ThreadSession> session, std::string mode_id);

// Forgets the thread's agent session (the record's agent-session part is reset at once) and then
// closes it in the pool when a key was held.
boost::asio::awaitable<void> drop_agent_session(std::shared_ptr<ThreadSession> session);

}  // namespace veltrane::host
