// A card task's permission request against the real test backend's routes, with a shrunken
// minute: the question card after its delay and its dismissal, the time-out's report, and a
// decision crossing the time-out; and a whole turn read back from the stored chat messages.
#include <gtest/gtest.h>

#include "agent-host/src/chat/storing.hpp"
#include "agent-host/src/chat/sync.hpp"
#include "agent-host/src/messages.hpp"
#include "agent-host/src/turn/permissions.hpp"
#include "agent-host/src/turn/turn_answers.hpp"
#include "agent-host/src/turn/turn_backend.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/agent-host/turn/turn_driver_fixture.hpp"
#include "tests/support/pocketbase.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using test::answers_received;

// The workspace calls over the backend client; the host's own services do nothing here.
class RoutesTurnBackend final : public PbTurnBackend {
 public:
  using PbTurnBackend::PbTurnBackend;
  // No keep-awake hold, a setup sync that returns at once and an empty CLI name keep these turns
  // independent of the host's own services.
  std::unique_ptr<KeepAwakeHold> turn_hold_keep_awake() override { return nullptr; }
  asio::awaitable<void> run_setup_sync_task(std::string) override { co_return; }
  asio::awaitable<std::string> agent_cli_name(std::string) override { co_return std::string(); }
};

// One call the test backend received: method, path as sent, parsed body.
struct ReceivedCall {
  std::string method;
  std::string path;
  Json body;
};

// Runs turns through TurnDriverTest against one test PocketBase server shared by the suite, with
// the backend client as the turn backend; card_calls narrows the calls the server recorded down to
// this test's permission reports and card questions.
class TurnRoutesTest : public TurnDriverTest {
 protected:
  // One server is created per suite, so every test's recorded calls collect in the same
  // collection.
  static void SetUpTestSuite() { backend_pb_ = new test::PocketBase(); }
  static void TearDownTestSuite() {
    delete backend_pb_;
    backend_pb_ = nullptr;
  }

  TurnRoutesTest() {
    client_ = std::make_shared<PbClient>(backend_pb_->base_url(), build_pb_http_client(),
                                         std::make_shared<test::ScriptedTokenProvider>(),
                                         PbSession{backend_pb_->user_token(), backend_pb_->user_id()});
    routes_ = std::make_shared<RoutesTurnBackend>(client_);
    // The server lives for the whole suite: each test's card and kickoff are its own.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    card_id_ = "card" + name;
    kickoff_ = "kick" + name;
  }

  std::shared_ptr<TurnBackend> turn_backend() override { return routes_; }
  std::shared_ptr<ChatStore> chat_store() override {
    // Only when stored_ is set do chat messages go to the backend through the PocketBase chat
    // store; otherwise the driver's default store is used.
    if (stored_) return make_pb_chat_store(client_);
    return TurnDriverTest::chat_store();
  }

  // The permission reports and card question calls of this test, in order.
  std::vector<ReceivedCall> card_calls() {
    // Reads up to 500 recorded calls, oldest first, with the id breaking ties on created; calls
    // past that page are not seen.
    auto page = backend_pb_->admin("GET", "/api/collections/received_calls/records?perPage=500&sort=created,id");
    std::vector<ReceivedCall> calls;
    for (const Json& item : page.body["items"]) {
      const std::string path = item["path"];
      // Permission reports must match the kickoff path exactly, while question calls are matched
      // by prefix because the question id follows.
      const bool permission = path == "/v1/agent-kickoffs/" + kickoff_ + "/permission";
      const bool question = path.starts_with("/v1/cards/" + card_id_ + "/questions/");
      if (!permission && !question) continue;
      // Parsing without exceptions means a body that is not JSON becomes a discarded value rather
      // than throwing.
      calls.push_back({item["method"], path, Json::parse(item["body"].get<std::string>(), nullptr, false)});
    }
    return calls;
  }

  std::size_t count_phase(const std::vector<ReceivedCall>& calls, std::string_view phase) {
    // A body without a phase counts as phase "".
    return std::count_if(calls.begin(), calls.end(),
                         [&](const ReceivedCall& call) { return call.body.value("phase", "") == phase; });
  }

  static test::PocketBase* backend_pb_;
  std::shared_ptr<PbClient> client_;
  std::shared_ptr<RoutesTurnBackend> routes_;
  std::string kickoff_;
  bool stored_ = false;  // the thread stores into the test backend
};
test::PocketBase* TurnRoutesTest::backend_pb_ = nullptr;

