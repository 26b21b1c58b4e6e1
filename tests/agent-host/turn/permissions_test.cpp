/*
 * Tests permission requests in a turn. Pure helpers derive waits, summaries, option kinds and
 * mapped modes. In the record lifecycle, record_permission_request lists a record in the turn data
 * and starts a question task and a time-out task, and take_permission_record and
 * take_permission_record_for_timeout remove the record and stop those tasks. TaskJournal supplies
 * task bodies that log each start and each teardown, so tests see when tasks begin, with which
 * wait, and when they end. A last group checks the bound on open question cards.
 */
#include "agent-host/src/turn/permissions.hpp"
#include "agent-host/src/turn/question_cards.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent-host/src/messages.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "tests/agent-host/turn/turn_testing.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/eventually.hpp"

namespace veltrane::test {
namespace {

using base::Json;
using namespace std::chrono_literals;

TEST(PermissionRecords, Waits) {
  struct Case {
    double timeout_min;
    std::int64_t timeout_ms;
    std::int64_t delay_ms;
  };
  // The expected rows fit a time-out of timeout_min minutes of 60 s and a question delay of half
  // of it, raised to the 30 s floor but never past the time-out. So 0.75 min gives 45 000 ms with
  // a delay of 30 000 ms, 0.4 min gives 24 000 ms for both, and 1e-9 min rounds to zero.
  const Case cases[] = {
      {1, 60'000, 30'000},  {10, 600'000, 300'000}, {0.4, 24'000, 24'000},
      {0.75, 45'000, 30'000}, {1e-9, 0, 0},
  };
  for (const auto& c : cases) {
    const auto waits = host::permission_waits(c.timeout_min, 60'000ms, 30'000ms);
    EXPECT_EQ(waits.timeout.count(), c.timeout_ms) << c.timeout_min;
    EXPECT_EQ(waits.question_delay.count(), c.delay_ms) << c.timeout_min;
  }
  // An input far past any duration range must still give a huge time-out and keep the
  // half-time-out delay.
  const auto huge = host::permission_waits(1e300, 60'000ms, 30'000ms);
  EXPECT_GT(huge.timeout, std::chrono::hours(24 * 365 * 1000)) << "saturates instead of overflowing";
  EXPECT_EQ(huge.question_delay, huge.timeout / 2);
}

TEST(PermissionRecords, Summary) {
  // A non-empty pending summary wins. An empty one falls back to the command, a pending that is
  // not an object falls back to tool_kind, and an empty object gives an empty text.
  EXPECT_EQ(host::permission_summary(Json::parse(R"({"pending":{"summary":"Edit a.txt"},"command":"x"})")),
            "Edit a.txt");
  EXPECT_EQ(host::permission_summary(Json::parse(R"({"pending":{"summary":""},"command":"rm -rf b"})")), "rm -rf b");
  EXPECT_EQ(host::permission_summary(Json::parse(R"({"pending":5,"tool_kind":"edit"})")), "edit");
  EXPECT_EQ(host::permission_summary(Json::parse(R"({})")), "");
  // The leading space counts toward the limit, so one space and 199 letters remain.
  const std::string long_text(300, 'a');
  EXPECT_EQ(host::permission_summary(Json{{"pending", {{"summary", " " + long_text}}}}), " " + std::string(199, 'a'))
      << "cut to 200 code units, not trimmed";
}

// Records which task bodies ran with which waits, and whether each found its record in the turn
// when it first looked.
struct TaskJournal {
  // One entry per body start: which body ran, for which request, the wait it was handed, and
  // whether the turn already listed the request then.
  struct Start {
    std::string kind;
    std::string request_id;
    std::chrono::milliseconds wait;
    bool record_found;
  };
  // Guards starts, which the task bodies append to on the runtime while the test thread reads it.
  std::mutex mutex;
  std::vector<Start> starts;
  // Counts body coroutines torn down; the Ended guard's destructor bumps it.
  std::atomic<int> ended{0};

