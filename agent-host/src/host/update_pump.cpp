#include "agent-host/src/host/update_pump.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent-host/src/agent/pool.hpp"
#include "agent-host/src/agent/sessions.hpp"
#include "agent-host/src/agent/sessions_routing.hpp"
#include "agent-host/src/host/held_chats.hpp"
#include "agent-host/src/host/state.hpp"
#include "agent-host/src/turn/agent_messages.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

namespace {

// How the turn code finds the chat of a session: the turn of the held chat whose agent session
// has that key.
AgentMessageRouting host_message_routing(const std::shared_ptr<HostState>& state) {
  AgentMessageRouting routing;
  routing.agents = state->sessions;
  routing.find_turn = [weak = std::weak_ptr<HostState>(state)](std::string id) -> asio::awaitable<std::shared_ptr<TurnState>> {
    auto held_state = weak.lock();
    if (!held_state) co_return nullptr;
    auto held = co_await find_held_chat_by_session(held_state, std::move(id));
    co_return held ? held->turn : nullptr;
  };
  return routing;
}

// Records a "current_mode_update" of a top-level session in the pool's copy of its modes.
asio::awaitable<void> note_current_mode(AgentPool& pool, const Json& params) {
  const Json& update = base::json_member(params, "update");
  const Json& kind = base::json_member(update, "sessionUpdate");
  if (!kind.is_string() || kind.get_ref<const std::string&>() != "current_mode_update") co_return;
  if (base::find_key(params, "childSessionId") != nullptr) co_return;
  const Json& session_id = base::json_member(params, "sessionId");
  const Json& mode_id = base::json_member(update, "currentModeId");
  if (!session_id.is_string() || !mode_id.is_string()) co_return;
  auto guard = co_await pool.lock.async_lock();
  auto found = pool.state.sessions.find(session_id.get_ref<const std::string&>());
  if (found != pool.state.sessions.end())
    set_current_mode_id(found->second.modes, mode_id.get_ref<const std::string&>());
}

// Takes the adapter numbered `serial` out of the pool; the keys of the sessions that were open on
// it, in table order (none when no adapter carries the number).
asio::awaitable<std::vector<std::string>> remove_ended_adapter(AgentPool& pool, std::uint64_t serial) {
  std::vector<std::string> keys;
  std::optional<AgentAdapter> removed;  // released after the lock: its end kills the process group
  {
    auto guard = co_await pool.lock.async_lock();
    auto& adapters = pool.state.adapters;
    auto found = std::find_if(adapters.begin(), adapters.end(),
                              [serial](const auto& entry) { return entry.second.id == serial; });
    if (found != adapters.end()) {
      removed.emplace(std::move(found->second));
      adapters.erase(found);
      for (const auto& [key, session] : pool.state.sessions) {
        if (session.adapter_generation == serial) keys.push_back(key);
      }
    }
  }
  co_return keys;
}

asio::awaitable<void> handle_event(AgentPool& pool, const std::shared_ptr<HostState>& state,
                                   const AgentMessageRouting& routing, AgentEvent event) {
  if (auto* update = std::get_if<AgentUpdateEvent>(&event)) {
    update->params = dispatch_session_update(pool, std::move(update->params));
    co_await note_current_mode(pool, update->params);
    co_await handle_agent_request(routing, event);
  } else if (auto* permission = std::get_if<AgentPermissionEvent>(&event)) {
    permission->record = dispatch_session_update(pool, std::move(permission->record));
    co_await handle_agent_request(routing, event);
  } else if (auto* question = std::get_if<AgentQuestionEvent>(&event)) {
    question->record = dispatch_session_update(pool, std::move(question->record));
    co_await handle_agent_request(routing, event);
  } else if (auto* closed = std::get_if<AgentClosedEvent>(&event)) {
    std::vector<std::string> keys = co_await remove_ended_adapter(pool, closed->serial);
    std::optional<std::vector<std::string>> affected(std::move(keys));
    co_await expire_held_chat_asks(state, std::move(affected));
  } else if (auto* barrier = std::get_if<AgentBarrierEvent>(&event)) {
    // Kept when nobody waits yet; a sender that stopped waiting just drops it.
    if (barrier->done) barrier->done->notify_one();
  }
}

}  // namespace

asio::awaitable<void> handle_pool_event(AgentPool& pool, const std::shared_ptr<HostState>& state, AgentEvent event) {
  const AgentMessageRouting routing = host_message_routing(state);
  co_await handle_event(pool, state, routing, std::move(event));
}

asio::awaitable<void> run_acp_update_pump(base::async::ChannelReceiver<AgentEvent> events,
                                          std::shared_ptr<AgentPool> pool, std::shared_ptr<HostState> state) {
  const AgentMessageRouting routing = host_message_routing(state);
  for (;;) {
    // Events already queued are taken at once: a wait completes through the executor's queue,
    // and a streaming adapter queues several updates per read.
    std::optional<AgentEvent> event = events.try_receive();
    if (!event) event = co_await events.async_receive();
    if (!event) co_return;
    co_await handle_event(*pool, state, routing, std::move(*event));
  }
}

}  // namespace veltrane::host
