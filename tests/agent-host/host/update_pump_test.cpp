// The ACP update pump over a pool of SDK fake agents: mode changes recorded for top-level sessions
// only, an ended adapter taken out with its sessions kept and their chats' questions expired,
// barriers signalled after everything sent before them, and the end of the channel.
#include "agent-host/src/host/update_pump.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/host/state.hpp"
#include "tests/agent-host/agent/pool_fixture.hpp"
#include "tests/agent-host/relay/chat_fixture.hpp"

namespace veltrane::host {
namespace {

using base::Json;

Json mode_update(std::string session, Json mode) {
  return {{"sessionId", std::move(session)},
          {"update", {{"sessionUpdate", "current_mode_update"}, {"currentModeId", std::move(mode)}}}};
}

// An open question of the agent in a chat.
Json pump_ask_row(std::string cid) {
  return {{"cid", std::move(cid)}, {"role", "assistant"}, {"kind", "ask"}, {"acp", true},
          {"state", {{"request_id", "9"}}}};
}

class UpdatePump : public PoolSessionsTest {
 protected:
  ~UpdatePump() override {
    if (pump_tasks_) await(pump_tasks_->shutdown());
  }

  // A chat held under the agent session `key`, with one open ask.
  std::unique_ptr<test::RelayChatFixture> held_chat(const std::string& key) {
    test::RelayChatSetup setup;
    setup.key = ChatKey{SessionChatKey{"chat-" + key}};
    auto chat = std::make_unique<test::RelayChatFixture>(setup);
    chat->session->state.update([&](SessionState& s) { s.agent_session_key = key; });
    chat->set_thread({pump_ask_row("ask-" + key)});
    return chat;
  }

  // The host state over the pool, holding the given chats, with the pump running on the pool's
  // event channel.
  void start_pump(const std::vector<test::RelayChatFixture*>& chats) {
    pool();
    pump_tasks_ = std::make_shared<base::async::TaskGroup>(io_.get_executor());
    auto context = std::make_shared<HostContext>();
    context->device_id = "dev1";
    state_ = new_host_state(std::move(context), chats.front()->store, chats.front()->turn_backend,
                            chats.front()->window, pool()->events, pump_tasks_);
    state_->sessions = chats.front()->sessions;
    for (auto* chat : chats) state_->held_chats.push_back(chat->held);
    pump_tasks_->spawn(run_acp_update_pump(std::move(*events_rx_), pool(), state_));
    events_rx_.reset();
  }

  // Sends a barrier behind whatever the channel holds and waits until the pump signals it.
  void drain() {
    auto done = std::make_shared<base::async::Notifier>();
    ASSERT_TRUE(pool()->events.send(AgentBarrierEvent{done}));
    await([](std::shared_ptr<base::async::Notifier> done) -> asio::awaitable<void> {
      co_await done->async_wait();
    }(done), 30s);
  }

  Json prompt(const std::string& key) {
    auto runtime = with_state([](AgentPoolState& s) { return find_adapter(s.adapters, kCodex)->runtime; });
    auto answer = await(send_agent_request(runtime, "session/prompt",
                                           Json{{"sessionId", key}, {"prompt", Json::array()}}, std::nullopt));
    return answer ? *answer : Json(answer.error());
  }

  // Two sessions of the fake agent taken to live on two adapters, 101 and 102 (both under the
  // ACP id "s"), the first one's chat held in a turn under way and its thread taken, the pump
  // started: the first adapter's permission request will wait for that thread.
  struct TwoAdapters {
    ScriptedAgent agent;
    std::string first, second;
    std::unique_ptr<test::RelayChatFixture> chat;
    std::optional<ChatThreadGuard> busy;
  };
  TwoAdapters two_adapters_one_chat_busy() {
    TwoAdapters made;
    made.agent = configure("codex", Json::object());
    const Json modes = {{"currentModeId", "x"}, {"availableModes", Json::array()}};
    made.first = open(kCodex, modes);
    made.second = open(kCodex, modes);
    pool()->session_aliases.update([&](auto& aliases) {
      aliases.clear();
      aliases[AdapterSessionId{101, "s"}] = made.first;
      aliases[AdapterSessionId{102, "s"}] = made.second;
    });
    made.chat = held_chat(made.first);
    start_pump({made.chat.get()});
    made.chat->turn->data.update([](TurnData& data) { data.message_cid = "turn-1"; });
    made.busy = await([](auto thread) -> asio::awaitable<std::optional<ChatThreadGuard>> {
      co_return co_await lock_chat_thread(*thread);
    }(made.chat->held->thread));
    return made;
  }

  static Json edit_permission() {
    return {{"requestId", "7"},
            {"sessionId", "s"},
            {"toolCall", {{"toolCallId", "t1"}, {"title", "Edit a.txt"}, {"kind", "edit"}}},
            {"options", Json::array({Json{{"optionId", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}}})}};
  }