TEST_F(TurnRoutesTest, CardQuestionAfterItsDelayIsDismissedAfterAChatAnswer) {
  language_ = "de";
  const Json steps = Json::array({Json{{"request", permission_request("sess-1", "edit")}}});
  const ScriptedAgent codex = configure("codex", {{"session/prompt", prompt_reply(steps)}});
  hold(codex, true);
  set_session_policy(*session_, kickoff_, std::nullopt, 20.0);  // 8 s; the card after 4 s
  auto done = start_turn("Go");
  ASSERT_TRUE(eventually([&] { return of_kind("approval").size() == 1; }));
  const auto shown = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !card_calls().empty(); }));
  // The first card call must come at least 2 s after the approval message appears.
  EXPECT_GE(std::chrono::steady_clock::now() - shown, 2s) << "the card waits for its delay";

  const Json approval = of_kind("approval")[0];
  auto calls = card_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  // The question text and the option labels are in German because language_ is "de", with the
  // summary built from the approval message.
  const Json expected = {{"phase", "ask"},
                         {"question", "Ada wartet auf eine Freigabe: " + permission_summary(approval)},
                         {"options", Json::array({"Einmal erlauben", "Immer erlauben", "Ablehnen"})}};
  EXPECT_EQ(calls[0].body, expected);

  // Answered in the chat: the agent gets the option, the card is dismissed.
  await(apply_permission_decision(*turn_, approval["cid"], "allow_once"));
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  ASSERT_TRUE(eventually([&] { return card_calls().size() == 2; }));
  calls = card_calls();
  EXPECT_EQ(calls[1].method, "PUT");
  EXPECT_EQ(calls[1].path, "/v1/cards/" + card_id_ + "/questions/q-" + kickoff_);
  EXPECT_EQ(calls[1].body, (Json{{"status", "dismissed"}}));
  ASSERT_TRUE(eventually([&] { return answers_received(codex).size() == 1; }));
  EXPECT_EQ(answers_received(codex)[0]["result"]["outcome"], (Json{{"outcome", "selected"}, {"optionId", "yes"}}));
  EXPECT_EQ(of_kind("approval")[0]["decided"], "apply");
  EXPECT_TRUE(notices().empty());
}

TEST_F(TurnRoutesTest, TimeOutAnswersReportsExpiresAndTheTurnIsStored) {
  language_ = "fr";
  // Setting stored_ routes chat into the backend; the thread is loaded and chat sync started
  // before the turn so that its messages reach the store.
  stored_ = true;
  Json reply = {{"steps", Json::array({Json{{"update", chunk("sess-1", "Working")}},
                                       Json{{"request", permission_request("sess-1", "edit")}}})},
                {"never", true}};
  // With cancel_ends_prompt, the session/cancel sent by the time-out (checked once below) is what
  // ends a prompt reply marked never.
  const ScriptedAgent codex = configure("codex", {{"session/prompt", reply}, {"cancel_ends_prompt", true}});
  hold(codex, true);
  auto loaded = await(load_thread_records(thread_, backend_pb_->user_id()));
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_TRUE(start_chat_sync(*tasks_, thread_, test::quick_sync_timings()));
  set_session_policy(*session_, kickoff_, std::nullopt, 1.0);  // 400 ms; the card after 200 ms
  EXPECT_FALSE(turn("Go"));

  const Json approval = of_kind("approval")[0];
  // The report and the notice may come after the prompt has ended.
  ASSERT_TRUE(eventually([&] { return card_calls().size() == 2 && notices().size() == 1; }));
  const auto calls = card_calls();
  EXPECT_EQ(calls[0].body["phase"], "ask");
  // Comparing compact dumps checks the exact serialised text of the time-out report, not just its
  // values.
  EXPECT_EQ(base::dump_json_compact(calls[1].body),
            base::dump_json_compact(Json{{"phase", "timeout"},
                                         {"detail", permission_summary(approval)},
                                         {"question_id", "q-" + kickoff_}}));
  ASSERT_TRUE(eventually([&] { return answers_received(codex).size() == 1; }));
  // The time-out answers the pending request as cancelled and also sends one session/cancel.
  EXPECT_EQ(answers_received(codex)[0]["result"]["outcome"], (Json{{"outcome", "cancelled"}}));
  EXPECT_EQ(received(codex, "session/cancel").size(), 1u);
  const std::string notice = localize_message("fr", message_keys::kPermissionTimeout);
  EXPECT_EQ(notices(), std::vector<std::string>{notice});

  // The whole turn as the workspace holds it.
  const std::string session = await([](std::shared_ptr<ChatThread> thread) -> asio::awaitable<std::string> {
    auto guard = co_await lock_chat_thread(*thread);
    co_return guard->session_id;
  }(thread_));
  ASSERT_FALSE(session.empty());
  auto store = make_pb_chat_store(client_);
  std::vector<Json> records;
  // Polls until sync has stored exactly three messages: the assistant text, the approval marked
  // expired, and the localized notice.
  ASSERT_TRUE(eventually([&] {
    auto listed = await(store->list_chat_messages(session));
    if (!listed || listed->size() != 3) return false;
    records = std::move(*listed);
    return base::text_at(records[2], "role") == "notice" &&
           base::text_at(base::json_member(records[1], "extra"), "decided") == "expired" &&
           base::json_member(records[0], "extra").contains("stopped");
  })) << records.size();
  EXPECT_EQ(records[0]["role"], "assistant");
  EXPECT_EQ(records[0]["content"], "Working");
  // The stored assistant message keeps the stopped flag and no longer has a streaming key.
  EXPECT_EQ(records[0]["extra"]["stopped"], true);
  EXPECT_FALSE(records[0]["extra"].contains("streaming"));
  EXPECT_EQ(records[1]["kind"], "approval");
  EXPECT_EQ(records[1]["extra"]["by"]["agent"], "agent1");
  EXPECT_EQ(records[2]["content"], notice);
}

