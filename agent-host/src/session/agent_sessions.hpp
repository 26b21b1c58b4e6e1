// The eight operations through which the agent host's turn, relay and chat code reach the agent
// pool, each addressed by a session key (the text under which the pool keeps a thread's ACP
// session). The pool is the only implementation; threads call it through their `ThreadSession`
// (calls.hpp), which copies the key out of the record and calls with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/launch.hpp"
#include "base/json.hpp"

namespace veltrane::host {

struct AgentPool;

// Every operation may be called from any task at any time; the pool serialises them only where
// they take its lock. Errors are texts, passed on unchanged from the pool and the runtime, and
// nothing is retried.
class AgentSessions {
 public:
  virtual ~AgentSessions() = default;

  // Sends `session/prompt` (the session made live first, moved to `agent_key` when it was opened
  // for another) and waits without limit: the answer's `result`, or an error text.
  virtual boost::asio::awaitable<std::expected<base::Json, std::string>> prompt(std::string session_key,
                                                                                std::string text,
                                                                                AgentKey agent_key) = 0;
  // Sends `_session/steering` to the live session: the answer's `result`, or an error text
  // ("agent is not running" and "unknown agent session" among them). Never reopens the session.
  virtual boost::asio::awaitable<std::expected<base::Json, std::string>> steer(std::string session_key,
                                                                               std::string text) = 0;
  // Sends `session/cancel` for the live session and then for each of its running child sessions.
  // Only the session's own cancellation can make it fail.
  virtual boost::asio::awaitable<std::expected<void, std::string>> cancel(std::string session_key) = 0;
  // Answers an open permission request of the session's live adapter with the option, or as
  // cancelled without one. A request id means something only on its adapter: an empty key finds
  // no adapter ("unknown agent session"), never another adapter's request of the same id.
  virtual boost::asio::awaitable<std::expected<void, std::string>> answer_permission(
      std::string session_key, std::string request_id, std::optional<std::string> option_id) = 0;
  // Answers an open form question ({"action": "accept" | "decline" | "cancel", "content": {...}});
  // a malformed answer fails and leaves the question open. Found as above.
  virtual boost::asio::awaitable<std::expected<void, std::string>> answer_question(std::string session_key,
                                                                                   std::string question_id,
                                                                                   base::Json answer) = 0;
  // Answers as cancelled an open request (a permission request, else a form question) of the
  // adapter numbered `adapter` (the serial of the event that brought it), on that adapter only:
  // a request no chat can take. Fails when that adapter no longer runs or holds no such request.
  virtual boost::asio::awaitable<std::expected<void, std::string>> release_request(std::uint64_t adapter,
                                                                                   std::string request_id,
                                                                                   bool permission) = 0;
  // Puts the session into the mode: the agent's answer, or an empty object when the mode was only
  // recorded for the session, or an error text.
  virtual boost::asio::awaitable<std::expected<base::Json, std::string>> set_mode(std::string session_key,
                                                                                  std::string mode_id) = 0;
  // Removes the session from the pool and closes it in its adapter. Cannot fail; an unknown key
  // does nothing.
  virtual boost::asio::awaitable<void> close_session(std::string session_key) = 0;
  // Whether the pool keeps a record under the key (live or parked).
  virtual boost::asio::awaitable<bool> holds_session(std::string session_key) = 0;
};

struct AgentSessionsTimings {
  // How long a steering request waits for the agent's answer.
  std::chrono::milliseconds steer{120'000};
};

// The pool behind the interface: the handle the host gives its tasks and every thread session.
std::shared_ptr<AgentSessions> pool_agent_sessions(std::shared_ptr<AgentPool> pool,
                                                   AgentSessionsTimings timings = {});

// The texts of the answer operations' own failures.
inline constexpr std::string_view kNoPendingPermission = "no pending permission request with that id";
inline constexpr std::string_view kNoPendingQuestion = "no pending question with that id";

}  // namespace veltrane::host
