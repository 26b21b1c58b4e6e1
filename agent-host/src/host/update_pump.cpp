#include "agent-host/src/host/update_pump.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent-host/src/agent/adapter_watch.hpp"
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
  std::optional<AgentAdapter> removed;  // ended after the lock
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
  if (removed) {
    // Its process group is ended and reaped beside the lane, so that a failure of its own gets its
    // last stderr lines logged. A closed group refuses the task: dropping the adapter still ends it.
    pool.tasks->spawn(end_adapter_process(std::move(removed->child), removed->last_stderr));
  }
  // Its session ids name nothing any more (a later process of the adapter may use them again).
  pool.session_aliases.update(
      [serial](auto& aliases) { std::erase_if(aliases, [serial](const auto& entry) { return entry.first.adapter == serial; }); });
  pool.child_sessions.update(
      [serial](auto& children) { std::erase_if(children, [serial](const auto& entry) { return entry.first.adapter == serial; }); });
  co_return keys;
}

asio::awaitable<void> handle_event(AgentPool& pool, const std::shared_ptr<HostState>& state,
                                   const AgentMessageRouting& routing, AgentEvent event) {
  if (auto* update = std::get_if<AgentUpdateEvent>(&event)) {
    update->params = dispatch_session_update(pool, update->serial, std::move(update->params));
    co_await note_current_mode(pool, update->params);
    co_await handle_agent_request(routing, event);
  } else if (auto* permission = std::get_if<AgentPermissionEvent>(&event)) {
    permission->record = dispatch_session_update(pool, permission->serial, std::move(permission->record));
    co_await handle_agent_request(routing, event);
  } else if (auto* question = std::get_if<AgentQuestionEvent>(&event)) {
    question->record = dispatch_session_update(pool, question->serial, std::move(question->record));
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

namespace {

// A barrier handed to every lane: signalled once the last of them has taken it.
struct LaneBarrier {
  std::shared_ptr<base::async::Notifier> done;
  std::atomic<std::size_t> left{0};
  void arrive() {
    if (left.fetch_sub(1) == 1 && done) done->notify_one();
  }
};

// One lane's share of a barrier. It arrives when it goes: taken by the lane, or dropped with a
// lane that has ended, so that a barrier never waits for a lane that is gone.
struct BarrierShare {
  explicit BarrierShare(std::shared_ptr<LaneBarrier> of) : barrier(std::move(of)) {}
  BarrierShare(const BarrierShare&) = delete;
  BarrierShare& operator=(const BarrierShare&) = delete;
  ~BarrierShare() { barrier->arrive(); }
  std::shared_ptr<LaneBarrier> barrier;
};

// What a lane takes: an event, or its share of a barrier.
struct LaneItem {
  AgentEvent event;
  std::unique_ptr<BarrierShare> share;
};

// The adapter an event came from; 0 for the pool's own events.
std::uint64_t event_serial(const AgentEvent& event) {
  return std::visit(
      [](const auto& item) -> std::uint64_t {
        if constexpr (requires { item.serial; }) {
          return item.serial;
        } else {
          return 0;
        }
      },
      event);
}

// The adapter on which the session of `key` is open; none for an empty key or a session open
// nowhere.
std::optional<std::uint64_t> adapter_of_session(AgentPool& pool, const std::string& key) {
  if (key.empty()) return std::nullopt;
  return pool.session_aliases.read([&](const auto& aliases) -> std::optional<std::uint64_t> {
    for (const auto& [id, session_key] : aliases) {
      if (session_key == key) return id.adapter;
    }
    return std::nullopt;
  });
}

// What an event weighs in its lane: the bytes of the line it came in (one at least).
std::size_t event_bytes(const AgentEvent& event) {
  return std::visit(
      [](const auto& item) -> std::size_t {
        if constexpr (requires { item.bytes; }) {
          return std::max<std::size_t>(item.bytes, 1);
        } else {
          return 1;
        }
      },
      event);
}

using LaneSender = base::async::ChannelSender<LaneItem>;

// One adapter's lane: its events, handled one after the other in the order sent. `alive` goes
// with the lane, so that the pump can wait for every lane to end.
asio::awaitable<void> run_lane(base::async::ChannelReceiver<LaneItem> items, std::shared_ptr<AgentPool> pool,
                               std::shared_ptr<HostState> state, base::async::ChannelSender<bool> alive) {
  const AgentMessageRouting routing = host_message_routing(state);
  for (;;) {
    std::optional<LaneItem> item = items.try_receive();
    if (!item) item = co_await items.async_receive();
    if (!item) co_return;
    if (item->share) continue;  // arrives as it goes
    const bool ended = std::holds_alternative<AgentClosedEvent>(item->event);
    co_await handle_event(*pool, state, routing, std::move(item->event));
    // An ended adapter sends nothing more: its lane goes.
    if (ended) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_acp_update_pump(base::async::ChannelReceiver<AgentEvent> events,
                                          std::shared_ptr<AgentPool> pool, std::shared_ptr<HostState> state) {
  // One lane per adapter: a slow or flooding adapter holds up its own chats only, while each
  // adapter's events keep their order.
  // An adapter's lane is bounded by the bytes of what waits in it: its reader waits for room
  // (pool.lane_rooms) before it reads on, so a lane that falls behind holds its adapter's output
  // in the adapter's pipe, not in memory. Sending here never waits: no adapter holds up another.
  std::map<std::uint64_t, std::shared_ptr<LaneSender>> lanes;
  const std::shared_ptr<LaneRooms> rooms = pool->lane_rooms;
  auto [alive, lanes_ended] = base::async::make_channel<bool>();
  std::optional<base::async::ChannelSender<bool>> lanes_alive(std::move(alive));
  const AgentMessageRouting routing = host_message_routing(state);
  for (;;) {
    // Events already queued are taken at once: a wait completes through the executor's queue,
    // and a streaming adapter queues several updates per read.
    std::optional<AgentEvent> event = events.try_receive();
    if (!event) event = co_await events.async_receive();
    if (!event) break;
    // Lanes of ended adapters go from the table.
    std::erase_if(lanes, [&](const auto& entry) {
      if (!entry.second->is_closed()) return false;
      rooms->remove(entry.first);
      return true;
    });
    if (auto* barrier = std::get_if<AgentBarrierEvent>(&*event)) {
      // Everything sent before it is handled first: in the lane of the turn's adapter and in the
      // pool's own, or in every lane when the session is open on no adapter.
      std::vector<LaneSender*> waited;
      const std::optional<std::uint64_t> adapter = adapter_of_session(*pool, barrier->session_key);
      for (auto& [serial, lane] : lanes) {
        if (!adapter || serial == *adapter || serial == 0) waited.push_back(lane.get());
      }
      auto shared = std::make_shared<LaneBarrier>();
      shared->done = barrier->done;
      shared->left = waited.size() + 1;
      for (auto* lane : waited) lane->send(LaneItem{AgentBarrierEvent{}, std::make_unique<BarrierShare>(shared)}, 0);
      shared->arrive();
      continue;
    }
    const std::uint64_t serial = event_serial(*event);
    auto lane = lanes.find(serial);
    if (lane == lanes.end()) {
      auto [sender, receiver] = base::async::make_bounded_channel<LaneItem>(rooms->lane_bytes);
      if (!pool->tasks->spawn_on_executor(run_lane(std::move(receiver), pool, state, *lanes_alive))) {
        // The host is stopping: no task is started any more, the event is handled here.
        co_await handle_event(*pool, state, routing, std::move(*event));
        continue;
      }
      auto shared = std::make_shared<LaneSender>(std::move(sender));
      // The pool's own events have no reader to hold back.
      if (serial != 0) {
        rooms->set(serial, [weak = std::weak_ptr<LaneSender>(shared)]() -> asio::awaitable<void> {
          if (auto lane = weak.lock()) co_await lane->wait_for_room();
        });
      }
      lane = lanes.emplace(serial, std::move(shared)).first;
    }
    const std::size_t weight = event_bytes(*event);
    lane->second->send(LaneItem{std::move(*event), nullptr}, weight);
  }
  for (const auto& [serial, lane] : lanes) rooms->remove(serial);
  lanes.clear();
  lanes_alive.reset();
  while (co_await lanes_ended.async_receive()) {
  }
}

}  // namespace veltrane::host
