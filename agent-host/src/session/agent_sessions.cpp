/*
 * Implements AgentSessions over the agent pool. Each call addressed by a session key first
 * resolves the key to the live runtime and the session id the adapter holds now, then sends the
 * ACP message on that runtime. Prompts, mode changes, closing and lookups go to the pool's own
 * functions instead. release_request finds its adapter by numeric id during one short hold of the
 * pool lock. The object keeps only the pool handle and the steering timeout.
 */
#include "agent-host/src/session/agent_sessions.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "agent-host/src/agent/pool.hpp"
#include "agent-host/src/agent/prompt.hpp"
#include "agent-host/src/agent/sessions.hpp"
#include "agent-host/src/agent/sessions_routing.hpp"
#include "agent-host/src/session/agent_session.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

namespace {

// The live runtime of the adapter numbered `adapter`, under one short hold of the pool's lock.
asio::awaitable<std::shared_ptr<AgentRuntime>> live_adapter_runtime(std::shared_ptr<AgentPool> pool,
                                                                    std::uint64_t adapter) {
  // The lock is held only for the scan. The runtime comes back as a shared pointer, so the caller
  // keeps it after the lock is gone.
  auto guard = co_await pool->lock.async_lock();
  for (auto& [key, resident] : pool->state.adapters) {
    if (resident.id != adapter) continue;
    if (resident.runtime && is_runtime_alive(*resident.runtime)) co_return resident.runtime;
    // The first adapter with a matching id ends the search: if it has no runtime, or only a dead
    // one, the result is null and no other adapter is looked at.
    break;
  }
  co_return nullptr;
}

asio::awaitable<std::expected<void, std::string>> send_cancel(std::shared_ptr<AgentRuntime> runtime,
                                                              std::string session_id) {
  // This is sent as a notification carrying only the session id, so the outcome reports the send
  // and not any reply.
  Json params = Json::object();
  params["sessionId"] = std::move(session_id);
  std::string method = "session/cancel";
  co_return co_await send_agent_notification(std::move(runtime), std::move(method), std::move(params));
}

class PoolAgentSessions final : public AgentSessions {
 public:
  PoolAgentSessions(std::shared_ptr<AgentPool> pool, AgentSessionsTimings timings)
      : pool_(std::move(pool)), timings_(timings) {}

  asio::awaitable<std::expected<Json, std::string>> prompt(std::string session_key, std::string text,
                                                           AgentKey agent_key) override {
    co_return co_await prompt_session(pool_, std::move(agent_key), std::move(session_key), std::move(text));
  }

  asio::awaitable<std::expected<Json, std::string>> steer(std::string session_key, std::string text) override {
    // `live` pairs the runtime (first) with the session id the adapter knows now (second), which
    // differs from the key after a recovery.
    auto live = co_await resolve_live_session(pool_, std::move(session_key));
    if (!live) co_return std::unexpected(std::move(live.error()));
    Json block{{"type", "text"}, {"text", std::move(text)}};
    Json params = Json::object();
    params["sessionId"] = std::move(live->second);
    params["prompt"] = Json::array({std::move(block)});
    params["_meta"] = {{"steering", {{"idleBehavior", "promptRequired"}}}};
    // Literal arguments are kept out of the call: g++ 12 miscompiles them in a coroutine call.
    std::string method = "_session/steering";
    // Unlike prompt, which waits without limit, this request is bounded by timings_.steer, 120 000
    // ms by default.
    co_return co_await send_agent_request(std::move(live->first), std::move(method), std::move(params),
                                          std::optional{timings_.steer});
  }

  asio::awaitable<std::expected<void, std::string>> cancel(std::string session_key) override {
    // session_key is copied, not moved, because the child-session lookup below needs it again.
    auto live = co_await resolve_live_session(pool_, session_key);
    if (!live) co_return std::unexpected(std::move(live.error()));
    std::shared_ptr<AgentRuntime> runtime = std::move(live->first);
    // The parent's outcome is kept, and its children are cancelled on the same runtime afterwards
    // even when the parent's send failed.
    auto outcome = co_await send_cancel(runtime, std::move(live->second));
    for (std::string& child : running_child_sessions(*pool_, session_key)) {
      // A child that cannot be cancelled does not change the outcome.
      (void)co_await send_cancel(runtime, std::move(child));
    }
    co_return outcome;
  }

  asio::awaitable<std::expected<void, std::string>> answer_permission(std::string session_key,
                                                                      std::string request_id,
                                                                      std::optional<std::string> option_id) override {
    auto live = co_await resolve_live_session(pool_, std::move(session_key));
    if (!live) co_return std::unexpected(std::move(live.error()));
    co_return co_await respond_permission(std::move(live->first), std::move(request_id), std::move(option_id));
  }

  asio::awaitable<std::expected<void, std::string>> answer_question(std::string session_key,
                                                                    std::string question_id,
                                                                    Json answer) override {
    auto live = co_await resolve_live_session(pool_, std::move(session_key));
    if (!live) co_return std::unexpected(std::move(live.error()));
    // The answer is checked before the question is taken: a malformed one leaves it open.
    co_return co_await respond_question(std::move(live->first), std::move(question_id), std::move(answer));
  }

  asio::awaitable<std::expected<void, std::string>> release_request(std::uint64_t adapter, std::string request_id,
                                                                    bool permission) override {
    // The adapter is found by its id rather than a session key, so a request that no chat owns can
    // still be answered, and only on the adapter that raised it.
    std::shared_ptr<AgentRuntime> runtime = co_await live_adapter_runtime(pool_, adapter);
    if (!runtime) co_return std::unexpected(std::string("agent is not running"));
    // A permission request is released by answering with no option.
    if (permission) co_return co_await respond_permission(std::move(runtime), std::move(request_id), std::nullopt);
    // A form question is released with {"action": "cancel"} and no content.
    Json answer = Json::object();
    answer["action"] = "cancel";
    co_return co_await respond_question(std::move(runtime), std::move(request_id), std::move(answer));
  }

  asio::awaitable<std::expected<Json, std::string>> set_mode(std::string session_key, std::string mode_id) override {
    co_return co_await set_session_mode(pool_, std::move(session_key), std::move(mode_id));
  }

  asio::awaitable<void> close_session(std::string session_key) override {
    // The host:: qualification is needed because the member of the same name would otherwise hide
    // the pool function.
    co_await host::close_session(pool_, std::move(session_key));
  }

  asio::awaitable<bool> holds_session(std::string session_key) override {
    // Qualified for the same reason as close_session above.
    co_return co_await host::holds_session(pool_, std::move(session_key));
  }

 private:
  std::shared_ptr<AgentPool> pool_;
  AgentSessionsTimings timings_;
};

}  // namespace

std::shared_ptr<AgentSessions> pool_agent_sessions(std::shared_ptr<AgentPool> pool, AgentSessionsTimings timings) {
  // The timings are copied into the object, while the pool stays shared with every other holder.
  return std::make_shared<PoolAgentSessions>(std::move(pool), timings);
}

}  // namespace veltrane::host
