// The ACP update pump over a pool of SDK fake agents: mode changes recorded for top-level sessions
// only, an ended adapter taken out with its sessions kept and their chats' questions expired,
// barriers signalled after everything sent before them, and the end of the channel.
#include "agent-host/src/host/update_pump.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/agent/prompt.hpp"
#include "agent-host/src/host/state.hpp"
#include "agent-host/src/session/agent_sessions.hpp"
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
  // event channel. The host's agent sessions are the chats' recording ones, or the pool's own
  // with `pool_sessions`.
  void start_pump(const std::vector<test::RelayChatFixture*>& chats, bool pool_sessions = false) {
    pool();
    pump_tasks_ = std::make_shared<base::async::TaskGroup>(io_.get_executor());
    auto context = std::make_shared<HostContext>();
    context->device_id = "dev1";
    state_ = new_host_state(std::move(context), chats.front()->store, chats.front()->turn_backend,
                            chats.front()->window, pool()->events, pump_tasks_);
    state_->sessions = pool_sessions ? pool_agent_sessions(pool()) : chats.front()->sessions;
    for (auto* chat : chats) state_->held_chats.push_back(chat->held);
    pump_tasks_->spawn(run_acp_update_pump(std::move(*events_rx_), pool(), state_));
    events_rx_.reset();
  }

  Json prompt(const std::string& key) {
    auto runtime = with_state([](AgentPoolState& s) { return find_adapter(s.adapters, kCodex)->runtime; });
    auto answer = await(send_agent_request(runtime, "session/prompt",
                                           Json{{"sessionId", key}, {"prompt", Json::array()}}, std::nullopt));
    return answer ? *answer : Json(answer.error());
  }

  // The chat's turn under way, its thread busy until the guard goes: what its adapter sends
  // waits in that adapter's lane.
  std::optional<ChatThreadGuard> busy_turn(test::RelayChatFixture& chat) {
    chat.turn->data.update([](TurnData& data) { data.message_cid = "turn-1"; });
    return await([](auto thread) -> asio::awaitable<std::optional<ChatThreadGuard>> {
      co_return co_await lock_chat_thread(*thread);
    }(chat.held->thread));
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
    made.busy = busy_turn(*made.chat);
    return made;
  }

  std::shared_ptr<base::async::TaskGroup> pump_tasks_;
  std::shared_ptr<HostState> state_;
};

Json edit_permission(std::string request_id, std::string session) {
  return {{"requestId", std::move(request_id)},
          {"sessionId", std::move(session)},
          {"toolCall", {{"toolCallId", "t1"}, {"title", "Edit a.txt"}, {"kind", "edit"}}},
          {"options", Json::array({Json{{"optionId", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}}})}};
}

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
  const Json permission = edit_permission("7", "s");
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

