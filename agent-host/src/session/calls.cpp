/*
 * Carries a thread's requests to its agent through the AgentSessions handle kept in the
 * ThreadSession. Each call reads the key (and, for prompts, the agent choice) through the
 * session's accessors and then awaits the agent. A change to the record that depends on the
 * result, such as the current mode, is stored only after a success. Permission levels and remote
 * modes both resolve to a mode and reuse set_agent_mode to switch.
 */
#include "agent-host/src/session/calls.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent-host/src/session/agent_sessions.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "base/async/strand.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using base::Json;

asio::awaitable<std::expected<Json, std::string>> prompt_agent(std::shared_ptr<ThreadSession> session,
                                                               std::string text) {
  std::string key = get_agent_session_key(*session);
  AgentKey choice = get_agent_choice(*session);
  co_return co_await session->agent->prompt(std::move(key), std::move(text), std::move(choice));
}

asio::awaitable<std::expected<std::string, std::string>> steer_agent_turn(std::shared_ptr<ThreadSession> session,
                                                                         std::string text) {
  std::string key = get_agent_session_key(*session);
  // Only steering checks for an empty key here; the other calls pass an empty key on and leave the
  // answer to the pool.
  if (key.empty()) co_return std::unexpected(std::string(kNoSession));
  auto answer = co_await session->agent->steer(std::move(key), std::move(text));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::string(base::text_at(*answer, "outcome"));
}

asio::awaitable<void> cancel_agent_turn(std::shared_ptr<ThreadSession> session, SessionCallTimings timings) {
  std::string key = get_agent_session_key(*session);
  // The lambda owns copies of the agent handle, the key and the limit, so the race does not rely
  // on this call's locals.
  auto race = [agent = session->agent, key = std::move(key),
               limit = timings.cancel_wait]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // Whichever ends first, the other is cancelled: the cancel's outcome is not wanted either way.
    co_await (agent->cancel(key) || timer.async_wait(asio::use_awaitable));
  };
  co_await base::async::on_own_strand(std::move(race));
}

asio::awaitable<std::expected<void, std::string>> answer_permission_request(
    std::shared_ptr<ThreadSession> session, std::optional<std::string> option_id, std::string request_id) {
  std::string key = get_agent_session_key(*session);
  co_return co_await session->agent->answer_permission(std::move(key), std::move(request_id), std::move(option_id));
}

asio::awaitable<std::expected<void, std::string>> answer_agent_question(std::shared_ptr<ThreadSession> session,
                                                                        Json answer, std::string question_id) {
  std::string key = get_agent_session_key(*session);
  co_return co_await session->agent->answer_question(std::move(key), std::move(question_id), std::move(answer));
}

asio::awaitable<std::expected<void, std::string>> set_agent_mode(std::shared_ptr<ThreadSession> session,
                                                                 std::string mode_id) {
  std::string key = get_agent_session_key(*session);
  // mode_id is copied, not moved, because it is written into the record once the agent accepts.
  auto answer = co_await session->agent->set_mode(std::move(key), mode_id);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // On failure the function has already returned, so the record never names a mode the agent
  // refused.
  set_current_mode(*session, mode_id);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> apply_permission_level(std::shared_ptr<ThreadSession> session,
                                                                         std::string level) {
  const std::vector<std::string> levels = permission_levels();
  if (std::find(levels.begin(), levels.end(), level) == levels.end()) co_return std::expected<void, std::string>{};
  // The level is stored before the agent is asked, so it stays recorded even when the mode switch
  // below fails.
  LevelChange change = set_session_level(*session, level);
  // Only the first of the pair is used, and an empty mode sends nothing.
  std::string mode = modes_for_level(change.brand, level, change.modes).first;
  // Example: if the level maps to mode "a" and the current mode is "a", nothing is sent; if the
  // current mode is "b" and a session is held, set_agent_mode switches to "a" and records it.
  if (change.has_agent_session && !mode.empty() && mode != change.current_mode) {
    co_return co_await set_agent_mode(std::move(session), std::move(mode));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> apply_remote_level(std::shared_ptr<ThreadSession> session,
                                                                     std::string mode_id) {
  // A mode that maps back to a known level takes the level path; an empty level means there is no
  // such mapping.
  std::string level = level_for_mode(get_session_brand(*session), mode_id);
  if (!level.empty()) co_return co_await apply_permission_level(std::move(session), std::move(level));
  RemoteLevelChange change = set_remote_level(*session, mode_id);
  // Unlike the level path, any mode id is sent here, even an empty one, as long as it differs from
  // the current mode.
  if (change.has_agent_session && mode_id != change.current_mode) {
    co_return co_await set_agent_mode(std::move(session), std::move(mode_id));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> drop_agent_session(std::shared_ptr<ThreadSession> session) {
  // The key is taken out of the record first, so the record already shows no session while the
  // close below is awaited.
  std::string key = forget_agent_session(*session);
  // With no key held there is nothing to close, and the pool is not called.
  if (key.empty()) co_return;
  co_await session->agent->close_session(std::move(key));
}

}  // namespace veltrane::host
