// Whole turns against the real pool with SDK fake agents as adapters: the driver's rounds and
// context, agent output and requests through the update pump's handler, answers, stopping, failed
// prompts and a turn gone silent. What the agent received and answered is read from its journal.
#include "agent-host/src/turn/turn_driver.hpp"

#include <future>

#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "agent-host/src/agent_sessions.hpp"
#include "agent-host/src/brands.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/messages.hpp"
#include "agent-host/src/record_hooks.hpp"
#include "agent-host/src/thread_session.hpp"
#include "agent-host/src/host/state.hpp"
#include "agent-host/src/turn/agent_messages.hpp"
#include "agent-host/src/turn/run_policy.hpp"
#include "agent-host/src/turn/turn_answers.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "tests/agent-host/agent/pool_fixture.hpp"
#include "tests/agent-host/chat/chat_testing.hpp"
#include "tests/agent-host/chat/turn_testing.hpp"
#include "tests/support/fake_turn_backend.hpp"

namespace veltrane::host {
namespace {

using base::Json;
namespace keys = message_keys;

// Builds the params of an agent_message_chunk session update carrying one text block. Scripted
// replies use it as an "update" step that streams text into the chat.
Json chunk(std::string_view session, std::string_view text) {
  return {{"sessionId", session},
          {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

// Builds a session/request_permission request offering two options: "yes" (allow_once) and "no"
// (reject_once). Tests pass kind "read", which is answered "yes" without a chat message, or
// "edit", which shows an approval message and waits for a decision.
Json permission_request(std::string_view session, std::string_view kind) {
  return {{"method", "session/request_permission"},
          {"params",
           {{"sessionId", session},
            {"toolCall", {{"toolCallId", "t1"}, {"title", "Edit a.txt"}, {"kind", kind}}},
            {"options", Json::array({Json{{"optionId", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                     Json{{"optionId", "no"}, {"name", "Reject"}, {"kind", "reject_once"}}})}}}};
}

// A scripted session/prompt reply: the fake agent plays `steps` in order, then answers with
// `result`, which ends the turn by default.
Json prompt_reply(Json steps, Json result = {{"stopReason", "end_turn"}}) {
  return {{"steps", std::move(steps)}, {"result", std::move(result)}};
}

// Journal entries carrying "answered" are the replies the host sent back to the agent's own
// requests, in the order the agent received them.
std::vector<Json> answers_received(const ScriptedAgent& agent) {
  std::vector<Json> answers;
  for (const Json& entry : test::read_fake_agent_journal(agent))
    if (entry.contains("answered")) answers.push_back(entry);
  return answers;
}

// The prompt texts the agent received, in order.
std::vector<std::string> prompt_texts(const ScriptedAgent& agent) {
  std::vector<std::string> texts;
  // Only the first block of each prompt is read; the driver sends the context and the user text
  // together in that one text block.
  for (const Json& params : received(agent, "session/prompt")) texts.push_back(params["prompt"][0]["text"]);
  return texts;
}

// Drives real turns on the pool. hold() must run first in each test, because it builds the
// session, thread, turn and pump that every other helper uses.
class TurnDriverTest : public PoolSessionsTest {
 protected:
  ~TurnDriverTest() override {
    // The task group exists only after hold(). Shutting it down ends the pump coroutine and any
    // spawned turn tasks before the fixture's members are destroyed.
    if (tasks_) await(tasks_->shutdown());
  }

  // The thread holding a new Codex session of `agent`, with the turn, and the update pump started.
  void hold(const ScriptedAgent& agent, bool card = false, Json modes = nullptr) {
    (void)agent;
    // A non-null `modes` makes the fake agent offer those modes on the session that `open`
    // creates.
    const bool agent_modes = !modes.is_null();
    key_ = open(kCodex, std::move(modes), agent_modes);
    agents_ = pool_agent_sessions(pool());
    std::optional<std::pair<std::string, std::string>> card_and_board;
    // With `card`, the session is tied to card1 on board1; the approval rows then carry a board
    // and the backend receives permission posts.
    if (card) card_and_board.emplace("card1", "board1");
    session_ = new_thread_session(agents_, nullptr, card_and_board);
    set_session_agent(*session_, "Ada", "codex", "agent1");
    // The session must hold key_, because find_turn matches requests by this key.
    // RequestOfAnUnheldSessionIsReleased changes it afterwards to break the match.
    session_->state.update([&](SessionState& s) { s.agent_session_key = key_; });
    window_ = std::make_shared<ChatWriteWindow>(base::system_clock());
    // Thread writes go to the recording FakeChatStore, so tests observe rows through the thread,
    // not through the store.
    thread_ = new_chat_thread("dev1", store_, card_record_hooks("card1"), window_);
    tasks_ = std::make_shared<base::async::TaskGroup>(io_.get_executor());
    TurnStateParts parts;
    parts.language = "en";
    parts.device_name = "desk";
    parts.chat_thread = thread_;
    parts.session = session_;
    parts.backend = backend_;
    parts.tasks = tasks_;
    parts.timings = quick_timings();
    turn_ = new_turn_state(std::move(parts));
    set_turn_handle(*turn_, pool()->events);

    AgentMessageRouting routing;
    routing.agents = agents_;
    // A request is routed to this turn only when the session currently holds the request's agent
    // session key. Otherwise find_turn yields nullptr, and the request is answered "cancelled"
    // without showing a message.
    routing.find_turn = [turn = turn_](std::string id) -> asio::awaitable<std::shared_ptr<TurnState>> {
      co_return get_agent_session_key(*turn->session) == id ? turn : nullptr;
    };
    // events_rx_ is moved into the pump and reset, so hold() can run only once per test.
    tasks_->spawn(pump(std::move(*events_rx_), std::move(routing)));
    events_rx_.reset();
  }

  // Scales the driver's periods down. timeout_minute of 400 ms means a policy time-out of 1.0
  // lasts 400 ms; silence_tick of 10 ms checks for silence often enough for the 100–150 ms limits
  // set in the silence tests.
  static TurnTimings quick_timings() {
    TurnTimings t;
    t.silence_tick = 10ms;
    t.cancel_bound = 500ms;
    t.drain_bound = 2s;
    t.question_floor = 50ms;
    t.timeout_minute = 400ms;
    return t;
  }

  // The host's update pump, as far as turns need it: barriers signalled in channel order.
  static asio::awaitable<void> pump(base::async::ChannelReceiver<AgentEvent> events, AgentMessageRouting routing) {
    // Events are handled one at a time in channel order. An empty receive means the channel
    // closed, and the pump ends.
    for (;;) {
      auto event = co_await events.async_receive(asio::use_awaitable);
      if (!event) co_return;
      if (auto* barrier = std::get_if<AgentBarrierEvent>(&*event)) {
        // A barrier is signalled only after every earlier event has been fully handled, so whoever
        // waits on it sees their effects.
        barrier->done->notify_one();
        continue;
      }
      co_await handle_agent_request(routing, *event);
    }
  }

  // Blocks until the turn ends. In these tests the result is true only for a failed prompt that
  // left nothing in the chat.
  bool turn(std::string text) { return await(start_turn_task(std::move(text), turn_)); }

  // Returns a future at once, unlike turn(), so the test can act on the chat while the turn waits
  // for an answer; callers bound the wait with wait_for.
  std::future<bool> start_turn(std::string text) {
    pool();
    return asio::co_spawn(io_, start_turn_task(std::move(text), turn_), asio::use_future);
  }

  std::vector<Json> messages() {
    // Copies the rows under the thread lock, so the snapshot does not interleave with the driver's
    // own writes.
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

  // Changes rows under the thread lock without going through the driver.
  // DecisionUnderWayKeepsTheTimeOutOff uses it to fake a decision already in flight.
  void edit(const std::function<void(std::vector<Json>&)>& fn) {
    await([](std::shared_ptr<ChatThread> thread, std::function<void(std::vector<Json>&)> fn) -> asio::awaitable<void> {
      auto guard = co_await lock_chat_thread(*thread);
      fn(guard->messages);
    }(thread_, fn));
  }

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

// The agent always stops with max_turn_requests, so the driver keeps sending "Continue." until it
// reaches the round limit. The cases give: no policy, 4 prompts; 1, 1; 50, 20 (capped); 0 and -3,
// 1. Each turn adds exactly one limit notice, and the turn flag stays false.
TEST_F(TurnDriverTest, ContinuesUpToTheRoundLimit) {
  const ScriptedAgent codex = configure("codex", {{"session/prompt", {{"result", {{"stopReason", "max_turn_requests"}}}}}});
  hold(codex);
  const std::string limit_text = localize_message("en", keys::kTurnLimit);
  struct Case {
    std::optional<double> max_rounds;
    std::size_t prompts;
  };
  const Case cases[] = {{std::nullopt, 4}, {1, 1}, {50, 20}, {0, 1}, {-3, 1}};
  // The journal accumulates over the cases, so `before` marks where the current case's prompts
  // start.
  std::size_t before = 0;
  for (const auto& c : cases) {
    clear_session_policy(*session_);
    if (c.max_rounds) set_session_policy(*session_, "", c.max_rounds, std::nullopt);
    const std::size_t notices_before = notices().size();
    EXPECT_FALSE(turn("Go"));
    const auto texts = prompt_texts(codex);
    ASSERT_EQ(texts.size() - before, c.prompts) << "max_rounds " << c.max_rounds.value_or(-99);
    EXPECT_EQ(texts[before], "Go");
    for (std::size_t i = before + 1; i < texts.size(); ++i) EXPECT_EQ(texts[i], "Continue.");
    before = texts.size();
    ASSERT_EQ(notices().size(), notices_before + 1);
    EXPECT_EQ(notices().back(), limit_text);
    EXPECT_FALSE(read_turn_flag(*turn_));
  }
}

// Queued context is wrapped in a veltrane-context block ahead of the text. History comes before
// relay, separated by a blank line. Each queue is used by one prompt only, so "three" is sent
// bare. A turn ending with end_turn leaves the turn flag true.
TEST_F(TurnDriverTest, WrapsQueuedContextOnce) {
  const ScriptedAgent codex = configure("codex", {});
  hold(codex);
  queue_relay_context(*session_, "R");
  EXPECT_FALSE(turn("one"));
  queue_history_context(*session_, "H");
  queue_relay_context(*session_, "R2");
  EXPECT_FALSE(turn("two"));
  EXPECT_FALSE(turn("three"));
  EXPECT_EQ(prompt_texts(codex),
            (std::vector<std::string>{"<veltrane-context>\nR\n</veltrane-context>\n\none",
                                      "<veltrane-context>\nH\n\nR2\n</veltrane-context>\n\ntwo", "three"}));
  EXPECT_TRUE(read_turn_flag(*turn_));
  EXPECT_FALSE(running());
}

// The agent ends without any output, so the turn's one assistant row gets the generic error text.
// Its streaming mark is removed and the turn's cid is cleared.
TEST_F(TurnDriverTest, EmptyAnswerGetsTheFallbackText) {
  const ScriptedAgent codex = configure("codex", {});
  hold(codex);
  EXPECT_FALSE(turn("Hi"));
  const auto rows = messages();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["role"], "assistant");
  EXPECT_FALSE(rows[0].contains("streaming"));
  EXPECT_EQ(rows[0]["content"], localize_message("en", keys::kGenericError));
  EXPECT_TRUE(current_turn_cid(*turn_).empty());
}


TEST_F(TurnDriverTest, OutputAfterAQuestionGoesIntoANewMessage) {
  // The question's answer is given once it shows in the chat; the agent goes on after it.
  Json steps = Json::array({Json{{"update", chunk("sess-1", "Before.")}},
                            Json{{"request", permission_request("sess-1", "edit")}},
                            Json{{"update", chunk("sess-1", "After.")}}});
  const ScriptedAgent codex = configure("codex", {{"session/prompt", prompt_reply(steps)}});
  hold(codex);
  auto done = start_turn("Edit it");
  // eventually() polls until the approval row is written, which is the point at which a decision
  // can reach it.
  ASSERT_TRUE(eventually([&] { return of_kind("approval").size() == 1; }));
  const Json approval = of_kind("approval")[0];
  // The session was held without a card, so the approval row has no board.
  EXPECT_EQ(approval["board_id"], "");
  EXPECT_EQ(approval["by"]["agent"], "agent1");
  // "reject" is answered with option "no" and marks the row "skip". The agent then plays its last
  // step and the turn ends.
  await(apply_permission_decision(*turn_, approval["cid"], "reject"));
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(done.get());

  const auto answers = answers_received(codex);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"]["outcome"], (Json{{"outcome", "selected"}, {"optionId", "no"}}));
  const auto rows = messages();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["content"], "Before.");
  EXPECT_EQ(rows[1]["kind"], "approval");
  EXPECT_EQ(rows[1]["decided"], "skip");
  EXPECT_TRUE(rows[1]["state"].is_null());
  EXPECT_FALSE(rows[1].contains("sending"));
  // Output after the question goes into a new third row rather than onto "Before.", so the chat
  // order matches the order of events.
  EXPECT_EQ(rows[2]["content"], "After.");
  EXPECT_EQ(rows[2]["role"], "assistant");
  // A second decision on the decided message sends nothing.
  await(apply_permission_decision(*turn_, rows[1]["cid"], "allow_once"));
  EXPECT_EQ(answers_received(codex).size(), 1u);
}

// The read permission is allowed at once with "yes". The elicitation asks for an empty form and is
// declined. Neither request leaves an approval or ask row.
TEST_F(TurnDriverTest, RequestsAnsweredAtOnceLeaveNoMessage) {
  Json elicitation = {{"method", "elicitation/create"},
                      {"params",
                       {{"sessionId", "sess-1"},
                        {"mode", "form"},
                        {"message", "Nothing to ask"},
                        {"requestedSchema", {{"type", "object"}, {"properties", Json::object()}}}}}};
  Json steps = Json::array({Json{{"request", permission_request("sess-1", "read")}}, Json{{"request", elicitation}}});
  const ScriptedAgent codex = configure("codex", {{"session/prompt", prompt_reply(steps)}});
  hold(codex);
  EXPECT_FALSE(turn("Look"));
  const auto answers = answers_received(codex);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["result"]["outcome"], (Json{{"outcome", "selected"}, {"optionId", "yes"}}));
  EXPECT_EQ(answers[1]["result"]["action"], "decline");
  EXPECT_TRUE(of_kind("approval").empty());
  EXPECT_TRUE(of_kind("ask").empty());
}

TEST_F(TurnDriverTest, RequestOfAnUnheldSessionIsReleased) {
  // The thread holds another key: nobody could answer the agent's request.
  Json steps = Json::array({Json{{"request", permission_request("sess-1", "edit")}}});
  const ScriptedAgent codex = configure("codex", {{"session/prompt", prompt_reply(steps)}});
  hold(codex);
  session_->state.update([](SessionState& s) { s.agent_session_key = "another"; });
  // The prompt goes straight to the pool, not through the turn. With the key mismatched, the
  // request finds no turn: it is answered "cancelled" and no row is written.
  auto answer = await(agents_->prompt(key_, "hi", kCodex));
  ASSERT_TRUE(answer) << answer.error();
  const auto answers = answers_received(codex);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"]["outcome"], (Json{{"outcome", "cancelled"}}));
  EXPECT_TRUE(messages().empty());
}

// The agent is scripted to end its prompt on cancel. Two stops send a single session/cancel, and
// max_turn_requests does not lead to another round after a stop. The streamed row is marked
// stopped, and the waiting approval is answered "cancelled" and marked "expired", with no notice.
// A stop when no turn is running sends nothing.
TEST_F(TurnDriverTest, StopEndsTheRoundOnce) {
  Json reply = {{"steps", Json::array({Json{{"update", chunk("sess-1", "Working")}},
                                       Json{{"request", permission_request("sess-1", "edit")}}})},
                {"result", {{"stopReason", "max_turn_requests"}}}};
  Json scenario = {{"session/prompt", reply}, {"cancel_ends_prompt", true}};
  const ScriptedAgent codex = configure("codex", scenario);
  hold(codex);
  auto done = start_turn("Go");
  ASSERT_TRUE(eventually([&] { return of_kind("approval").size() == 1; }));
  await(stop_turn(*turn_));
  await(stop_turn(*turn_));
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(received(codex, "session/cancel").size(), 1u);
  EXPECT_EQ(prompt_texts(codex).size(), 1u);
  const auto answers = answers_received(codex);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"]["outcome"], (Json{{"outcome", "cancelled"}}));
  const auto rows = messages();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["content"], "Working");
  EXPECT_EQ(rows[0]["stopped"], true);
  EXPECT_EQ(rows[1]["decided"], "expired");
  EXPECT_TRUE(notices().empty());
  EXPECT_FALSE(read_turn_flag(*turn_));
  // With no turn running a stop does nothing.
  await(stop_turn(*turn_));
  EXPECT_EQ(received(codex, "session/cancel").size(), 1u);
}


TEST_F(TurnDriverTest, FailedPromptsLeaveTheirCards) {
  auto failing = [](Json steps, int code, std::string message) {
    return Json{{"steps", std::move(steps)}, {"error", {{"code", code}, {"message", std::move(message)}}}};
  };
  // The four replies are used one per turn, in order: a bare failure; output then failure; a usage
  // limit; a sign-in failure.
  Json replies = Json::array({
      failing(Json::array(), -32603, "boom"),
      failing(Json::array({Json{{"update", chunk("sess-1", "Part")}}}), -32603, "boom"),
      failing(Json::array(), -32003, "Rate limited (429): You reached the cap."),
      failing(Json::array({Json{{"update", chunk("sess-1", "Partial")}}}), -32000, "Authentication required"),
  });
  const ScriptedAgent codex = configure("codex", {{"session/prompt", replies}});
  hold(codex);

  // Nothing came before the failure: the message goes, the context waits for the next prompt.
  queue_relay_context(*session_, "R");
  // Nothing was shown, so turn() reports true and the empty message is removed. The relay context
  // was not used, so it stays pending for the next prompt.
  EXPECT_TRUE(turn("one"));
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(snapshot_session(*session_).pending_relay_context, "R");

  // Output came first: the message stays, failed, and the generic answer follows.
  EXPECT_FALSE(turn("two"));
  auto rows = messages();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["content"], "Part");
  EXPECT_FALSE(rows[0].contains("streaming"));
  EXPECT_EQ(rows[1]["content"], localize_message("en", keys::kGenericError));
  EXPECT_EQ(rows[1]["by"]["agent"], "agent1");

  // A usage limit: the notice with the agent's own sentence, the empty message gone.
  EXPECT_FALSE(turn("three"));
  const std::string tool = brand_display_name("codex");
  const std::array limit_params{MessageParam{"tool", tool},
                                MessageParam{"said", "You reached the cap."}};
  EXPECT_EQ(notices(), (std::vector<std::string>{localize_message("en", keys::kUsageLimit, limit_params)}));
  EXPECT_EQ(messages().size(), 3u);

  // Signed out: the notice names the sign-in command and the agent session is dropped.
  EXPECT_FALSE(turn("four"));
  const std::array signed_params{MessageParam{"tool", tool},
                                 MessageParam{"command", "codex login"}};
  EXPECT_EQ(notices().back(), localize_message("en", keys::kSignedOut, signed_params));
  rows = messages();
  EXPECT_EQ(rows[rows.size() - 2]["content"], "Partial");
  EXPECT_TRUE(get_agent_session_key(*session_).empty());
  EXPECT_FALSE(await(agents_->holds_session(key_)));
}

TEST_F(TurnDriverTest, SilentTurnAfterOwnServerFailureIsEnded) {
  Json failed_server = {{"sessionId", "sess-1"},
                        {"update",
                         {{"sessionUpdate", "tool_call_update"},
                          {"toolCallId", "mcp_startup.veltrane-session.1"},
                          {"status", "failed"}}}};
  // The failed tool call is the host's own session server failing at startup. "never" keeps the
  // prompt open, so only the 150 ms silence limits can end the turn.
  Json reply = {{"steps", Json::array({Json{{"update", failed_server}}})}, {"never", true}};
  const ScriptedAgent codex = configure("codex", {{"session/prompt", reply}});
  hold(codex);
  turn_->limits.set(TurnLimits{150ms, 150ms});
  EXPECT_FALSE(turn("Go"));
  // The driver cancels exactly once, shows the tools-unreachable notice, drops the agent session
  // and logs the silence once.
  EXPECT_EQ(received(codex, "session/cancel").size(), 1u);
  EXPECT_EQ(notices(), (std::vector<std::string>{localize_message("en", keys::kToolsUnreachable)}));
  const auto rows = messages();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].contains("streaming"));
  EXPECT_TRUE(get_agent_session_key(*session_).empty());
  EXPECT_EQ(log_lines_starting("agent host: the turn stopped answering").size(), 1u);
}

TEST_F(TurnDriverTest, WaitingQuestionKeepsASilentTurnAlive) {
  Json failed_server = {{"sessionId", "sess-1"},
                        {"update",
                         {{"sessionUpdate", "tool_call_update"},
                          {"toolCallId", "mcp_startup.veltrane-session.1"},
                          {"status", "failed"}}}};
  Json reply = {{"steps", Json::array({Json{{"update", failed_server}},
                                       Json{{"request", permission_request("sess-1", "edit")}}})},
                {"never", true}};
  const ScriptedAgent codex = configure("codex", {{"session/prompt", reply}, {"cancel_ends_prompt", true}});
  hold(codex);
  // The same silent turn, except that a question waits for an answer. Six 100 ms limits pass in
  // the 600 ms sleep, yet nothing is cancelled. The turn ends only when stopped, with no notice,
  // and the session keeps its key.
  turn_->limits.set(TurnLimits{100ms, 100ms});
  auto done = start_turn("Go");
  ASSERT_TRUE(eventually([&] { return of_kind("approval").size() == 1; }));
  // Several silence limits pass while the question waits: no cancel.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(received(codex, "session/cancel").empty());
  EXPECT_TRUE(running());
  await(stop_turn(*turn_));
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(notices().empty());
  EXPECT_FALSE(get_agent_session_key(*session_).empty());
}


// A card task under a one-minute time-out (400 ms here): the question card after its delay, then
// the time-out stops the turn.
TEST_F(TurnDriverTest, UnansweredRequestTimesOut) {
  Json reply = {{"steps", Json::array({Json{{"update", chunk("sess-1", "Working")}},
                                       Json{{"request", permission_request("sess-1", "edit")}}})},
                {"never", true}};
  const ScriptedAgent codex = configure("codex", {{"session/prompt", reply}, {"cancel_ends_prompt", true}});
  hold(codex, true);
  // The third argument 1.0 is the time-out in minutes, 400 ms under quick_timings. "kick1" becomes
  // the id of the backend's permission posts.
  set_session_policy(*session_, "kick1", std::nullopt, 1.0);
  // The backend answers the "ask" post with question q1, which the later timeout post refers to.
  // Other phases get null.
  backend_->answer_permission([](const std::string&, const Json& body) -> asio::awaitable<std::expected<Json, std::uint16_t>> {
    if (body.value("phase", "") == "ask") co_return Json{{"question", {{"id", "q1"}}}};
    co_return Json(nullptr);
  });
  EXPECT_FALSE(turn("Go"));

  const auto posts = backend_->calls_of("permission");
  // Exactly two posts are made: the ask, with only phase, question and three options, and then the
  // timeout.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].ids, std::vector<std::string>{"kick1"});
  EXPECT_EQ(posts[0].body["phase"], "ask");
  EXPECT_EQ(test::keys_of(posts[0].body), (std::vector<std::string>{"phase", "question", "options"}));
  EXPECT_EQ(posts[0].body["options"].size(), 3u);
  // The detail is compared with itself, so only the other keys, and the absence of any further
  // key, are checked.
  EXPECT_EQ(posts[1].body, (Json{{"phase", "timeout"}, {"detail", posts[1].body["detail"]}, {"question_id", "q1"}}));
  EXPECT_TRUE(backend_->calls_of("question").empty());  // a timed-out card is not dismissed
  const auto answers = answers_received(codex);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"]["outcome"], (Json{{"outcome", "cancelled"}}));
  EXPECT_EQ(received(codex, "session/cancel").size(), 1u);
  const auto rows = messages();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["stopped"], true);
  EXPECT_EQ(rows[1]["decided"], "expired");
  EXPECT_TRUE(rows[1]["state"].is_null());
  EXPECT_EQ(notices(), (std::vector<std::string>{localize_message("en", keys::kPermissionTimeout)}));
  // The time-out has answered: a late decision sends nothing more.
  await(apply_permission_decision(*turn_, rows[1]["cid"], "allow_once"));
  EXPECT_EQ(answers_received(codex).size(), 1u);
  EXPECT_EQ(messages()[1]["decided"], "expired");
}

TEST_F(TurnDriverTest, DecisionUnderWayKeepsTheTimeOutOff) {
  Json reply = {{"steps", Json::array({Json{{"request", permission_request("sess-1", "edit")}}})},
                {"result", {{"stopReason", "end_turn"}}}};
  const ScriptedAgent codex = configure("codex", {{"session/prompt", reply}, {"cancel_ends_prompt", true}});
  hold(codex, true);
  set_session_policy(*session_, "kick1", std::nullopt, 1.0);
  auto done = start_turn("Go");
  ASSERT_TRUE(eventually([&] { return of_kind("approval").size() == 1; }));
  // A decision that has claimed the request but not yet answered it.
  edit([](std::vector<Json>& rows) {
    for (auto& row : rows)
      if (row.value("kind", "") == "approval") row["sending"] = true;
  });
  std::this_thread::sleep_for(900ms);  // past the time-out
  EXPECT_TRUE(answers_received(codex).empty());
  EXPECT_TRUE(received(codex, "session/cancel").empty());
  for (const auto& call : backend_->calls_of("permission")) EXPECT_NE(call.body["phase"], "timeout");
  EXPECT_TRUE(notices().empty());
  // The decision goes on and is the only answer.
  edit([](std::vector<Json>& rows) {
    for (auto& row : rows) base::erase_key(row, "sending");
  });
  // The request offers no "allow always": the agent gets the cancelled outcome, the message "apply".
  await(apply_permission_decision(*turn_, of_kind("approval")[0]["cid"], "allow_always"));
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  const auto answers = answers_received(codex);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"]["outcome"], (Json{{"outcome", "cancelled"}}));
  const Json approval = of_kind("approval")[0];
  EXPECT_EQ(approval["decided"], "apply");
  EXPECT_EQ(approval["always"], true);
}


// Runs whole runs through apply_run_policy, over a chat held for card1 on board1 whose session
// offers "read-only" and "agent" and starts in "read-only".
class RunPolicyTest : public TurnDriverTest {
 protected:
  // The held chat around the fixture's thread, for a Codex session offering two of its modes.
  std::shared_ptr<HeldChat> held(const ScriptedAgent& agent) {
    Json modes = Json::array({Json{{"id", "read-only"}}, Json{{"id", "agent"}}});
    hold(agent, true, modes);
    session_->state.update([&](SessionState& s) {
      s.modes.assign(modes.begin(), modes.end());
      s.current_mode = "read-only";
    });
    auto context = std::make_shared<HostContext>();
    context->locale = "en";
    context->helper_name = "desk";
    auto chat = make_held_chat(ChatKey{CardChatKey{"card1", "board1"}}, context, thread_);
    chat->session = session_;
    chat->turn = turn_;
    return chat;
  }