Json chunk_update(const std::string& session, std::string text) {
  return {{"sessionId", session},
          {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", std::move(text)}}}}}};
}

// An adapter whose lane is held waits for room in it before it reads on: a turn's answer behind
// more updates than the lane holds stays in the adapter's pipe while the chat's thread is taken,
// and another adapter's events are handled meanwhile. Once the thread is free, all follow in order.
TEST_F(UpdatePump, AHeldLaneMakesItsAdapterWaitForRoomAndNoOther) {
  pool()->lane_rooms->lane_bytes = 8000;
  Json updates = Json::array();
  // Far more than the lane holds: the reader, reading ahead a buffer at a time before the pump
  // has moved what it sent into the lane, still runs out of room long before the answer.
  for (int i = 0; i < 400; ++i) updates.push_back(chunk_update("sess-1", std::string(1000, static_cast<char>('a' + i % 26))));
  updates.push_back(mode_update("sess-1", "after-the-stream"));
  const ScriptedAgent codex =
      configure("codex", Json{{"session/prompt", {{"updates", updates}, {"result", {{"stopReason", "end_turn"}}}}}});
  const Json modes = {{"currentModeId", "x"}, {"availableModes", Json::array()}};
  const std::string first = open(kCodex, modes);
  const std::string second = open(kCodex, modes);
  ASSERT_EQ(first, "sess-1");
  pool()->session_aliases.update([&](auto& aliases) { aliases[AdapterSessionId{102, "s"}] = second; });
  auto chat = held_chat(first);
  start_pump({chat.get()});
  // The adapter's lane is made by its first event; until then its reader has nothing to wait for.
  ASSERT_TRUE(pool()->events.send(AgentUpdateEvent{mode_update(first, "x"), adapter_id(kCodex), 1}));
  drain();
  auto busy = busy_turn(*chat);

  const auto runtime = with_state([](AgentPoolState& s) { return find_adapter(s.adapters, kCodex)->runtime; });
  auto prompted = asio::co_spawn(
      io_, send_agent_request(runtime, "session/prompt", Json{{"sessionId", first}, {"prompt", Json::array()}}, std::nullopt),
      asio::use_future);
  ASSERT_TRUE(eventually([&] { return received(codex, "session/prompt").size() == 1; }, 30s));
  ASSERT_TRUE(pool()->events.send(AgentUpdateEvent{mode_update("s", "from-102"), 102, 6000}));
  EXPECT_TRUE(eventually([&] { return session(second).modes["currentModeId"] == "from-102"; }, 30s));
  // The answer waits behind the updates its lane has no room for.
  EXPECT_NE(prompted.wait_for(500ms), std::future_status::ready);
  EXPECT_EQ(session(first).modes["currentModeId"], "x");

  busy.reset();
  ASSERT_EQ(prompted.wait_for(30s), std::future_status::ready);
  const auto answer = prompted.get();
  EXPECT_TRUE(answer) << answer.error();
  drain();
  EXPECT_EQ(session(first).modes["currentModeId"], "after-the-stream");
}

// A parked session is reopened while another chat of the same adapter streams: at the load the
// adapter reports that chat's mode, then streams more of its text than a bounded lane holds, and
// only then answers the load. Both chats go on, with the lane bounded or not.
struct ReopenCase {
  const char* name;
  std::size_t lane_bytes;
};

class ReopenDuringStream : public UpdatePump, public ::testing::WithParamInterface<ReopenCase> {};

TEST_P(ReopenDuringStream, BothChatsAreAnswered) {
  options_.timings.session_open = 20s;
  pool()->lane_rooms->lane_bytes = GetParam().lane_bytes;
  Json updates = Json::array({mode_update("sess-2", "streaming")});
  for (int i = 0; i < 96; ++i) updates.push_back(chunk_update("sess-2", std::string(8000, static_cast<char>('a' + i % 26))));
  const ScriptedAgent codex = configure("codex", Json{{"session/load", {{"updates", updates}}}});
  const Json modes = {{"currentModeId", "x"}, {"availableModes", Json::array()}};
  const std::string first = open(kCodex, modes);
  const std::string second = open(kCodex, modes);
  park(first);
  auto chat = held_chat(second);
  start_pump({chat.get()}, /*pool_sessions=*/true);

  auto reopened = asio::co_spawn(io_, ensure_session(pool(), first), asio::use_future);
  ASSERT_TRUE(eventually([&] { return received(codex, "session/load").size() == 1; }, 30s));
  auto answered = asio::co_spawn(io_, prompt_session(pool(), std::nullopt, second, "go on"), asio::use_future);

  ASSERT_EQ(reopened.wait_for(60s), std::future_status::ready);
  const auto live = reopened.get();
  ASSERT_TRUE(live) << live.error();
  // Loaded, not opened anew after the load's time-out.
  EXPECT_EQ(live->second, "sess-1");
  EXPECT_EQ(received(codex, "session/new").size(), 2u);
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
  const auto answer = answered.get();
  EXPECT_TRUE(answer) << answer.error();
  drain();
  EXPECT_EQ(session(second).modes["currentModeId"], "streaming");
}

INSTANTIATE_TEST_SUITE_P(LaneBound, ReopenDuringStream,
                         ::testing::Values(ReopenCase{"Bounded", std::size_t{64} << 10},
                                           ReopenCase{"Unbounded", std::size_t{1} << 40}),
                         [](const auto& info) { return std::string(info.param.name); });

// A permission request of a session no chat holds is released in its adapter's lane. Here the
// adapter writes it, then far more than its lane and its pipe hold, and reads again only after
// that (as an adapter that writes synchronously does), while a long frame of ours waits for it to
// read. The release does not wait behind that frame: the lane moves on, the adapter's output is
// read to its end, and the adapter then reads both and answers the turn.
TEST_F(UpdatePump, ARequestReleasedInItsLaneNeverWaitsForItsAdapterToRead) {
  pool()->lane_rooms->lane_bytes = std::size_t{64} << 10;
  const Json initialized = {{"protocolVersion", 1}, {"agentCapabilities", Json::object()}, {"authMethods", Json::array()}};
  const Json chunk = {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", chunk_update("sess-1", std::string(100, 'x'))}};
  const Json request = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "session/request_permission"}, {"params", edit_permission("7", "sess-1")}};
  const ScriptedAgent agent = test::make_raw_agent(Json::array(
      {Json{{"serve", {{"initialize", initialized}, {"session/new", {{"sessionId", "sess-1"}}}}}, {"until", "session/prompt"}},
       Json{{"sleep_ms", 500}},
       Json{{"write_line", request}},
       Json{{"write_many", chunk.dump() + "\n"}, {"times", 20'000}},
       Json{{"read", 2}},
       Json{{"answer_held", {{"stopReason", "end_turn"}}}}}));
  link_system_program("python3");
  configure_path("codex", test::write_command_launcher(agent, agent.dir / "codex-adapter"));
  const std::string key = open(kCodex);
  ASSERT_EQ(key, "sess-1");
  auto chat = held_chat("unrelated");
  start_pump({chat.get()}, /*pool_sessions=*/true);

  const auto runtime = with_state([](AgentPoolState& s) { return find_adapter(s.adapters, kCodex)->runtime; });
  auto prompted = asio::co_spawn(
      io_, send_agent_request(runtime, "session/prompt", Json{{"sessionId", key}, {"prompt", Json::array()}}, std::nullopt),
      asio::use_future);
  auto read_lines = [&] { return test::raw_agent_received_lines(agent); };
  std::size_t read_before = 0;
  ASSERT_TRUE(eventually([&] {
    const auto lines = read_lines();
    read_before = lines.size();
    return !lines.empty() && lines.back().find(R"("method":"session/prompt")") != std::string::npos;
  }, 30s));
  auto long_frame = asio::co_spawn(
      io_, send_agent_notification(runtime, "session/cancel", Json{{"sessionId", key}, {"pad", std::string(1 << 20, 'p')}}),
      asio::use_future);

  ASSERT_EQ(prompted.wait_for(60s), std::future_status::ready);
  const auto answer = prompted.get();
  EXPECT_TRUE(answer) << answer.error();
  ASSERT_EQ(long_frame.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(long_frame.get());
  const auto lines = read_lines();
  ASSERT_EQ(lines.size(), read_before + 2);
  const std::string released = R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"cancelled"}}})";
  EXPECT_NE(std::ranges::find(lines, released), lines.end());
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
  auto sessionless = held_chat("");  // its question can be of no adapter running now
  start_pump({chat_a.get(), chat_b.get(), other.get(), sessionless.get()});

  prompt(first);  // the adapter exits instead of answering
  ASSERT_TRUE(eventually([&] { return adapter_id(kCodex) == 0; }, 30s));
  drain();
  EXPECT_TRUE(with_state([&](AgentPoolState& s) { return s.sessions.contains(first) && s.sessions.contains(second); }));
  EXPECT_EQ(chat_a->rows().at(0)["decided"], "expired");
  EXPECT_EQ(chat_b->rows().at(0)["decided"], "expired");
  EXPECT_FALSE(other->rows().at(0).contains("decided"));
  EXPECT_FALSE(sessionless->rows().at(0).contains("decided"));

  // The same end again changes nothing.
  ASSERT_TRUE(pool()->events.send(AgentClosedEvent{id, "agent stream closed"}));
  drain();
  EXPECT_EQ(with_state([](AgentPoolState& s) { return s.sessions.size(); }), 2u);
  EXPECT_FALSE(other->rows().at(0).contains("decided"));
}