  host::PermissionTaskBody body(std::string kind) {
    return [this, kind](std::string request_id, std::chrono::milliseconds wait,
                        std::weak_ptr<host::TurnState> weak) -> boost::asio::awaitable<void> {
      bool found = false;
      // If the turn is already gone, the lock fails and found stays false.
      if (auto turn = weak.lock()) {
        found = turn->data.read([&](const host::TurnData& data) {
          for (const auto& record : data.permission_records) {
            if (record.request_id == request_id) return true;
          }
          return false;
        });
      }
      {
        std::lock_guard lock(mutex);
        starts.push_back({kind, request_id, wait, found});
      }
      // The guard's destructor runs when the coroutine frame is destroyed, so an aborted task
      // shows up in ended even though its timer never fires.
      struct Ended {
        std::atomic<int>& count;
        ~Ended() { ++count; }
      } ended_mark{ended};
      // An hour-long wait keeps the body alive until its task is aborted or the runtime stops.
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(boost::asio::use_awaitable);
    };
  }
  // Two bodies, labelled "question" and "timeout" in the journal, in the order
  // PermissionTaskBodies takes them.
  host::PermissionTaskBodies bodies() { return {body("question"), body("timeout")}; }
  std::size_t started() {
    std::lock_guard lock(mutex);
    return starts.size();
  }
};

// Builds an approval message with a cid, a state.request_id and a pending summary "Run tests", the
// fields the recording checks below read back.
Json approval(std::string request_id, std::string cid = "a1") {
  return Json{{"cid", std::move(cid)},
              {"kind", "approval"},
              {"acp", Json::object()},
              {"state", {{"request_id", std::move(request_id)}}},
              {"pending", {{"summary", "Run tests"}}}};
}

class PermissionTurn : public testing::Test {
 protected:
  // Each test starts with kickoff push "kick1" and a one-minute time-out, the conditions under
  // which a request gets recorded.
  void SetUp() override { host::set_session_policy(fixture_.session(), "kick1", std::nullopt, 1.0); }
  // Request ids of the turn's records, in list order.
  std::vector<std::string> record_ids() {
    return fixture_.with_data([](host::TurnData& data) {
      std::vector<std::string> ids;
      for (const auto& record : data.permission_records) ids.push_back(record.request_id);
      return ids;
    });
  }

