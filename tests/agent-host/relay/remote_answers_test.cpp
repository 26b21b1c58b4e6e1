/*
 * Tests how remote answers to an agent's questions become answer records, and how the relay finds
 * asks and approvals that still wait. collect_remote_answer reads a remote message against one
 * conversation row. It returns whether that row is an open question and appends at most one
 * AskAnswer or ApprovalAnswer to the caller's vector. remote_option maps a choice text to an
 * option. open_relayed_asks and pending_ask_of_message pick waiting asks, while
 * is_pending_relayed_approval and relayed_approval_cids pick relayed approvals whose request is
 * gone.
 */
#include "agent-host/src/relay/remote_answers.hpp"

#include <gtest/gtest.h>
#include "tests/support/json_parse.hpp"

namespace veltrane::host {
namespace {

using base::Json;

using veltrane::test::parse;

using veltrane::test::rows_of;

// An open ask: a truthy acp flag, no decided key and a text request id inside state.
constexpr const char* kOpenAsk = R"({"cid": "q1", "kind": "ask", "acp": true, "state": {"request_id": "r1"}})";
// An open approval: acp is truthy as the number 1, and the numeric request id 7 still counts as
// open here.
constexpr const char* kOpenApproval = R"({"cid": "p1", "kind": "approval", "acp": 1, "state": {"request_id": 7}})";

// The answers come from remote_answer.answers when remote_answer is an object, and from the
// message's own answers when it is any other truthy value.
TEST(CollectRemoteAnswer, AnAsksAnswersComeFromOneOfThreeShapes) {
  struct Row {
    const char* name;
    std::string remote;
    std::optional<std::string> answers;  // the answer record's answers; nullopt: none
  };
  // Each row's answers value is taken as it stands, of any JSON kind, so a text or an array passes
  // through unchanged.
  for (const Row& row : {
           Row{"answers_inside_remote_answer", R"({"remote_answer": {"answers": {"q": "yes"}}, "answers": {"q": "no"}})",
               R"({"q": "yes"})"},
           Row{"object_without_answers_gives_none", R"({"remote_answer": {"at": "t"}, "answers": {"q": "no"}})",
               std::nullopt},
           Row{"empty_object_gives_none", R"({"remote_answer": {}, "answers": {"q": "no"}})", std::nullopt},
           Row{"null_answers_give_none", R"({"remote_answer": {"answers": null}})", std::nullopt},
           Row{"truthy_flag_reads_the_messages_own", R"({"remote_answer": true, "answers": {"q": "no"}})",
               R"({"q": "no"})"},
           Row{"truthy_text_reads_the_messages_own", R"({"remote_answer": "done", "answers": [1, 2]})", "[1, 2]"},
           Row{"truthy_flag_without_own_answers", R"({"remote_answer": 1})", std::nullopt},
           Row{"answers_of_any_kind", R"({"remote_answer": {"answers": "free text"}})", R"("free text")"},
       }) {
    std::vector<RemoteAnswer> answers;
    // Every row here is open, so the call must return true whatever shape the remote answer has.
    EXPECT_TRUE(collect_remote_answer(parse(row.remote), parse(kOpenAsk), answers)) << row.name;
    ASSERT_EQ(answers.size(), 1u) << row.name;
    // An answer record with no answers still carries the row's cid, so the caller can tell which
    // ask was answered.
    const AskAnswer expected{"q1", row.answers ? std::optional(parse(*row.answers)) : std::nullopt};
    EXPECT_EQ(answers[0], RemoteAnswer(expected)) << row.name;
  }
}

// The return value says only whether the row is open; whether a record is added depends on the
// remote message and on the decided flag.
TEST(CollectRemoteAnswer, OpenQuestionsAnswerTrueAndAddAtMostOneRecord) {
  struct Row {
    const char* name;
    std::string remote;
    std::string row;
    bool open;
    std::optional<RemoteAnswer> answer;
  };
  for (const Row& row : {
           // A missing, false or empty remote_answer leaves an open ask unanswered: true is
           // returned and nothing is added.
           Row{"ask_without_remote_answer", R"({"answers": {"q": 1}})", kOpenAsk, true, std::nullopt},
           Row{"ask_remote_answer_false", R"({"remote_answer": false})", kOpenAsk, true, std::nullopt},
           Row{"ask_remote_answer_empty_text", R"({"remote_answer": ""})", kOpenAsk, true, std::nullopt},
           Row{"ask_decided", R"({"remote_answer": {"answers": {}}})",
               R"({"cid": "q1", "kind": "ask", "acp": true, "decided": true, "state": {"request_id": "r1"}})", true,
               std::nullopt},
           Row{"ask_cid_not_a_text", R"({"remote_answer": {"answers": 1}})",
               R"({"cid": 3, "kind": "ask", "acp": true, "state": {"request_id": "r1"}})", true,
               AskAnswer{"", Json(1)}},
           Row{"ask_of_no_local_agent", R"({"remote_answer": {"answers": 1}})",
               R"({"cid": "q1", "kind": "ask", "state": {"request_id": "r1"}})", false, std::nullopt},
           Row{"ask_request_gone", R"({"remote_answer": {"answers": 1}})",
               R"({"cid": "q1", "kind": "ask", "acp": true, "state": {"request_id": ""}})", false, std::nullopt},
           Row{"ask_without_state", R"({"remote_answer": {"answers": 1}})", R"({"cid": "q1", "kind": "ask", "acp": true})",
               false, std::nullopt},
           Row{"approval_allow_once", R"({"remote_choice": "allow_once"})", kOpenApproval, true,
               ApprovalAnswer{"p1", "allow_once"}},
           Row{"approval_allow_always", R"({"remote_choice": "allow_always"})", kOpenApproval, true,
               ApprovalAnswer{"p1", "allow_always"}},
           Row{"approval_other_case_rejects", R"({"remote_choice": "Allow_once"})", kOpenApproval, true,
               ApprovalAnswer{"p1", "reject"}},
           Row{"approval_anything_else_rejects", R"({"remote_choice": "deny"})", kOpenApproval, true,
               ApprovalAnswer{"p1", "reject"}},
           Row{"approval_empty_choice", R"({"remote_choice": ""})", kOpenApproval, true, std::nullopt},
           Row{"approval_choice_not_a_text", R"({"remote_choice": true})", kOpenApproval, true, std::nullopt},
           Row{"approval_decided", R"({"remote_choice": "allow_once"})",
               R"({"cid": "p1", "kind": "approval", "acp": true, "decided": "expired", "state": {"request_id": 7}})",
               true, std::nullopt},
           Row{"approval_answered_with_an_ask_answer", R"({"remote_answer": {"answers": 1}})", kOpenApproval, true,
               std::nullopt},
           Row{"plain_message", R"({"remote_choice": "allow_once"})", R"({"cid": "m", "role": "user"})", false,
               std::nullopt},
       }) {
    // The vector starts with one record, which shows that new answers are appended and earlier
    // ones are kept.
    std::vector<RemoteAnswer> answers{ApprovalAnswer{"earlier", "reject"}};
    EXPECT_EQ(collect_remote_answer(parse(row.remote), parse(row.row), answers), row.open) << row.name;
    // The size is 2 only when a record was expected, so no row may add more than one.
    ASSERT_EQ(answers.size(), row.answer ? 2u : 1u) << row.name;
    if (row.answer) {
      EXPECT_EQ(answers[1], *row.answer) << row.name;
    }
  }
}

// The match is exact: letter case, trailing spaces and prefixes all give reject.
TEST(RemoteOption, OnlyTheTwoAllowTextsAllow) {
  EXPECT_EQ(remote_option("allow_once"), "allow_once");
  EXPECT_EQ(remote_option("allow_always"), "allow_always");
  for (std::string_view other : {"", "reject", "ALLOW_ALWAYS", "allow_once ", "allow"}) {
    EXPECT_EQ(remote_option(other), "reject") << other;
  }
}

// An ask waits only when it is of kind ask, has a truthy acp, no decided flag, a text request id
// and sending not set to true, for example a7 with sending false.
TEST(OpenRelayedAsks, WaitingAsksOfLocalAgentsInOrder) {
  const std::vector<Json> rows = rows_of(R"([
      {"cid": "a1", "kind": "ask", "acp": true, "state": {"request_id": "r1"}, "ask": {"questions": []}},
      {"cid": "a2", "kind": "ask", "acp": true, "sending": true, "state": {"request_id": "r2"}},
      {"cid": "a3", "kind": "ask", "acp": true, "decided": 1, "state": {"request_id": "r3"}},
      {"cid": "a4", "kind": "ask", "state": {"request_id": "r4"}},
      {"cid": "a5", "kind": "ask", "acp": true, "state": {"request_id": 5}},
      {"cid": "a6", "kind": "approval", "acp": true, "state": {"request_id": "r6"}},
      {"cid": "a7", "kind": "ask", "acp": true, "sending": false, "state": {"request_id": "r7"}}])");
  // a1 carries its ask object and a7, which has none, gets a null Json; order follows the rows.
  EXPECT_EQ(open_relayed_asks(rows),
            (std::vector<PendingAsk>{{"a1", "r1", Json{{"questions", Json::array()}}}, {"a7", "r7", Json()}}));
  // a5's numeric request id is not a text, so it is not a waiting ask.
  EXPECT_FALSE(pending_ask_of_message(rows[4])) << "a request id that is not a text";
  ASSERT_TRUE(pending_ask_of_message(rows[5]));
  // pending_ask_of_message ignores the kind, so the approval a6 still yields its request id.
  EXPECT_EQ(pending_ask_of_message(rows[5])->request_id, "r6") << "any kind of row with a waiting request";
}

// A relayed approval is pending here when its request id is missing or falsy, which is the reverse
// of an open question.
TEST(RelayedApprovalCids, RelayedApprovalsWhoseRequestIsGone) {
  struct Row {
    const char* name;
    std::string row;
    bool pending;
  };
  for (const Row& row : {
           // A missing state, an empty text and zero all count as a request that is gone.
           Row{"no_state", R"({"kind": "approval", "acp": true, "relay": true})", true},
           Row{"empty_request_id", R"({"kind": "approval", "acp": true, "relay": true, "state": {"request_id": ""}})", true},
           Row{"zero_request_id", R"({"kind": "approval", "acp": true, "relay": true, "state": {"request_id": 0}})", true},
           Row{"request_waits", R"({"kind": "approval", "acp": true, "relay": true, "state": {"request_id": "r"}})", false},
           Row{"not_relayed", R"({"kind": "approval", "acp": true})", false},
           Row{"decided", R"({"kind": "approval", "acp": true, "relay": true, "decided": true})", false},
           Row{"not_local", R"({"kind": "approval", "relay": true})", false},
           Row{"an_ask", R"({"kind": "ask", "acp": true, "relay": true})", false},
       }) {
    EXPECT_EQ(is_pending_relayed_approval(parse(row.row)), row.pending) << row.name;
  }
  // An empty request id: no open question for collect_remote_answer, but a pending relayed approval.
  const Json gone = parse(R"({"cid": "p", "kind": "approval", "acp": true, "relay": true, "state": {"request_id": ""}})");
  std::vector<RemoteAnswer> answers;
  // The same row is not open for collect_remote_answer, so the choice is dropped and false is
  // returned.
  EXPECT_FALSE(collect_remote_answer(parse(R"({"remote_choice": "allow_once"})"), gone, answers));
  EXPECT_TRUE(answers.empty());
  // Only relayed approvals are listed; a cid that is not a text shows up as an empty string.
  EXPECT_EQ(relayed_approval_cids(rows_of(R"([{"cid": "x", "kind": "approval", "acp": true, "relay": true},
                                               {"cid": "y", "kind": "approval", "acp": true},
                                               {"cid": 4, "kind": "approval", "acp": true, "relay": true}])")),
            (std::vector<std::string>{"x", ""}));
}

}  // namespace
}  // namespace veltrane::host