// An adapter asks with the id of another adapter's open question, for a session it never opened,
// and ends: it is answered on its own adapter only, and the other chat's question stays open for
// its user to allow.
TEST_F(UpdatePump, AnotherAdaptersRequestOfTheSameIdLeavesAChatsQuestionOpen) {
  const ScriptedAgent codex = configure(
      "codex", Json{{"session/prompt", {{"requests", Json::array({Json{{"method", "session/request_permission"},
                                                                      {"params", edit_permission("", "sess-1")}}})},
                                        {"result", {{"stopReason", "end_turn"}}}}}});
  const std::string key = open(kCodex);
  const auto runtime = with_state([](AgentPoolState& s) { return find_adapter(s.adapters, kCodex)->runtime; });
  auto chat = held_chat(key);
  chat->turn->data.update([](TurnData& data) { data.message_cid = "turn-1"; });
  start_pump({chat.get()}, /*pool_sessions=*/true);

  auto prompted = asio::co_spawn(io_, send_agent_request(runtime, "session/prompt",
                                                         Json{{"sessionId", key}, {"prompt", Json::array()}}, std::nullopt),
                                 asio::use_future);
  auto approvals = [&] {
    return std::ranges::count_if(chat->rows(), [](const Json& row) { return base::text_at(row, "kind") == "approval"; });
  };
  ASSERT_TRUE(eventually([&] { return approvals() == 1; }, 30s)) << Json(chat->rows()).dump();
  const std::vector<std::string> open_ids = pending_permission_ids(*runtime);
  ASSERT_EQ(open_ids.size(), 1u);

  // The other adapter (gone by the time its request is handled) and its end.
  const std::uint64_t other = runtime->serial + 100;
  ASSERT_TRUE(pool()->events.send(AgentPermissionEvent{edit_permission(open_ids[0], "never-opened"), other}));
  ASSERT_TRUE(pool()->events.send(AgentClosedEvent{other, "agent stream closed"}));
  drain();
  EXPECT_EQ(pending_permission_ids(*runtime), open_ids);
  EXPECT_TRUE(test::answers_received(codex).empty());
  for (const Json& row : chat->rows()) EXPECT_FALSE(base::truthy(base::find_key(row, "decided"))) << row.dump();

  // Its user allows it.
  ASSERT_TRUE(await(pool_agent_sessions(pool())->answer_permission(key, open_ids[0], "yes")));
  ASSERT_EQ(prompted.wait_for(30s), std::future_status::ready);
  const auto answers = test::answers_received(codex);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"], Json::parse(R"({"outcome":{"outcome":"selected","optionId":"yes"}})"));
}