  // Applies the record's policy to the prompt and waits until the run, including any mode restore,
  // has finished.
  void run(std::shared_ptr<HeldChat> chat, std::string prompt, const Json& record) {
    await(apply_run_policy(std::move(prompt), std::move(chat), record));
  }

  std::vector<std::string> modes_set(const ScriptedAgent& agent) {
    std::vector<std::string> ids;
    for (const Json& params : received(agent, "session/set_mode")) ids.push_back(params["modeId"]);
    return ids;
  }
};

// The cases show how records are read. Without a "kickoff" key, nothing is read. A "kickoff" of
// "x" still counts. max_rounds 2.5, "5" and -3 are ignored, but 50 is kept. "ask" is kept only in
// the record with automation and mode_set. "Autonomous" gives no level, but "accept_edits" is
// kept.
TEST_F(RunPolicyTest, ReadsOnlyWellFormedPolicyKeys) {
  struct Case {
    Json record;
    std::optional<double> max_rounds;
    std::string level;
  };
  const Case cases[] = {
      {{{"max_rounds", 5}, {"mode", "autonomous"}}, std::nullopt, ""},  // no kickoff: no policy
      {{{"kickoff", true}, {"max_rounds", 2.5}, {"mode", "ask"}}, std::nullopt, ""},
      {{{"automation", 1}, {"max_rounds", "5"}, {"mode", "ask"}, {"mode_set", true}}, std::nullopt, "ask"},
      {{{"kickoff", "x"}, {"max_rounds", 50}, {"mode", "Autonomous"}}, 50, ""},
      {{{"kickoff", true}, {"max_rounds", -3}, {"mode", "accept_edits"}}, std::nullopt, "accept_edits"},
  };
  for (const auto& c : cases) {
    const RunPolicy policy = read_run_policy(c.record);
    EXPECT_EQ(policy.max_rounds, c.max_rounds) << c.record.dump();
    EXPECT_EQ(policy.level, c.level) << c.record.dump();
  }
}

// "autonomous" asks for a full-access mode the session lacks, so the stricter "agent" is set, with
// a degraded notice, and "read-only" is restored afterwards. The run's max_rounds, kickoff_push
// and policy mode are all cleared when it ends.
TEST_F(RunPolicyTest, WeakenedModeIsSetForTheRunAndRestored) {
  const ScriptedAgent codex = configure("codex", {});
  auto chat = held(codex);
  run(chat, "Go", {{"kickoff", true}, {"mode", "autonomous"}, {"max_rounds", 2}, {"kickoff_push", "k1"}});
  // Codex offers no full-access mode here: the stricter "agent" is used, then "read-only" again.
  EXPECT_EQ(modes_set(codex), (std::vector<std::string>{"agent", "read-only"}));
  EXPECT_EQ(notices(), (std::vector<std::string>{localize_message("en", keys::kModeDegraded)}));
  const SessionState after = snapshot_session(*session_);
  EXPECT_FALSE(after.max_rounds);
  EXPECT_TRUE(after.kickoff_push.empty());
  EXPECT_TRUE(after.policy_mode.empty());
}

// accept_edits sets "agent" for the run. The level is changed to "ask" while the approval waits,
// so the run does not set the mode back afterwards: only one set_mode is sent. get() rethrows any
// exception the run raised.
TEST_F(RunPolicyTest, LevelChangedDuringTheRunIsNotUndone) {
  Json steps = Json::array({Json{{"request", permission_request("sess-1", "execute")}}});
  const ScriptedAgent codex = configure("codex", {{"session/prompt", prompt_reply(steps)}});
  auto chat = held(codex);
  pool();
  const Json record = {{"kickoff", true}, {"mode", "accept_edits"}};  // borrowed for the whole run
  auto done = asio::co_spawn(io_, apply_run_policy("Go", chat, record), asio::use_future);
  ASSERT_TRUE(eventually([&] { return of_kind("approval").size() == 1; }));
  set_session_level(*session_, "ask");
  await(apply_permission_decision(*turn_, of_kind("approval")[0]["cid"], "allow_once"));
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  EXPECT_EQ(modes_set(codex), (std::vector<std::string>{"agent"}));
  EXPECT_TRUE(notices().empty());
}

// The prompt fails with nothing shown and the record carries no policy. One generic failure row
// remains, signed with the agent's id and name and the helper's "desk", and no mode is set.
TEST_F(RunPolicyTest, TurnThatLeftNothingGetsOneFailureMessage) {
  const ScriptedAgent codex =
      configure("codex", {{"session/prompt", {{"error", {{"code", -32603}, {"message", "boom"}}}}}});
  auto chat = held(codex);
  run(chat, "Go", Json::object());
  const auto rows = messages();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["content"], localize_message("en", keys::kGenericError));
  EXPECT_EQ(rows[0]["by"], (Json{{"kind", "acp"}, {"agent", "agent1"}, {"name", "Ada"}, {"machine", "desk"}}));
  EXPECT_TRUE(modes_set(codex).empty());
}

}  // namespace
}  // namespace veltrane::host
