// Whole turns against the real pool with SDK fake agents as adapters: the driver's rounds and
// context, agent output and requests through the update pump's handler, answers, stopping, failed
// prompts and a turn gone silent. What the agent received and answered is read from its journal.
#include "agent-host/src/turn/turn_driver.hpp"

#include <map>

#include <fmt/format.h>

#include "agent-host/src/host/state.hpp"
#include "agent-host/src/messages.hpp"
#include "agent-host/src/relay/run_policy.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "agent-host/src/turn/turn_answers.hpp"
#include "tests/agent-host/session/pool_backed_setup.hpp"
#include "tests/agent-host/turn/turn_driver_fixture.hpp"

namespace veltrane::host {
namespace {

using base::Json;
namespace keys = message_keys;

using test::answers_received;

TEST_F(TurnDriverTest, ContinuesUpToTheRoundLimit) {
  const ScriptedAgent codex = configure("codex", {{"session/prompt", {{"result", {{"stopReason", "max_turn_requests"}}}}}});
  hold(codex);
  const std::string limit_text = localize_message("en", keys::kTurnLimit);
  struct Case {
    std::optional<double> max_rounds;
    std::size_t prompts;
  };
  const Case cases[] = {{std::nullopt, 4}, {1, 1}, {50, 20}, {0, 1}, {-3, 1}};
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

// The agent answers its prompt while the pump is still far behind its chunks, for longer than the
// drain bound: the turn waits while the pump keeps handing it updates, and its answer holds every
// chunk. A pump that stands still is not waited for past the bound: that turn ends without the
// chunk it never got.
struct SlowPump {
  const char* name;
  int chunks;
  std::chrono::milliseconds delay;  // the pump's time per update
  bool whole;                       // the answer holds every chunk
};

class TurnEndBehindASlowPump : public TurnDriverTest, public ::testing::WithParamInterface<SlowPump> {};

TEST_P(TurnEndBehindASlowPump, TheAnswerHoldsWhatThePumpStillHanded) {
  const SlowPump& c = GetParam();
  Json steps = Json::array();
  std::string text;
  for (int i = 0; i < c.chunks; ++i) {
    const std::string piece = fmt::format("w{} ", i);
    steps.push_back(Json{{"update", chunk("sess-1", piece)}});
    text += piece;
  }
  const ScriptedAgent codex = configure("codex", {{"session/prompt", prompt_reply(std::move(steps))}});
  pump_delay_ = c.delay;
  hold(codex);
  turn_->timings.drain_bound = 100ms;
  EXPECT_FALSE(turn("Write"));
  const auto rows = messages();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].contains("streaming"));
  EXPECT_EQ(rows[0]["content"], c.whole ? text : localize_message("en", keys::kGenericError));
}

INSTANTIATE_TEST_SUITE_P(Drain, TurnEndBehindASlowPump,
                         ::testing::Values(SlowPump{"MostHandledAfterTheBound", 12, 40ms, true},
                                           SlowPump{"APumpThatStandsStill", 1, 60s, false}),
                         [](const ::testing::TestParamInfo<SlowPump>& info) { return std::string(info.param.name); });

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
  ASSERT_TRUE(eventually([&] { return of_kind("approval").size() == 1; }));
  const Json approval = of_kind("approval")[0];
  EXPECT_EQ(approval["board_id"], "");
  EXPECT_EQ(approval["by"]["agent"], "agent1");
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
  EXPECT_EQ(rows[2]["content"], "After.");
  EXPECT_EQ(rows[2]["role"], "assistant");
  // A second decision on the decided message sends nothing.
  await(apply_permission_decision(*turn_, rows[1]["cid"], "allow_once"));
  EXPECT_EQ(answers_received(codex).size(), 1u);
}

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
  auto answer = await(agents_->prompt(key_, "hi", kCodex));
  ASSERT_TRUE(answer) << answer.error();
  // The prompt may end before the agent has journaled the answer to its request.
  ASSERT_TRUE(eventually([&] { return answers_received(codex).size() == 1; }));
  const auto answers = answers_received(codex);
  EXPECT_EQ(answers[0]["result"]["outcome"], (Json{{"outcome", "cancelled"}}));
  EXPECT_TRUE(messages().empty());
}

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
  // The prompt may end before the agent has journaled the answer to its request.
  ASSERT_TRUE(eventually([&] { return answers_received(codex).size() == 1; }));
  const auto answers = answers_received(codex);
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