// A failed start keeps its adapter number: the end of its process, however late it comes (a child
// of it may hold its output open), names that start and never the adapter started next.
TEST_F(UpdatePump, AFailedStartsLateEndLeavesTheNextStartsAdapter) {
  const ScriptedAgent refusing = configure("codex", {{"initialize", {{"result", {{"protocolVersion", 2}}}}}});
  ASSERT_FALSE(await(ensure_adapter_locked(pool(), kCodex)));
  const std::uint64_t failed = with_state([](AgentPoolState& s) { return s.last_adapter_id; });
  ASSERT_NE(failed, 0u);
  const ScriptedAgent codex =
      configure("codex", Json{{"session/prompt", Json{{"updates", Json::array({mode_update("sess-1", "a")})}}}});
  const std::string key = open(kCodex, Json{{"currentModeId", "x"}, {"availableModes", Json::array()}});
  const std::uint64_t started = adapter_id(kCodex);
  EXPECT_NE(started, failed);
  auto chat = held_chat(key);
  start_pump({chat.get()});

  ASSERT_TRUE(pool()->events.send(AgentClosedEvent{failed, "agent stream closed"}));
  prompt(key);
  drain();
  EXPECT_EQ(adapter_id(kCodex), started);
  EXPECT_EQ(session(key).modes["currentModeId"], "a");
  EXPECT_FALSE(chat->rows().at(0).contains("decided"));
}