  std::shared_ptr<base::async::TaskGroup> pump_tasks_;
  std::shared_ptr<HostState> state_;
};

TEST_F(UpdatePump, ModeUpdatesOfATopLevelSessionAreRecordedInOrder) {
  const Json subagent = {{"sessionId", "sess-1"},
                         {"update", {{"sessionUpdate", "subagent_update"}, {"sessionId", "child-1"}}}};
  const ScriptedAgent codex = configure("codex", Json{{"session/prompt",
                           Json::array({Json{{"updates", {mode_update("sess-1", "a"), mode_update("sess-1", "b"),
                                                          mode_update("sess-1", "c")}}},
                                        Json{{"updates", {subagent, mode_update("child-1", "from-child"),
                                                          mode_update("sess-1", nullptr), mode_update("sess-1", 7)}}}})}});
  const std::string key = open(kCodex, Json{{"currentModeId", "x"}, {"availableModes", Json::array()}});
  ASSERT_EQ(key, "sess-1");
  auto chat = held_chat(key);
  start_pump({chat.get()});

  // A barrier nobody waits on any more is signalled without effect.
  ASSERT_TRUE(pool()->events.send(AgentBarrierEvent{std::make_shared<base::async::Notifier>()}));

  // Three updates, then a barrier: signalled only once all three are handled.
  prompt(key);
  drain();
  EXPECT_EQ(session(key).modes["currentModeId"], "c");

  // A child's mode, a mode that is no text: the pool keeps "c".
  prompt(key);
  drain();
  EXPECT_EQ(session(key).modes["currentModeId"], "c");
  EXPECT_EQ(pool()->child_sessions.get().count(AdapterSessionId{adapter_id(kCodex), "child-1"}), 1u);
}

TEST_F(UpdatePump, AModeUpdateChangesOnlyAnObjectOfAKnownSession) {
  const ScriptedAgent codex = configure("codex", Json::object());
  const std::string with_null = open(kCodex, nullptr);
  auto chat = held_chat("unrelated");
  start_pump({chat.get()});
  ASSERT_TRUE(pool()->events.send(AgentUpdateEvent{mode_update(with_null, "a")}));
  ASSERT_TRUE(pool()->events.send(AgentUpdateEvent{mode_update("no-such-session", "a")}));
  drain();
  EXPECT_TRUE(session(with_null).modes.is_null());
  EXPECT_FALSE(with_state([](AgentPoolState& s) { return s.sessions.contains("no-such-session"); }));
}

TEST_F(UpdatePump, AnAdaptersSessionIdReachesOnlyTheSessionOpenOnThatAdapter) {
  const ScriptedAgent codex = configure("codex", Json::object());
  const Json modes = {{"currentModeId", "x"}, {"availableModes", Json::array()}};
  const std::string first = open(kCodex, modes);
  const std::string second = open(kCodex, modes);
  // Two adapter processes that both call their session "same".
  pool()->session_aliases.update([&](auto& aliases) {
    aliases[AdapterSessionId{101, "same"}] = first;
    aliases[AdapterSessionId{102, "same"}] = second;
  });
  auto chat = held_chat(first);
  start_pump({chat.get()});
  ASSERT_TRUE(pool()->events.send(AgentUpdateEvent{mode_update("same", "from-101"), 101}));
  ASSERT_TRUE(pool()->events.send(AgentUpdateEvent{mode_update("same", "from-102"), 102}));
  ASSERT_TRUE(pool()->events.send(AgentUpdateEvent{mode_update("same", "from-103"), 103}));
  ASSERT_TRUE(pool()->events.send(AgentUpdateEvent{mode_update(first, "by-key"), 103}));
  drain();
  EXPECT_EQ(session(first).modes["currentModeId"], "from-101");
  EXPECT_EQ(session(second).modes["currentModeId"], "from-102");
  // The pool's own events name the session key itself.
  ASSERT_TRUE(pool()->events.send(AgentUpdateEvent{mode_update(second, "from-pool")}));
  drain();
  EXPECT_EQ(session(second).modes["currentModeId"], "from-pool");
  EXPECT_EQ(session(first).modes["currentModeId"], "from-101");
}

TEST_F(UpdatePump, AnAdapterWhoseEventsWaitHoldsUpNoOtherAdapter) {
  // The first adapter's question, in a turn under way, waits for its chat's thread, which is
  // busy; its later update waits behind it. The second adapter's update is handled all the same.
  auto [agent, first, second, chat, busy] = two_adapters_one_chat_busy();
  const Json permission = edit_permission();
  ASSERT_TRUE(pool()->events.send(AgentPermissionEvent{permission, 101}));
  ASSERT_TRUE(pool()->events.send(AgentUpdateEvent{mode_update("s", "after-the-question"), 101}));
  ASSERT_TRUE(pool()->events.send(AgentUpdateEvent{mode_update("s", "from-102"), 102}));
  EXPECT_TRUE(eventually([&] { return session(second).modes["currentModeId"] == "from-102"; }, 30s));
  EXPECT_EQ(session(first).modes["currentModeId"], "x");
  // A turn of the second adapter's session ends without waiting for the first adapter's lane.
  auto done = std::make_shared<base::async::Notifier>();
  ASSERT_TRUE(pool()->events.send(AgentBarrierEvent{done, second}));
  await([](std::shared_ptr<base::async::Notifier> done) -> asio::awaitable<void> { co_await done->async_wait(); }(done),
        30s);
  EXPECT_EQ(session(first).modes["currentModeId"], "x");

  // Once the thread is free the first adapter's events follow, in their order.
  busy.reset();
  drain();
  EXPECT_EQ(session(first).modes["currentModeId"], "after-the-question");
  const auto rows = chat->rows();
  EXPECT_TRUE(std::ranges::any_of(rows, [](const Json& row) { return base::text_at(row, "kind") == "approval"; }))
      << Json(rows).dump();
}

// An adapter whose lane is held waits for room in it: its events queue only up to the lane's
// byte bound before its reader would read on, while another adapter's events are handled.
TEST_F(UpdatePump, AHeldLaneMakesItsAdapterWaitForRoomAndNoOther) {
  pool()->lane_rooms->lane_bytes = 8000;
  auto [agent, first, second, chat, busy] = two_adapters_one_chat_busy();
  const Json permission = edit_permission();

  // Its lane has room until what waits there weighs the bound.
  auto has_room = [&](std::uint64_t adapter, std::chrono::milliseconds within) {
    auto waited = std::make_shared<std::atomic<bool>>(false);
    pump_tasks_->spawn([](std::shared_ptr<LaneRooms> rooms, std::uint64_t adapter,
                          std::shared_ptr<std::atomic<bool>> waited) -> asio::awaitable<void> {
      co_await rooms->wait(adapter);
      *waited = true;
    }(pool()->lane_rooms, adapter, waited));
    return eventually([&] { return waited->load(); }, within);
  };
  ASSERT_TRUE(pool()->events.send(AgentPermissionEvent{permission, 101, 500}));
  ASSERT_TRUE(pool()->events.send(AgentUpdateEvent{mode_update("s", "queued"), 101, 3000}));
  EXPECT_TRUE(has_room(101, 30s));
  ASSERT_TRUE(pool()->events.send(AgentUpdateEvent{mode_update("s", "over-the-bound"), 101, 6000}));
  ASSERT_TRUE(pool()->events.send(AgentUpdateEvent{mode_update("s", "from-102"), 102, 6000}));
  EXPECT_TRUE(eventually([&] { return session(second).modes["currentModeId"] == "from-102"; }, 30s));
  // The full lane: its adapter's reader waits; the other adapter's lane has room.
  EXPECT_FALSE(has_room(101, 300ms));
  EXPECT_TRUE(has_room(102, 30s));
  EXPECT_EQ(session(first).modes["currentModeId"], "x");

  busy.reset();
  drain();
  EXPECT_TRUE(has_room(101, 30s));
  EXPECT_EQ(session(first).modes["currentModeId"], "over-the-bound");
}

TEST_F(UpdatePump, AnEndedAdapterLeavesThePoolAndItsSessionsChatsQuestionsExpire) {
  const ScriptedAgent codex = configure("codex", Json{{"session/prompt", Json{{"exit", 0}}}});
  const std::string first = open(kCodex);
  const std::string second = open(kCodex);
  const std::uint64_t id = adapter_id(kCodex);
  ASSERT_NE(id, 0u);
  auto chat_a = held_chat(first);
  auto chat_b = held_chat(second);
  auto other = held_chat("another-adapters-session");
  start_pump({chat_a.get(), chat_b.get(), other.get()});

  prompt(first);  // the adapter exits instead of answering
  ASSERT_TRUE(eventually([&] { return adapter_id(kCodex) == 0; }, 30s));
  drain();
  EXPECT_TRUE(with_state([&](AgentPoolState& s) { return s.sessions.contains(first) && s.sessions.contains(second); }));
  EXPECT_EQ(chat_a->rows().at(0)["decided"], "expired");
  EXPECT_EQ(chat_b->rows().at(0)["decided"], "expired");
  EXPECT_FALSE(other->rows().at(0).contains("decided"));

  // The same end again changes nothing.
  ASSERT_TRUE(pool()->events.send(AgentClosedEvent{id, "agent stream closed"}));
  drain();
  EXPECT_EQ(with_state([](AgentPoolState& s) { return s.sessions.size(); }), 2u);
  EXPECT_FALSE(other->rows().at(0).contains("decided"));
}

TEST_F(UpdatePump, ThePumpEndsOnceEverySenderIsGoneAfterWhatWasSent) {
  const ScriptedAgent codex = configure("codex", Json::object());
  auto chat = held_chat("k");
  auto context = std::make_shared<HostContext>();
  auto tasks = std::make_shared<base::async::TaskGroup>(io_.get_executor());
  auto state = new_host_state(context, chat->store, chat->turn_backend, chat->window, std::nullopt, tasks);
  auto [sender, receiver] = base::async::make_channel<AgentEvent>();
  auto done = std::make_shared<base::async::Notifier>();
  sender.send(AgentBarrierEvent{done});
  { auto gone = std::move(sender); }
  await(run_acp_update_pump(std::move(receiver), pool(), state), 30s);
  EXPECT_TRUE(done->has_pending());
  await(tasks->shutdown());
}

}  // namespace
}  // namespace veltrane::host