  TaskJournal journal_;  // outlives the fixture, whose end stops the tasks that write it
  TurnFixture fixture_;
};

TEST_F(PermissionTurn, RecordsTheRequestAndStartsItsTasksOnceItIsListed) {
  TurnSetup setup;
  setup.language = "de";
  // A separate fixture in German, so the first option label can be compared with the "de"
  // localization.
  TurnFixture german(setup);
  host::set_session_policy(german.session(), "kick1", std::nullopt, 1.0);
  host::record_permission_request(german.turn(), approval("r1"), journal_.bodies());
  // Both bodies must start, and each checks the turn data as it starts.
  ASSERT_TRUE(eventually([&] { return journal_.started() == 2; }));
  {
    std::lock_guard lock(journal_.mutex);
    for (const auto& start : journal_.starts) {
      EXPECT_TRUE(start.record_found) << start.kind << " looked before the record was listed";
      EXPECT_EQ(start.request_id, "r1");
      // A minute of 200 ms and a floor of 50 ms.
      EXPECT_EQ(start.wait, start.kind == "question" ? 100ms : 200ms) << start.kind;
    }
  }
  german.with_data([&](host::TurnData& data) {
    ASSERT_EQ(data.permission_records.size(), 1u);
    const auto& record = data.permission_records[0];
    EXPECT_EQ(record.cid, "a1");
    EXPECT_EQ(record.card_id, "card1");
    EXPECT_EQ(record.kickoff_push, "kick1");
    EXPECT_EQ(record.summary, "Run tests");
    // The record keeps the same labels that collect_permission_items gives for this turn, three of
    // them.
    EXPECT_EQ(record.option_labels, host::collect_permission_items(german.turn()));
    EXPECT_EQ(record.option_labels.size(), 3u);
    EXPECT_EQ(record.option_labels[0],
              host::localize_message("de", "assistant.acp.permission_q.allow_once"));
    // No question card has been posted yet, so question_id stays empty.
    EXPECT_EQ(record.question_id, "");
    EXPECT_FALSE(record.timed_out);
  });
}

TEST_F(PermissionTurn, NothingIsRecordedWithoutATimeOutAKickoffOrARequestId) {
  struct Case {
    const char* name;
    std::string push;
    double timeout_min;
    Json message;
  };
  // Each case breaks one condition: a zero or negative time-out, an empty kickoff push, a request
  // id that is a number, or no state at all.
  const Case cases[] = {
      {"no time-out", "kick1", 0, approval("r1")},
      {"negative time-out", "kick1", -1, approval("r1")},
      {"no kickoff", "", 1, approval("r1")},
      {"request id not a text", "kick1", 1, Json{{"state", {{"request_id", 7}}}}},
      {"no state", "kick1", 1, Json{{"cid", "a"}}},
  };
  for (const auto& c : cases) {
    // The policy is set anew per case, so each case tests only its own condition.
    host::set_session_policy(fixture_.session(), c.push, std::nullopt, c.timeout_min);
    host::record_permission_request(fixture_.turn(), c.message, journal_.bodies());
    EXPECT_TRUE(record_ids().empty()) << c.name;
  }
  // Running an empty coroutine on the runtime gives any queued task a turn before the starts are
  // counted.
  fixture_.runtime().call([]() -> boost::asio::awaitable<void> { co_return; });
  EXPECT_EQ(journal_.started(), 0u);
}

TEST_F(PermissionTurn, TakingARecordAbortsItsTasksAndDismissesOnlyAPostedCardThatDidNotTimeOut) {
  struct Case {
    const char* name;
    std::string question_id;
    bool timed_out;
    bool dismissed;
  };
  // Only a record with a posted question that has not timed out must lead to a dismissal call.
  const Case cases[] = {
      {"posted", "q1", false, true},
      {"never posted", "", false, false},
      {"timed out", "q1", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "r" + std::to_string(++n);
    host::record_permission_request(fixture_.turn(), approval(id), journal_.bodies());
    fixture_.with_data([&](host::TurnData& data) {
      // Sets the fields the take path checks, directly on the newest record.
      data.permission_records.back().question_id = c.question_id;
      data.permission_records.back().timed_out = c.timed_out;
    });
    // Each case adds two starts, so after case n there are 2n.
    ASSERT_TRUE(eventually([&] { return journal_.started() == 2u * n; }));
    // Taking must end exactly this record's two tasks.
    const int ended_before = journal_.ended;
    host::take_permission_record(fixture_.turn(), id);
    EXPECT_TRUE(record_ids().empty()) << c.name;
    ASSERT_TRUE(eventually([&] { return journal_.ended == ended_before + 2; })) << c.name;
    host::take_permission_record(fixture_.turn(), id);  // twice: nothing more
  }
  ASSERT_TRUE(eventually([&] { return fixture_.runtime().group().running() == 0; }));
  const auto dismissals = fixture_.backend().calls_of("question");
  ASSERT_EQ(dismissals.size(), 1u);
  // The single dismissal names the card and the question of the "posted" case.
  EXPECT_EQ(dismissals[0].ids, (std::vector<std::string>{"card1", "q1"}));
}

TEST_F(PermissionTurn, TakingKeepsTheOrderOfTheOthers) {
  for (const char* id : {"a", "b", "c"}) host::record_permission_request(fixture_.turn(), approval(id), journal_.bodies());
  host::take_permission_record(fixture_.turn(), "b");
  // An unknown id leaves the list as it is.
  host::take_permission_record(fixture_.turn(), "zz");
  EXPECT_EQ(record_ids(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(PermissionTurn, TheTimeOutTaskTakesItsRecordAndGoesOn) {
  host::record_permission_request(fixture_.turn(), approval("r1"), journal_.bodies());
  ASSERT_TRUE(eventually([&] { return journal_.started() == 2; }));
  // This take returns the time-out task's handle instead of aborting it, while the question task
  // is ended.
  auto own = host::take_permission_record_for_timeout(fixture_.turn(), "r1");
  EXPECT_TRUE(record_ids().empty());
  ASSERT_TRUE(eventually([&] { return journal_.ended == 1; })) << "the question task ends";
  EXPECT_FALSE(own.is_finished()) << "the time-out task goes on";
  EXPECT_TRUE(host::take_permission_record_for_timeout(fixture_.turn(), "r1").is_finished())
      << "an absent record gives an empty handle";
  own.abort();
  EXPECT_TRUE(eventually([&] { return journal_.ended == 2; }));
}

// A turn may run without a backend (the turn itself tests for one): its permission request then
// posts no question card and reports no time-out, and nothing else breaks.
TEST_F(PermissionTurn, WithoutABackendNoQuestionCardIsPosted) {
  // The fixture's backend still records calls, so an empty "permission" list below shows that the
  // turn did not reach it.
  fixture_.turn().backend = nullptr;
  // The real task bodies run here, not the journal's.
  host::record_permission_request(fixture_.turn(), approval("r1"), host::permission_task_bodies());
  // The question is due after 100 ms, the time-out after 200 ms.
  std::this_thread::sleep_for(400ms);
  fixture_.with_data([](host::TurnData& data) {
    EXPECT_EQ(data.questions_posted, 0u);
    ASSERT_EQ(data.permission_records.size(), 1u) << "no decision row, so the time-out leaves it";
    EXPECT_EQ(data.permission_records[0].question_id, "");
  });
  EXPECT_TRUE(fixture_.backend().calls_of("permission").empty());
}

// A chat shows at most sixteen open questions: another one is refused (logged once per run of
// refusals), and so is every question once the turn has ended.
TEST(QuestionCardBound, AtMostSixteenOpenQuestionsAndNoneAfterTheTurn) {
  clear_captured_agent_log_lines();
  TurnFixture fixture;
  // Runs the awaitable to completion on the runtime and returns its answer.
  const auto may_post = [&] { return fixture.runtime().run(host::may_post_question_card(fixture.turn())); };
  const auto ask = [](int n) {
    // Odd n gives an ask and even n an approval; all are marked "acp" and undecided, so each
    // counts as open.
    return Json{{"cid", "q" + std::to_string(n)}, {"kind", n % 2 ? "ask" : "approval"}, {"acp", true}, {"decided", ""}};
  };
  EXPECT_FALSE(may_post()) << "no turn under way";
  fixture.begin("m1");
  EXPECT_TRUE(may_post());

  std::vector<Json> rows;
  for (int n = 0; n < 15; ++n) rows.push_back(ask(n));
  // Decided questions, and approvals that are not the agent's, do not count.
  rows.push_back(Json{{"kind", "approval"}, {"acp", true}, {"decided", "apply"}});
  rows.push_back(Json{{"kind", "ask"}, {"acp", true}, {"decided", "expired"}});
  rows.push_back(Json{{"kind", "approval"}, {"decided", ""}});
  fixture.add_messages(std::move(rows));
  // Fifteen open questions leave room for one more.
  EXPECT_TRUE(may_post());
  fixture.add_messages({ask(15)});
  // The sixteenth fills the bound; a second refusal in the same run adds no log line.
  EXPECT_FALSE(may_post());
  EXPECT_FALSE(may_post());
  const std::string logged =
      "agent host: the chat already shows 16 questions for the user; the agent's further questions are cancelled";
  EXPECT_EQ(captured_agent_log_lines(), (std::vector<std::string>{logged}));

  // One answered: room again; the next run of refusals is logged again.
  fixture.runtime().edit(fixture.thread(), [](host::ChatThreadState& state) { state.messages.front()["decided"] = "apply"; });
  // Answering the first message leaves fifteen open.
  EXPECT_TRUE(may_post());
  fixture.add_messages({ask(16)});
  EXPECT_FALSE(may_post());
  EXPECT_EQ(captured_agent_log_lines(), (std::vector<std::string>{logged, logged}));

  // The turn ends: its questions are expired, and no new one is shown.
  fixture.runtime().edit(fixture.thread(), [](host::ChatThreadState& state) {
    for (auto& message : state.messages) message["decided"] = "expired";
  });
  // Clearing message_cid is how this test ends the turn; with no turn under way, no card may be
  // posted.
  fixture.with_data([](host::TurnData& data) { data.message_cid.clear(); });
  EXPECT_FALSE(may_post());
}

TEST(PermissionAnswers, OptionKind) {
  // Expected: the first option maps to allow_once, the second to allow_always, and the third and
  // any unmatched label to reject.
  const std::vector<std::string> options = {"Allow", "Always", "Deny"};
  const std::vector<std::string> twice = {"Same", "Same", "No"};
  const std::vector<std::string> single = {"Only"};
  EXPECT_EQ(host::permission_option_kind("Allow", options), "allow_once");
  EXPECT_EQ(host::permission_option_kind("Always", options), "allow_always");
  EXPECT_EQ(host::permission_option_kind("Deny", options), "reject");
  EXPECT_EQ(host::permission_option_kind("Other", options), "reject");
  EXPECT_EQ(host::permission_option_kind("", options), "reject");
  // A repeated label resolves to its first place.
  EXPECT_EQ(host::permission_option_kind("Same", twice), "allow_once");
  // With a single option, an unmatched label is still reject.
  EXPECT_EQ(host::permission_option_kind("Other", single), "reject");
  EXPECT_EQ(host::permission_option_kind("x", {}), "reject");
}

TEST(PermissionAnswers, FindMappedMode) {
  const std::vector<std::string> levels = {"ask", "accept_edits", "autonomous"};
  const Json mapping = Json::parse(R"({"ask":"default","accept_edits":"bypass","autonomous":"bypass","other":5})");
  // Of the levels mapped to "bypass", the first in levels order wins, so accept_edits and not
  // autonomous.
  EXPECT_EQ(host::find_mapped_mode(levels, mapping, "bypass"), "accept_edits");
  EXPECT_EQ(host::find_mapped_mode(levels, mapping, "default"), "ask");
  EXPECT_EQ(host::find_mapped_mode(levels, mapping, "plan"), std::nullopt);
  EXPECT_EQ(host::find_mapped_mode({}, mapping, "bypass"), std::nullopt);
  // The mapped value 5 is a number, so it does not match the text "5".
  EXPECT_EQ(host::find_mapped_mode(std::vector<std::string>{"other"}, mapping, "5"), std::nullopt);
  // A mapping that is not an object finds nothing.
  EXPECT_EQ(host::find_mapped_mode(levels, Json::array(), "bypass"), std::nullopt);
}

}  // namespace
}  // namespace veltrane::test