// The agent refuses to have a session's mode put back, and the pool tells the host the agent's
// mode: that word keeps its place among the adapter's own updates, after an older one of them
// that still waits in the adapter's lane.
TEST_F(UpdatePump, ThePoolsModeWordKeepsItsPlaceAmongTheAdaptersUpdates) {
  const ScriptedAgent codex =
      configure("codex", {{"session/set_mode", {{"error", {{"code", -32602}, {"message", "no plan here"}}}}}});
  const std::string key = open(kCodex, Json{{"currentModeId", "x"}, {"availableModes", Json::array()}});
  const std::uint64_t adapter = adapter_id(kCodex);
  auto chat = held_chat(key);
  start_pump({chat.get()});
  std::optional<ChatThreadGuard> busy = busy_turn(*chat);

  // The adapter's question waits for the busy thread; its older mode update waits behind it.
  ASSERT_TRUE(pool()->events.send(AgentPermissionEvent{edit_permission("7", "sess-1"), adapter}));
  ASSERT_TRUE(pool()->events.send(AgentUpdateEvent{mode_update("sess-1", "plan"), adapter}));
  // The pool's word, as a reopening sends it when the agent refuses the remembered mode.
  AgentSession record = session(key);
  record.agent_modes = true;
  const auto runtime = with_state([](AgentPoolState& s) { return find_adapter(s.adapters, kCodex)->runtime; });
  await(restore_session_mode(*pool(), runtime, record, "plan",
                             Json{{"modes", {{"currentModeId", "default"}, {"availableModes", Json::array()}}}}));

  // Whatever the pool itself sent has been handled (a lane of the pool's own is waited for, the
  // busy adapter's is not).
  pool()->session_aliases.update([adapter](auto& aliases) { aliases[AdapterSessionId{adapter + 100, "elsewhere"}] = "elsewhere"; });
  auto done = std::make_shared<base::async::Notifier>();
  ASSERT_TRUE(pool()->events.send(AgentBarrierEvent{done, "elsewhere"}));
  await([](std::shared_ptr<base::async::Notifier> done) -> asio::awaitable<void> { co_await done->async_wait(); }(done),
        30s);

  busy.reset();
  drain();
  EXPECT_EQ(session(key).modes["currentModeId"], "default");
}

// An adapter that floods its standard error, then says why it fails and exits with an error: the
// reason reaches the log once, however much of the budget the flood used, and is not repeated
// when the log took it already.
TEST_F(UpdatePump, AFailingAdaptersLastStderrLinesReachTheLogOnce) {
  // Longer than what the flood leaves of the budget: a short line would still fit in its rest.
  const std::string reason = "fatal: the model quota is exhausted (" + std::string(600, 'q') + ")";
  const struct {
    const char* name;
    std::size_t flood_lines;  // of 1 KiB each
  } cases[] = {{"after 2 MiB", 2048}, {"after a few lines", 3}};
  std::unique_ptr<test::RelayChatFixture> chat;
  for (const auto& c : cases) {
    test::clear_captured_agent_log_lines();
    Json lines = Json::array();
    for (std::size_t i = 0; i < c.flood_lines; ++i) lines.push_back({{"line", std::string(1023, 'n')}});
    lines.push_back({{"line", reason}});
    const ScriptedAgent codex = configure("codex", {{"stderr", lines}, {"session/prompt", {{"exit", 1}}}});
    const std::string key = open(kCodex);
    auto tail = with_state([](AgentPoolState& s) { return find_adapter(s.adapters, kCodex)->last_stderr; });
    ASSERT_TRUE(eventually([&] { return !tail->get().empty() && tail->get().back() == reason; }, 30s)) << c.name;
    if (!chat) {
      chat = held_chat(key);
      start_pump({chat.get()});
    }
    prompt(key);  // the adapter exits with 1 instead of answering
    ASSERT_TRUE(eventually([&] { return adapter_id(kCodex) == 0; }, 30s)) << c.name;
    const std::string logged = "[veltrane agent stderr] " + reason;
    EXPECT_TRUE(eventually([&] { return std::ranges::count(test::captured_agent_log_lines(), logged) >= 1; }, 30s))
        << c.name;
    drain();
    EXPECT_EQ(std::ranges::count(test::captured_agent_log_lines(), logged), 1) << c.name;
    // The flood did use up the budget: the log counts what it left out.
    const bool left_out = std::ranges::any_of(test::captured_agent_log_lines(), [](const std::string& line) {
      return line.find("left out of the log") != std::string::npos;
    });
    EXPECT_EQ(left_out, c.flood_lines > 1000) << c.name;
  }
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
