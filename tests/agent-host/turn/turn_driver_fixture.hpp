// The fixture of the whole-turn tests: a held chat's thread, session and turn over the real agent
// pool with SDK fake agents as adapters, and the host's update pump as far as turns need it (the
// pool's session dispatch, then the thread's handler, barriers signalled in channel order). The
// helpers that build agent messages are members, so that the test files sharing a compiled unit
// keep their own free functions.
#pragma once

#include <future>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "agent-host/src/agent/sessions_routing.hpp"
#include "agent-host/src/chat/record_hooks.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/session/agent_sessions.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/agent_messages.hpp"
#include "agent-host/src/turn/turn_driver.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "tests/agent-host/agent/pool_fixture.hpp"
#include "tests/agent-host/chat/testing.hpp"
#include "tests/agent-host/turn/turn_testing.hpp"
#include "tests/support/fake_turn_backend.hpp"

namespace veltrane::host {

class TurnDriverTest : public PoolSessionsTest {
 protected:
  using Json = base::Json;

  ~TurnDriverTest() override {
    if (tasks_) await(tasks_->shutdown());
  }

  static Json chunk(std::string_view session, std::string_view text) {
    return {{"sessionId", session},
            {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
  }

  static Json permission_request(std::string_view session, std::string_view kind) {
    return {{"method", "session/request_permission"},
            {"params",
             {{"sessionId", session},
              {"toolCall", {{"toolCallId", "t1"}, {"title", "Edit a.txt"}, {"kind", kind}}},
              {"options", Json::array({Json{{"optionId", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                       Json{{"optionId", "no"}, {"name", "Reject"}, {"kind", "reject_once"}}})}}}};
  }

  // The update that tells the program's own tool server failed to start in the agent.
  static Json own_server_failed(std::string_view session) {
    return {{"sessionId", session},
            {"update",
             {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "mcp_startup.veltrane-session.1"}, {"status", "failed"}}}};
  }

  static Json prompt_reply(Json steps, Json result = {{"stopReason", "end_turn"}}) {
    return {{"steps", std::move(steps)}, {"result", std::move(result)}};
  }

  // The prompt texts the agent received, in order.
  static std::vector<std::string> prompt_texts(const ScriptedAgent& agent) {
    std::vector<std::string> texts;
    for (const Json& params : received(agent, "session/prompt")) texts.push_back(params["prompt"][0]["text"]);
    return texts;
  }

  // Where the thread stores its rows and where the turn's workspace calls go: recording fakes
  // unless a fixture says otherwise.
  virtual std::shared_ptr<ChatStore> chat_store() { return store_; }
  virtual std::shared_ptr<TurnBackend> turn_backend() { return backend_; }

  // The thread holding a new Codex session of `agent`, with the turn, and the update pump started.
  void hold(const ScriptedAgent& agent, bool card = false, Json modes = nullptr) {
    (void)agent;
    const bool agent_modes = !modes.is_null();
    key_ = open(kCodex, std::move(modes), agent_modes);
    agents_ = pool_agent_sessions(pool());
    std::optional<std::pair<std::string, std::string>> card_and_board;
    if (card) card_and_board.emplace(card_id_, "board1");
    session_ = new_thread_session(agents_, setup_, card_and_board);
    set_session_agent(*session_, "Ada", "codex", "agent1");
    session_->state.update([&](SessionState& s) { s.agent_session_key = key_; });
    window_ = std::make_shared<ChatWriteWindow>(base::system_clock());
    thread_ = new_chat_thread("dev1", chat_store(), card_record_hooks(card_id_), window_);
    tasks_ = std::make_shared<base::async::TaskGroup>(io_.get_executor());
    TurnStateParts parts;
    parts.language = language_;
    parts.device_name = "desk";
    parts.chat_thread = thread_;
    parts.session = session_;
    parts.backend = turn_backend();
    parts.tasks = tasks_;
    parts.timings = quick_timings();
    turn_ = new_turn_state(std::move(parts));
    set_turn_handle(*turn_, pool()->events);

    AgentMessageRouting routing;
    routing.agents = agents_;
    routing.find_turn = [turn = turn_](std::string id) -> asio::awaitable<std::shared_ptr<TurnState>> {
      co_return get_agent_session_key(*turn->session) == id ? turn : nullptr;
    };
    tasks_->spawn(pump(pool(), std::move(*events_rx_), std::move(routing), pump_delay_));
    events_rx_.reset();
  }

  // The shared short periods, with room for a loaded machine in the bounds.
  static TurnTimings quick_timings() {
    TurnTimings t = test::quick_turn_timings();
    t.cancel_bound = 500ms;
    t.drain_bound = 2s;
    t.timeout_minute = 400ms;
    return t;
  }

  // `delay`: how long the pump takes over each update before handing it on (a pump behind a flood).
  static asio::awaitable<void> pump(std::shared_ptr<AgentPool> pool, base::async::ChannelReceiver<AgentEvent> events,
                                    AgentMessageRouting routing, std::chrono::milliseconds delay) {
    for (;;) {
      auto event = co_await events.async_receive(asio::use_awaitable);
      if (!event) co_return;
      if (auto* barrier = std::get_if<AgentBarrierEvent>(&*event)) {
        barrier->done->notify_one();
        continue;
      }
      if (auto* update = std::get_if<AgentUpdateEvent>(&*event)) {
        if (delay.count() > 0) {
          asio::steady_timer slow(co_await asio::this_coro::executor, delay);
          co_await slow.async_wait(asio::use_awaitable);
        }
        update->params = dispatch_session_update(*pool, update->serial, std::move(update->params));
      }
      co_await handle_agent_request(routing, *event);
    }
  }

  bool turn(std::string text) { return await(start_turn_task(std::move(text), turn_)); }

  std::future<bool> start_turn(std::string text) {
    pool();
    return asio::co_spawn(io_, start_turn_task(std::move(text), turn_), asio::use_future);
  }

  std::vector<Json> messages() {
    return await([](std::shared_ptr<ChatThread> thread) -> asio::awaitable<std::vector<Json>> {
      auto guard = co_await lock_chat_thread(*thread);
      co_return guard->messages;
    }(thread_));
  }

  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& m : messages())
      if (m.value("role", "") == "notice") out.push_back(m.value("content", ""));
    return out;
  }

  std::vector<Json> of_kind(std::string_view kind) {
    std::vector<Json> out;
    for (const auto& m : messages())
      if (m.value("kind", "") == kind) out.push_back(m);
    return out;
  }

  bool running() { return snapshot_session(*session_).turn_running; }

  void edit(const std::function<void(std::vector<Json>&)>& fn) {
    await([](std::shared_ptr<ChatThread> thread, std::function<void(std::vector<Json>&)> fn) -> asio::awaitable<void> {
      auto guard = co_await lock_chat_thread(*thread);
      fn(guard->messages);
    }(thread_, fn));
  }

  std::chrono::milliseconds pump_delay_{0};  // set before hold()
  std::string language_ = "en";
  std::string card_id_ = "card1";
  std::shared_ptr<AgentSetup> setup_;  // the session's agent setup; none unless a test sets one
  std::string key_;
  std::shared_ptr<AgentSessions> agents_;
  std::shared_ptr<ThreadSession> session_;
  std::shared_ptr<test::FakeChatStore> store_ = std::make_shared<test::FakeChatStore>();
  std::shared_ptr<ChatWriteWindow> window_;
  std::shared_ptr<ChatThread> thread_;
  std::shared_ptr<test::FakeTurnBackend> backend_ = std::make_shared<test::FakeTurnBackend>();
  std::shared_ptr<base::async::TaskGroup> tasks_;
  std::shared_ptr<TurnState> turn_;
};

}  // namespace veltrane::host