// An agent that floods its turn with questions and ends it without waiting for the answers: the
// chat shows sixteen, the rest are refused at once, and at the turn's end the sixteen are expired
// and answered cancelled, so the session can ask again in its next turn.
TEST_F(TurnDriverTest, AFloodOfQuestionsShowsSixteenAndLeavesNoneOpen) {
  const Json permission = permission_request("sess-1", "edit");
  const Json flood = {{"flood", {{"request", permission}, {"count", 40}}},
                      {"steps", Json::array({Json{{"delay_ms", 300}}})},
                      {"result", {{"stopReason", "end_turn"}}}};
  const Json one = prompt_reply(Json::array({Json{{"request", permission}}}));
  const ScriptedAgent codex =
      configure("codex", {{"session/prompt", {{"by_text", Json::array({Json{{"contains", "again"}, {"reply", one}}})},
                                              {"otherwise", flood}}}});
  hold(codex);
  EXPECT_FALSE(turn("Flood"));
  ASSERT_TRUE(eventually([&] { return answers_received(codex).size() == 40; })) << answers_received(codex).size();
  std::map<std::string, int> outcomes;
  for (const Json& answer : answers_received(codex)) {
    if (answer.contains("error")) {
      ++outcomes[fmt::format("error {}", answer["error"]["code"].dump())];
    } else {
      ++outcomes[answer["result"]["outcome"]["outcome"].get<std::string>()];
    }
  }
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"cancelled", 16}, {"error -32000", 24}}));
  const auto approvals = of_kind("approval");
  EXPECT_EQ(approvals.size(), 16u);
  for (const Json& approval : approvals) EXPECT_EQ(approval["decided"], "expired") << approval.dump();

  // The next turn's question is shown and answered as usual.
  auto done = start_turn("Ask again");
  ASSERT_TRUE(eventually([&] { return of_kind("approval").size() == 17; }));
  await(apply_permission_decision(*turn_, of_kind("approval").back()["cid"], "allow_once"));
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return answers_received(codex).size() == 41; }));
  EXPECT_EQ(answers_received(codex).back()["result"]["outcome"], (Json{{"outcome", "selected"}, {"optionId", "yes"}}));
}

TEST_F(TurnDriverTest, FailedPromptsLeaveTheirCards) {
  auto failing = [](Json steps, int code, std::string message) {
    return Json{{"steps", std::move(steps)}, {"error", {{"code", code}, {"message", std::move(message)}}}};
  };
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

TEST_F(TurnDriverTest, OutdatedAdapterAndBareUsageLimitCards) {
  auto failing = [](int code, std::string message) {
    return Json{{"error", {{"code", code}, {"message", std::move(message)}}}};
  };
  Json replies = Json::array({
      failing(-32603, "Claude Code 1.0.3 does not support this model; version 2.0.0 or newer is required"),
      failing(-32003, "usage limit reached"),
  });
  const ScriptedAgent codex = configure("codex", {{"session/prompt", replies}});
  hold(codex);

  EXPECT_FALSE(turn("one"));
  const std::array versions{MessageParam{"have", "1.0.3"}, MessageParam{"need", "2.0.0"}};
  EXPECT_EQ(notices(), (std::vector<std::string>{localize_message("en", keys::kAdapterOutdated, versions)}));
  EXPECT_EQ(messages().size(), 1u) << "the empty message goes, the notice stays";

  // Without a sentence of the agent's own the notice ends with its first sentence.
  EXPECT_FALSE(turn("two"));
  EXPECT_EQ(notices().back(), brand_display_name("codex") + " has used up its usage for now, so it stopped.");
  EXPECT_EQ(messages().size(), 2u);
  EXPECT_FALSE(get_agent_session_key(*session_).empty()) << "neither failure loses the session";
}

TEST_F(TurnDriverTest, SilentTurnAfterOwnServerFailureIsEnded) {
  const Json failed_server = own_server_failed("sess-1");
  Json reply = {{"steps", Json::array({Json{{"update", failed_server}}})}, {"never", true}};
  const ScriptedAgent codex = configure("codex", {{"session/prompt", reply}});
  hold(codex);
  turn_->limits.set(TurnLimits{150ms, 150ms});
  EXPECT_FALSE(turn("Go"));
  EXPECT_EQ(received(codex, "session/cancel").size(), 1u);
  EXPECT_EQ(notices(), (std::vector<std::string>{localize_message("en", keys::kToolsUnreachable)}));
  const auto rows = messages();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].contains("streaming"));
  EXPECT_TRUE(get_agent_session_key(*session_).empty());
  EXPECT_EQ(log_lines_starting("agent host: the turn stopped answering").size(), 1u);
}