// The decision comes near the time-out, on either side of it: whichever claims the request first,
// the agent gets one answer and the message shows the one that was sent.
TEST_F(TurnRoutesTest, DecisionAndTimeOutCrossingGiveOneAnswerAndAMatchingMark) {
  const Json steps = Json::array({Json{{"request", permission_request("sess-1", "edit")}}});
  const ScriptedAgent codex = configure("codex", {{"session/prompt", prompt_reply(steps)}, {"cancel_ends_prompt", true}});
  hold(codex, true);
  set_session_policy(*session_, kickoff_, std::nullopt, 1.0);  // 400 ms
  // The offsets straddle the 400 ms time-out. Which side a round lands on is not asserted, only
  // that the agent's answer and the message's mark agree.
  const std::chrono::milliseconds offsets[] = {330ms, 360ms, 380ms, 395ms, 405ms, 420ms, 450ms};
  // Counts the rounds the time-out won, to compare with the timeout reports at the end.
  std::size_t expired = 0;
  for (std::size_t round = 0; round < std::size(offsets); ++round) {
    // The notice count is taken before each round, so each round checks only its own notice.
    const std::size_t notices_before = notices().size();
    auto done = start_turn("Go");
    ASSERT_TRUE(eventually([&] { return of_kind("approval").size() == round + 1; }));
    const std::string cid = of_kind("approval").back()["cid"];
    std::this_thread::sleep_for(offsets[round]);
    await(apply_permission_decision(*turn_, cid, "allow_once"));
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << round;
    done.get();
    ASSERT_TRUE(eventually([&] { return answers_received(codex).size() == round + 1; })) << round;

    const Json answer = answers_received(codex)[round]["result"]["outcome"];
    const Json mark = of_kind("approval").back();
    // Whichever side wins, the approval mark is left with no state value.
    EXPECT_TRUE(mark["state"].is_null()) << round;
    if (answer == Json{{"outcome", "selected"}, {"optionId", "yes"}}) {
      EXPECT_EQ(mark["decided"], "apply") << round;
      EXPECT_EQ(notices().size(), notices_before) << round;
    } else {
      EXPECT_EQ(answer, (Json{{"outcome", "cancelled"}})) << round;
      EXPECT_EQ(mark["decided"], "expired") << round;
      EXPECT_TRUE(eventually([&] { return notices().size() == notices_before + 1; })) << round;
      ++expired;
    }
  }
  EXPECT_EQ(answers_received(codex).size(), std::size(offsets)) << "never a second answer";
  // Each expired round gives exactly one timeout report, and rounds that were decided first give
  // none.
  EXPECT_TRUE(eventually([&] { return count_phase(card_calls(), "timeout") == expired; }));
}

}  // namespace
}  // namespace veltrane::host