TEST_F(TurnDriverTest, WaitingQuestionKeepsASilentTurnAlive) {
  const Json failed_server = own_server_failed("sess-1");
  // The question comes first (not awaited), so the failed server is never seen without it, however
  // long the machine takes between two lines of the agent.
  Json question = permission_request("sess-1", "edit");
  question["await"] = false;
  Json reply = {{"steps", Json::array({Json{{"request", question}}, Json{{"update", failed_server}}})}, {"never", true}};
  const ScriptedAgent codex = configure("codex", {{"session/prompt", reply}, {"cancel_ends_prompt", true}});
  hold(codex);
  turn_->limits.set(TurnLimits{100ms, 100ms});
  auto done = start_turn("Go");
  ASSERT_TRUE(eventually([&] { return of_kind("approval").size() == 1; }));
  ASSERT_TRUE(eventually([&] { return turn_->data.read([](const TurnData& data) { return data.failed_own_server.has_value(); }); }));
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
  set_session_policy(*session_, "kick1", std::nullopt, 1.0);
  backend_->answer_permission([](const std::string&, const Json& body) -> asio::awaitable<std::expected<Json, std::uint16_t>> {
    if (body.value("phase", "") == "ask") co_return Json{{"question", {{"id", "q1"}}}};
    co_return Json(nullptr);
  });
  EXPECT_FALSE(turn("Go"));
  // The cancel ends the prompt, maybe before the time-out has reported and posted its notice.
  ASSERT_TRUE(eventually([&] { return backend_->calls_of("permission").size() >= 2 && !notices().empty(); }));

  const auto posts = backend_->calls_of("permission");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].ids, std::vector<std::string>{"kick1"});
  EXPECT_EQ(posts[0].body["phase"], "ask");
  EXPECT_EQ(test::keys_of(posts[0].body), (std::vector<std::string>{"phase", "question", "options"}));
  EXPECT_EQ(posts[0].body["options"].size(), 3u);
  EXPECT_EQ(posts[1].body, (Json{{"phase", "timeout"}, {"detail", posts[1].body["detail"]}, {"question_id", "q1"}}));
  EXPECT_TRUE(backend_->calls_of("question").empty());  // a timed-out card is not dismissed
  // The prompt may end before the agent has journaled the answer to its request.
  ASSERT_TRUE(eventually([&] { return answers_received(codex).size() == 1; }));
  const auto answers = answers_received(codex);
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
  // The prompt may end before the agent has journaled the answer to its request.
  ASSERT_TRUE(eventually([&] { return answers_received(codex).size() == 1; }));
  const auto answers = answers_received(codex);
  EXPECT_EQ(answers[0]["result"]["outcome"], (Json{{"outcome", "cancelled"}}));
  const Json approval = of_kind("approval")[0];
  EXPECT_EQ(approval["decided"], "apply");
  EXPECT_EQ(approval["always"], true);
}


// A lost agent session is reopened and the prompt sent once more; a second loss is not retried.
TEST_F(TurnDriverTest, LostSessionIsReopenedAndRetriedOnce) {
  const Json gone = {{"error", {{"code", -32603}, {"message", "agent is not running"}}}};
  const Json answered = prompt_reply(Json::array({Json{{"update", chunk("sess-2", "Again.")}}}));
  const ScriptedAgent codex = configure("codex", {{"session/prompt", Json::array({gone, answered, gone, gone})}});
  auto setup = std::make_shared<PoolBackedSetup>(pool());
  setup->outcome.brand = "codex";
  setup_ = setup;
  hold(codex);

  queue_relay_context(*session_, "R");
  EXPECT_FALSE(turn("Go"));
  auto sessions_prompted = [&] {
    std::vector<std::string> ids;
    for (const Json& params : received(codex, "session/prompt")) ids.push_back(params["sessionId"]);
    return ids;
  };
  EXPECT_EQ(sessions_prompted(), (std::vector<std::string>{"sess-1", "sess-2"}));
  // The re-run sends the prompt without the context block it lost with the session.
  EXPECT_EQ(prompt_texts(codex), (std::vector<std::string>{"<veltrane-context>\nR\n</veltrane-context>\n\nGo", "Go"}));
  EXPECT_EQ(setup->call_count(), 1u);
  EXPECT_EQ(get_agent_session_key(*session_), "sess-2");
  auto rows = messages();
  ASSERT_EQ(rows.size(), 1u) << "the empty message of the lost prompt is gone";
  EXPECT_EQ(rows[0]["content"], "Again.");
  EXPECT_TRUE(read_turn_flag(*turn_));

  // Lost again, and again on the reopened session: no third prompt, nothing left in the chat.
  EXPECT_TRUE(turn("More"));
  EXPECT_EQ(sessions_prompted(), (std::vector<std::string>{"sess-1", "sess-2", "sess-2", "sess-3"}));
  EXPECT_EQ(setup->call_count(), 2u);
  EXPECT_EQ(messages(), rows);
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(get_agent_session_key(*session_).empty());
}

// Codex asks for its tool calls as forms: answered at once when the rules allow the call, else
// shown as the form of the request, not as an approval.
TEST_F(TurnDriverTest, CodexApprovalsAreAllowedAtOnceOrAskedAsForms) {
  auto approval = [](std::string server, std::string tool) {
    return Json{{"method", "elicitation/create"},
                {"params",
                 {{"sessionId", "sess-1"},
                  {"mode", "form"},
                  {"message", fmt::format("Allow the {} MCP server to run tool \"{}\"?", server, tool)},
                  {"requestedSchema",
                   {{"type", "object"}, {"properties", {{"approve", {{"type", "boolean"}, {"title", "Approve"}}}}}}},
                  {"_meta", {{"codex_approval_kind", "mcp_tool_call"}, {"tool_params", {{"title", "x"}}}}}}}};
  };
  const Json steps = Json::array({Json{{"request", approval("veltrane-session", "cards_heartbeat")}},
                                  Json{{"request", approval("github", "create_issue")}}});
  const ScriptedAgent codex = configure("codex", {{"session/prompt", prompt_reply(steps)}, {"cancel_ends_prompt", true}});
  hold(codex);

  auto done = start_turn("Report");
  ASSERT_TRUE(eventually([&] { return of_kind("ask").size() == 1; }));
  EXPECT_TRUE(of_kind("approval").empty());
  const Json form = of_kind("ask")[0];
  EXPECT_EQ(form["by"]["agent"], "agent1");
  await(stop_turn(*turn_));
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  ASSERT_TRUE(eventually([&] { return answers_received(codex).size() == 2; }));
  const auto answers = answers_received(codex);
  // The program's own tool at once, the other one's form released by the stop.
  EXPECT_EQ(answers[0]["result"], (Json{{"action", "accept"}, {"content", {{"persist", "once"}}}}));
  EXPECT_EQ(answers[1]["result"], (Json{{"action", "cancel"}}));
  EXPECT_EQ(of_kind("ask")[0]["decided"], "expired");
}

// Subagents reported as sessions of their own and Claude Code's Task calls become tool items with
// their details under `sub`; the subagent's own tool calls nest under its item.
TEST_F(TurnDriverTest, SubagentsShowAsToolItemsWithTheirDetails) {
  auto from = [](std::string session, Json update) { return Json{{"update", {{"sessionId", session}, {"update", update}}}}; };
  const Json steps = Json::array({
      from("sess-1", {{"sessionUpdate", "subagent_update"}, {"sessionId", "kid"}, {"state", "running"},
                      {"title", "Explore the repo"}, {"description", "Explore"}}),
      from("sess-1", {{"sessionUpdate", "session_message"}, {"recipientSessionId", "kid"}, {"senderSessionId", "sess-1"},
                      {"messageId", "m1"}, {"content", Json::array({Json{{"type", "text"}, {"text", "Look at a.txt"}}})}}),
      from("kid", {{"sessionUpdate", "tool_call"}, {"toolCallId", "k1"}, {"title", "Read a.txt"}, {"kind", "read"},
                   {"status", "in_progress"}}),
      from("kid", {{"sessionUpdate", "usage_update"}, {"used", 1500}, {"size", 200000}}),
      from("kid", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "k1"}, {"status", "completed"}}),
      from("sess-1", {{"sessionUpdate", "subagent_update"}, {"sessionId", "kid"}, {"state", "idle"}, {"stopReason", "end_turn"}}),
      from("stranger", {{"sessionUpdate", "tool_call"}, {"toolCallId", "x1"}, {"title", "Not ours"}}),
      from("sess-1", {{"sessionUpdate", "tool_call"}, {"toolCallId", "task1"}, {"title", "Task"}, {"kind", "think"},
                      {"status", "in_progress"}, {"rawInput", {{"subagent_type", "Plan"}, {"model", "haiku"}}},
                      {"_meta", {{"claudeCode", {{"toolName", "Task"}}}}}}),
      from("sess-1", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "task1"}, {"status", "completed"},
                      {"_meta", {{"claudeCode", {{"toolResponse", {{"totalTokens", 900}, {"totalToolUseCount", 2},
                                                                  {"totalDurationMs", 1200}}}}}}}}),
      Json{{"update", chunk("sess-1", "Done.")}},
  });
  const ScriptedAgent codex = configure("codex", {{"session/prompt", prompt_reply(steps)}});
  hold(codex);
  EXPECT_FALSE(turn("Split it up"));

  const auto rows = messages();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["content"], "Done.");
  EXPECT_FALSE(rows[0].contains("acp_usage")) << "a subagent's usage is not the session's";
  std::map<std::string, Json> items;
  for (const Json& item : rows[0]["acp_tools"]) items[item["id"]] = item;
  ASSERT_EQ(items.size(), 3u) << rows[0]["acp_tools"].dump();

  const Json& kid = items["sub:kid"];
  EXPECT_EQ(kid["kind"], "think");
  EXPECT_EQ(kid["status"], "completed");
  EXPECT_EQ(kid["note"], "Look at a.txt");
  ASSERT_TRUE(kid["sub"].is_object());
  EXPECT_EQ(test::keys_of(kid["sub"]), (std::vector<std::string>{"type", "tools", "tokens", "ms"}));
  EXPECT_EQ(kid["sub"]["type"], "Explore");
  EXPECT_EQ(kid["sub"]["tools"], 1);
  EXPECT_EQ(kid["sub"]["tokens"], 1500);
  EXPECT_EQ(kid["sub"]["ms"], kid["end"].get<std::int64_t>() - kid["at"].get<std::int64_t>());

  EXPECT_EQ(items["k1"]["parent"], "sub:kid");
  EXPECT_EQ(items["k1"]["status"], "completed");
  EXPECT_FALSE(items["k1"].contains("sub"));

  EXPECT_EQ(base::dump_json_compact(items["task1"]["sub"]),
            R"({"type":"Plan","model":"haiku","tokens":900,"tools":2,"ms":1200})");

  // The usage report counts both kinds.
  const auto counted = turn_->data.read([](const TurnData& d) {
    return std::pair{d.subagents.ids, d.subagent_tool_ids};
  });
  EXPECT_EQ(counted.first, std::vector<std::string>{"kid"});
  EXPECT_EQ(counted.second, std::vector<std::string>{"task1"});
}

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

  void run(std::shared_ptr<HeldChat> chat, std::string prompt, const Json& record) {
    await(apply_run_policy(std::move(prompt), std::move(chat), record));
  }

  std::vector<std::string> modes_set(const ScriptedAgent& agent) {
    std::vector<std::string> ids;
    for (const Json& params : received(agent, "session/set_mode")) ids.push_back(params["modeId"]);
    return ids;
  }
};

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

TEST_F(RunPolicyTest, ModeTheAgentRefusesGetsTheFailedNoticeAndNoRestore) {
  const ScriptedAgent codex =
      configure("codex", {{"session/set_mode", {{"error", {{"code", -32603}, {"message", "not now"}}}}}});
  auto chat = held(codex);
  run(chat, "Go", {{"kickoff", true}, {"mode", "accept_edits"}, {"max_rounds", 3}});
  EXPECT_EQ(modes_set(codex), (std::vector<std::string>{"agent"})) << "one attempt, nothing to restore";
  EXPECT_EQ(notices(), (std::vector<std::string>{localize_message("en", keys::kModeFailed)}));
  EXPECT_EQ(prompt_texts(codex), (std::vector<std::string>{"Go"})) << "the turn runs all the same";
  const SessionState after = snapshot_session(*session_);
  EXPECT_EQ(after.current_mode, "read-only");
  EXPECT_FALSE(after.max_rounds);
}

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
