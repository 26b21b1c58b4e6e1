// Chat-message record events of a held chat: how a create, update or delete changes the local
// copy (where a new message goes, what an echo, an unknown record or an open question does), and
// the whole event on a held chat: decisions made in the workspace answering the agent, and new
// user messages handed to the intake once.
#include "agent-host/src/host/message_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/chat/history.hpp"
#include "agent-host/src/cid.hpp"
#include "agent-host/src/relay/core.hpp"
#include "tests/agent-host/relay/chat_fixture.hpp"
#include "tests/support/json_parse.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using ::testing::ElementsAre;

// A record event's record of session "sess1".
Json message_event_record(std::string id, Json seq, std::string role = "user", std::string device = "web") {
  // The session is fixed to "sess1", the session that `state_with_seqs` and the fixture hold, so
  // records match unless a test changes or removes it.
  Json record = {{"id", std::move(id)}, {"session", "sess1"}, {"role", std::move(role)},
                 {"content", "hello"},  {"device", std::move(device)}};
  // A null `seq` leaves the key out, so a row can pass `nullptr` to test a record with no `seq` at
  // all.
  if (!seq.is_null()) record["seq"] = std::move(seq);
  return record;
}

// A thread state of session "sess1" whose rows are stored under the given seqs (none: the row is
// not stored yet); row i has cid "c<i>" and record id "m<i>".
ChatThreadState state_with_seqs(const std::vector<std::optional<std::uint64_t>>& seqs) {
  // A default state has an empty `session_id`; the unbound case in `EventsThatChangeNothing`
  // relies on that.
  ChatThreadState state;
  state.session_id = "sess1";
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    const std::string cid = "c" + std::to_string(i);
    state.messages.push_back(Json{{"cid", cid}, {"role", "assistant"}, {"content", "x"}});
    // Only rows with a seq get a `StoredRow`. Its digest is of `{}`, not of the row's text, so a
    // test can tell whether an apply rewrote the stored text.
    if (seqs[i]) state.stored[cid] = StoredRow{"m" + std::to_string(i), text_digest("{}"), *seqs[i]};
  }
  return state;
}

// Lists the thread's cids in row order, so a test can check where an insert landed.
std::vector<std::string> cids_of(const ChatThreadState& state) {
  std::vector<std::string> out;
  for (const Json& message : state.messages) out.push_back(get_record_cid(message));
  return out;
}

TEST(MessageRecordApply, ACreateGoesAfterTheLastRowWhoseSeqIsNotAboveItsOwn) {
  struct Row {
    const char* name;
    std::vector<std::optional<std::uint64_t>> seqs;
    Json seq;  // the record's `seq`; null: missing
    std::vector<std::string> order;
  };
  // The expected orders show how the position is found. Reading from the back, the new row goes
  // after the first row that is unstored or whose seq is not above its own. For example, with seqs
  // 3, 7, 9 and seq 5, both 9 and 7 are above 5 and 3 is not, so `r_new` follows c0. A `seq` that
  // is not a non-negative integer counts as 0.
  const std::vector<Row> rows = {
      {"between 3 and 7", {3, 7, 9}, 5, {"c0", "r_new", "c1", "c2"}},
      {"equal seq goes after", {3, 7, 9}, 7, {"c0", "c1", "r_new", "c2"}},
      {"zero to the front", {3, 7, 9}, 0, {"r_new", "c0", "c1", "c2"}},
      {"highest to the end", {3, 7, 9}, 12, {"c0", "c1", "c2", "r_new"}},
      {"a trailing unstored row stops the walk", {3, 7, std::nullopt}, 5, {"c0", "c1", "c2", "r_new"}},
      {"negative counts as zero", {3, 7, 9}, -4, {"r_new", "c0", "c1", "c2"}},
      {"fractional counts as zero", {3, 7, 9}, 5.5, {"r_new", "c0", "c1", "c2"}},
      {"text counts as zero", {3, 7, 9}, "5", {"r_new", "c0", "c1", "c2"}},
      {"missing counts as zero", {3, 7, 9}, nullptr, {"r_new", "c0", "c1", "c2"}},
      {"empty thread", {}, 5, {"r_new"}},
      // Above the signed range: compared as a signed number it is negative, so it goes first.
      {"beyond the signed range", {3}, Json(std::uint64_t{1} << 63), {"r_new", "c0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh state for each row, because each create changes the thread.
    ChatThreadState state = state_with_seqs(row.seqs);
    std::vector<RemoteAnswer> decisions;
    const auto result = apply_message_record(state, "dev1", "create", message_event_record("new", row.seq), decisions);
    // The new row's cid is "r_" followed by the record id.
    EXPECT_EQ(result, (MessageApplyResult{MessageApplyKind::inserted, "r_new"}));
    EXPECT_EQ(cids_of(state), row.order);
    ASSERT_TRUE(state.stored.contains("r_new"));
    EXPECT_EQ(state.stored["r_new"].id, "new");
    // A create never yields an answer for the agent.
    EXPECT_TRUE(decisions.empty());
  }
}

TEST(MessageRecordApply, ACreateRecordsTheMessageAndRaisesTheHighestSeq) {
  ChatThreadState state = state_with_seqs({3});
  state.last_seq = 3;
  std::vector<RemoteAnswer> decisions;
  Json record = message_event_record("m9", 8);
  // The fields under `extra` are merged into the row as top-level keys, as the `files` check below
  // shows.
  record["extra"] = {{"files", Json::array({"a.txt"})}};
  apply_message_record(state, "dev1", "create", record, decisions);
  // `last_seq` only goes up: 3 becomes 8 here, and the create with seq 1 below leaves it at 8.
  EXPECT_EQ(state.last_seq, 8u);
  const Json& inserted = state.messages.back();
  EXPECT_EQ(inserted["cid"], "r_m9");
  EXPECT_EQ(inserted["role"], "user");
  EXPECT_EQ(inserted["content"], "hello");
  EXPECT_EQ(inserted["files"], Json::array({"a.txt"}));
  EXPECT_EQ(state.stored["r_m9"].seq, 8u);
  // The stored digest is of the row's text as inserted, so a later echo of the same text can be
  // recognised.
  EXPECT_EQ(state.stored["r_m9"].digest, text_digest(message_json_text(inserted)));

  // A lower seq leaves the highest alone.
  apply_message_record(state, "dev1", "create", message_event_record("m10", 1), decisions);
  EXPECT_EQ(state.last_seq, 8u);
}

TEST(MessageRecordApply, EventsThatChangeNothing) {
  struct Row {
    const char* name;
    std::string action;
    Json record;
  };
  // Uses the stored record id "m0", so only the session mismatch can be what stops the create.
  Json other_session = message_event_record("m0", 1);
  other_session["session"] = "sess2";
  Json no_session = message_event_record("new", 1);
  no_session.erase("session");
  Json numeric_session = message_event_record("new", 1);
  numeric_session["session"] = 5;
  // Each row must leave the thread as it was and return a default `MessageApplyResult`, which
  // means nothing was applied.
  const std::vector<Row> rows = {
      {"another session", "create", other_session},
      {"no session", "create", no_session},
      {"a session that is no text", "create", numeric_session},
      {"a create of a stored record", "create", message_event_record("m0", 1)},
      {"an echo of this computer's create", "create", message_event_record("new", 1, "user", "dev1")},
      {"an echo of this computer's update", "update", message_event_record("m0", 1, "user", "dev1")},
      {"an update of an unknown record", "update", message_event_record("unknown", 1)},
      {"a delete of an unknown record", "delete", message_event_record("unknown", 1)},
      {"an unknown action", "upsert", message_event_record("new", 1)},
      {"an action in capitals", "CREATE", message_event_record("new", 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows c0 and c1 are stored as records m0 and m1.
    ChatThreadState state = state_with_seqs({1, 2});
    // A copy taken before the apply, to compare messages and stored rows against afterwards.
    const ChatThreadState before = state;
    std::vector<RemoteAnswer> decisions;
    EXPECT_EQ(apply_message_record(state, "dev1", row.action, row.record, decisions), MessageApplyResult{});
    EXPECT_EQ(state.messages, before.messages);
    // Only the count of stored rows is compared; a changed entry would not show up here.
    EXPECT_EQ(state.stored.size(), before.stored.size());
    EXPECT_TRUE(decisions.empty());
  }

  // A thread that has no chat session yet takes nothing, an empty `session` included.
  ChatThreadState unbound;
  Json empty_session = message_event_record("new", 1);
  empty_session["session"] = "";
  std::vector<RemoteAnswer> decisions;
  // An empty `session` on the record does not match the empty `session_id` of an unbound thread.
  EXPECT_EQ(apply_message_record(unbound, "dev1", "create", empty_session, decisions), MessageApplyResult{});
  EXPECT_TRUE(unbound.messages.empty());
}

// The record id "m1" is found through the stored table's entry for cid c1. The row keeps its cid
// and takes the record's content.
TEST(MessageRecordApply, AnUpdateReplacesTheRowAndItsStoredText) {
  ChatThreadState state = state_with_seqs({1, 2});
  std::vector<RemoteAnswer> decisions;
  Json record = message_event_record("m1", 2, "assistant");
  record["content"] = "edited";
  EXPECT_EQ(apply_message_record(state, "dev1", "update", record, decisions),
            (MessageApplyResult{MessageApplyKind::replaced, "c1"}));
  EXPECT_EQ(state.messages[1]["content"], "edited");
  EXPECT_EQ(state.messages[1]["cid"], "c1");
  // After a replace, the digest and seq of the stored row follow the new text.
  EXPECT_EQ(state.stored["c1"].digest, text_digest(message_json_text(state.messages[1])));
  EXPECT_EQ(state.stored["c1"].seq, 2u);
}

TEST(MessageRecordApply, ADeleteRemovesEveryRowWithTheCidEvenFromThisComputer) {
  ChatThreadState state = state_with_seqs({1, 2});
  // The copy gives c1 two rows, to show that the delete removes both of them.
  state.messages.push_back(state.messages[1]);  // a duplicate row of c1
  std::vector<RemoteAnswer> decisions;
  // Device "dev1" is this computer. A create or update from it counts as an echo, but a delete
  // from it is still applied.
  EXPECT_EQ(apply_message_record(state, "dev1", "delete", message_event_record("m1", 2, "user", "dev1"), decisions),
            (MessageApplyResult{MessageApplyKind::removed, "c1"}));
  EXPECT_EQ(cids_of(state), (std::vector<std::string>{"c0"}));
  EXPECT_FALSE(state.stored.contains("c1"));

  // The record is forgotten: a later update of it changes nothing.
  EXPECT_EQ(apply_message_record(state, "dev1", "update", message_event_record("m1", 2), decisions),
            MessageApplyResult{});
}

// An open question of the agent as the thread holds it.
Json open_question(std::string cid, std::string kind, Json extra = Json::object()) {
  // `acp` and `state.request_id` "7" make the question an open one. The "7" is the request that
  // `answers()` later reports, as in "permission 7 …".
  Json row = {{"cid", std::move(cid)}, {"role", "assistant"}, {"kind", std::move(kind)},
              {"acp", true},           {"state", {{"request_id", "7"}}}};
  // Keys in `extra` replace the defaults; for example, `{"state", nullptr}` removes the request
  // id.
  for (auto& [key, value] : extra.items()) row[key] = value;
  return row;
}

TEST(MessageRecordApply, AnUpdateOfAnOpenQuestionKeepsTheLocalCopyAndCollectsTheAnswer) {
  struct Row {
    const char* name;
    Json local;
    Json extra;  // the record's `extra`
    std::vector<RemoteAnswer> decisions;
  };
  const Json answers = {{"colour", "red"}};
  // Only `allow_once` and `allow_always` pass through as they are; any other `remote_choice`, such
  // as "Deny", becomes "reject". A question already `decided` yields no answer.
  const std::vector<Row> rows = {
      {"approval allowed always", open_question("c0", "approval"), {{"remote_choice", "allow_always"}},
       {ApprovalAnswer{"c0", "allow_always"}}},
      {"approval allowed once", open_question("c0", "approval"), {{"remote_choice", "allow_once"}},
       {ApprovalAnswer{"c0", "allow_once"}}},
      {"approval with another choice", open_question("c0", "approval"), {{"remote_choice", "Deny"}},
       {ApprovalAnswer{"c0", "reject"}}},
      {"approval without a choice", open_question("c0", "approval"), Json::object(), {}},
      {"approval already decided", open_question("c0", "approval", {{"decided", "apply"}}),
       {{"remote_choice", "allow_once"}}, {}},
      {"ask answered", open_question("c0", "ask"), {{"remote_answer", true}, {"answers", answers}},
       {AskAnswer{"c0", answers}}},
      {"ask answered without answers", open_question("c0", "ask"), {{"remote_answer", true}, {"answers", nullptr}},
       {AskAnswer{"c0", std::nullopt}}},
  };
  // The question is this computer's own message (its device stays when the workspace writes the
  // decision) or came from elsewhere; an update of its own that decides nothing is an echo.
  for (const Row& row : rows) {
    // The answer is collected whether the update came from another device or from this one.
    for (const char* writer : {"web", "dev1"}) {
      SCOPED_TRACE(std::string(row.name) + ", written by '" + writer + "'");
      ChatThreadState state = state_with_seqs({1});
      state.messages[0] = row.local;
      Json record = message_event_record("m0", 1, "assistant", writer);
      record["kind"] = row.local["kind"];
      record["extra"] = row.extra;
      std::vector<RemoteAnswer> decisions;
      // An update from this computer that decides nothing is an echo and returns nothing. Every
      // other case reports `protected_copy` for c0.
      const MessageApplyResult expected = row.decisions.empty() && std::string_view(writer) == "dev1"
                                              ? MessageApplyResult{}
                                              : MessageApplyResult{MessageApplyKind::protected_copy, "c0"};
      EXPECT_EQ(apply_message_record(state, "dev1", "update", record, decisions), expected);
      // The open question's local row is kept exactly as it was; only the decision is collected.
      EXPECT_EQ(state.messages[0], row.local);
      // The stored digest stays the `{}` one, so the protected copy does not take on the backend's
      // text.
      EXPECT_EQ(state.stored["c0"].digest, text_digest("{}"));
      EXPECT_EQ(decisions, row.decisions);
    }
  }

  // A question whose request is gone is no longer protected: the backend's copy replaces it.
  ChatThreadState state = state_with_seqs({1});
  // Without `state` there is no request left to answer, so the backend's row replaces the local
  // one.
  state.messages[0] = open_question("c0", "approval", {{"state", nullptr}});
  Json record = message_event_record("m0", 1, "assistant");
  record["kind"] = "approval";
  record["extra"] = {{"remote_choice", "allow_once"}, {"decided", "apply"}};
  std::vector<RemoteAnswer> decisions;
  // A plain replace; `decided` comes from the record's `extra`.
  EXPECT_EQ(apply_message_record(state, "dev1", "update", record, decisions).kind, MessageApplyKind::replaced);
  EXPECT_EQ(state.messages[0]["decided"], "apply");
  EXPECT_TRUE(decisions.empty());
}

TEST(MessageRecordApply, ADecisionWrittenBeforeTheCreatesAnswerStillCounts) {
  // The question's record exists, but the store that creates it has not read its id yet.
  ChatThreadState state = state_with_seqs({std::nullopt});
  state.messages[0] = open_question("c0", "ask");
  // `creating` maps a seq to the cid of a row whose create is still in flight. Here seq 4 leads to
  // c0.
  state.creating[4] = "c0";
  const Json answers = {{"colour", "blue"}};
  // The record comes from "dev1" with seq 4. That is how it is matched to the pending create, even
  // though the device alone would make it an echo.
  Json record = message_event_record("m7", 4, "assistant", "dev1");
  record["kind"] = "ask";
  record["extra"] = {{"remote_answer", true}, {"answers", answers}};
  std::vector<RemoteAnswer> decisions;
  EXPECT_EQ(apply_message_record(state, "dev1", "update", record, decisions),
            (MessageApplyResult{MessageApplyKind::protected_copy, "c0"}));
  EXPECT_EQ(decisions, (std::vector<RemoteAnswer>{AskAnswer{"c0", answers}}));
  EXPECT_EQ(state.messages[0], open_question("c0", "ask"));
  // Answering does not fill in the stored entry; the pending create still owns that.
  EXPECT_FALSE(state.stored.contains("c0"));

  // Nothing else of such a record counts, nor a record of another device with that seq.
  decisions.clear();
  // An extra with no answer in it is not applied to the pending row.
  record["extra"] = {{"note", "x"}};
  EXPECT_EQ(apply_message_record(state, "dev1", "update", record, decisions), MessageApplyResult{});
  record["extra"] = {{"remote_answer", true}, {"answers", answers}};
  // With "dev2" as this computer, the record's "dev1" no longer matches the pending create.
  EXPECT_EQ(apply_message_record(state, "dev2", "update", record, decisions), MessageApplyResult{});
  // Seq 5 has no pending create.
  record["seq"] = 5;
  EXPECT_EQ(apply_message_record(state, "dev1", "update", record, decisions), MessageApplyResult{});
  EXPECT_TRUE(decisions.empty());
  EXPECT_TRUE(state.stored.empty());
}

class MessageEvents : public ::testing::Test {
 protected:
  MessageEvents() {
    // Binds the held chat to session "sess1", the session the records use.
    chat.set_thread({}, Json{{"id", "sess1"}, {"user", "user1"}});
  }

  // Runs the whole event on the held chat to completion through the fixture's `run`.
  void event(std::string action, Json record) { chat.run(apply_message_event(chat.held, std::move(action), std::move(record))); }

  // What the agent was answered, without the session key: "permission REQUEST OPTION" or
  // "question REQUEST ANSWER".
  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    for (const std::string& call : chat.sessions->calls()) {
      for (const std::string_view kind : {"permission", "question"}) {
        const std::string prefix = "answer_" + std::string(kind) + " ";
        if (!call.starts_with(prefix)) continue;
        // The session key is the word after the prefix. Dropping it keeps the leading space of the
        // rest; for example, "answer_permission KEY 7 opt-always" becomes "permission 7
        // opt-always".
        const std::size_t key_end = call.find(' ', prefix.size());
        out.push_back(std::string(kind) + call.substr(key_end));
      }
    }
    return out;
  }

  // Collects the log entries of intake hand-offs, such as "intake r_m1".
  std::vector<std::string> intakes() {
    std::vector<std::string> out;
    for (auto& entry : chat.log.entries())
      if (entry.starts_with("intake")) out.push_back(entry);
    return out;
  }

  // Puts an open question in the thread as stored record "q1".
  void hold_question(Json row) {
    // Replaces the thread's rows with this one row.
    chat.set_thread({std::move(row)});
    chat.run([](std::shared_ptr<ChatThread> thread) -> boost::asio::awaitable<void> {
      // The stored table is changed only under the thread's lock.
      auto guard = co_await lock_chat_thread(*thread);
      // Record "q1" at seq 1 maps to row r_q1, with the `{}` digest, so updates of q1 reach this
      // question.
      guard->stored["r_q1"] = StoredRow{"q1", text_digest("{}"), 1};
    }(chat.thread));
  }
  Json question_update(std::string kind, Json extra) {
    // The device is left as "web", so the update is never taken for an echo of this computer.
    Json record = message_event_record("q1", 1, "assistant");
    record["kind"] = std::move(kind);
    record["extra"] = std::move(extra);
    return record;
  }

  test::RelayChatFixture chat;
};

TEST_F(MessageEvents, ANewUserMessageGoesToTheIntakeOncePerCreate) {
  event("create", message_event_record("m1", 1));
  EXPECT_THAT(intakes(), ElementsAre("intake r_m1"));
  // The relayed cid is booked, so the same message is not handed to the intake again.
  EXPECT_EQ(chat.book().relay_cids, std::set<std::string>{"r_m1"});

  // The stream and the catch-up both deliver it: the second create finds it stored.
  event("create", message_event_record("m1", 1));
  EXPECT_THAT(intakes(), ElementsAre("intake r_m1"));
  // The second create of m1 adds no row; the thread still holds one.
  EXPECT_EQ(chat.rows().size(), 1u);

  // An assistant message is kept but not relayed; nor is an update of the user message.
  event("create", message_event_record("m2", 2, "assistant"));
  event("update", message_event_record("m1", 1));
  EXPECT_THAT(intakes(), ElementsAre("intake r_m1"));
  // m2 adds a row, and the update of m1 replaces the row in place.
  EXPECT_EQ(chat.rows().size(), 2u);

  // This computer's own message, seen again, starts nothing.
  event("create", message_event_record("m3", 3, "user", "dev1"));
  EXPECT_THAT(intakes(), ElementsAre("intake r_m1"));
}

TEST_F(MessageEvents, ARemoteChoiceAnswersTheAgentWithThatOption) {
  hold_question(open_question(
      "r_q1", "approval",
      {{"acp_options", {{"allow_once", "opt-once"}, {"allow_always", "opt-always"}, {"reject_once", "opt-no"}}}}));
  event("update", question_update("approval", {{"remote_choice", "allow_always"}}));
  EXPECT_THAT(answers(), ElementsAre("permission 7 opt-always"));
  const Json row = chat.rows().at(0);
  // Answering marks the row decided, records `always` and clears `state`, so the question is no
  // longer open.
  EXPECT_EQ(row["decided"], "apply");
  EXPECT_EQ(row["always"], true);
  EXPECT_TRUE(row["state"].is_null());

  // Decided now: the same choice again answers nothing.
  event("update", question_update("approval", {{"remote_choice", "allow_always"}}));
  EXPECT_EQ(answers().size(), 1u);
}

TEST_F(MessageEvents, ARemoteAnswerAcceptsWithTheBuiltFormOrDeclines) {
  // `answers` holds the answers given; the form is only placed on the row as its `ask`.
  const Json form = test::parse(R"({"questions": [
      {"id": "colour", "kind": "choice", "options": [{"value": "red"}, {"value": "blue"}]},
      {"id": "notes", "kind": "text"}]})");
  struct Row {
    const char* name;
    Json extra;
    std::string answer;  // what the agent receives
    std::string decided;
    Json answers;
  };
  const std::vector<Row> rows = {
      {"answered", {{"remote_answer", true}, {"answers", {{"colour", "blue"}, {"notes", "soon"}}}},
       R"(question 7 {"action":"accept","content":{"colour":"blue","notes":"soon"}})", "answered",
       {{"colour", "blue"}, {"notes", "soon"}}},
      {"answers inside remote_answer", {{"remote_answer", {{"answers", {{"colour", "red"}}}}}},
       R"(question 7 {"action":"accept","content":{"colour":"red"}})", "answered", {{"colour", "red"}}},
      {"declined", {{"remote_answer", true}, {"answers", nullptr}}, R"(question 7 {"action":"decline"})", "declined",
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the store's calls for each row. The sessions' calls are not cleared, hence the count
    // taken before each event.
    chat.store->clear_calls();
    // The question is held again, fresh, because the previous row's answer decided it.
    hold_question(open_question("r_q1", "ask", {{"ask", form}}));
    const std::size_t before = answers().size();
    event("update", question_update("ask", row.extra));
    const auto given = answers();
    // Exactly one new answer reaches the agent for each update.
    ASSERT_EQ(given.size(), before + 1);
    EXPECT_EQ(given.back(), row.answer);
    const Json message = chat.rows().at(0);
    EXPECT_EQ(message["decided"], row.decided);
    EXPECT_EQ(message["answers"], row.answers);
    // No `sending` flag is left on the row once the answer has gone out.
    EXPECT_FALSE(message.contains("sending"));
    EXPECT_TRUE(message["state"].is_null());
  }
}

TEST_F(MessageEvents, AFailedAnswerExpiresTheAskAndLeavesItsAnswersAlone) {
  // Answering request "7" fails, which is this question's request.
  chat.sessions->fail_question = "7";
  hold_question(open_question("r_q1", "ask", {{"ask", Json::object()}, {"answers", "before"}}));
  event("update", question_update("ask", {{"remote_answer", true}, {"answers", {{"a", 1}}}}));
  const Json message = chat.rows().at(0);
  // A failed answer marks the ask expired and closes it, keeping the answers it had before.
  EXPECT_EQ(message["decided"], "expired");
  EXPECT_EQ(message["answers"], "before");
  EXPECT_FALSE(message.contains("sending"));
  EXPECT_TRUE(message["state"].is_null());
}

TEST_F(MessageEvents, AnAskThatIsNoLongerOpenIsNotAnsweredAgain) {
  struct Row {
    const char* name;
    Json row;
  };
  const std::vector<Row> rows = {
      {"decided", open_question("r_q1", "ask", {{"decided", "answered"}})},
      {"being sent", open_question("r_q1", "ask", {{"sending", true}})},
      {"no request id", open_question("r_q1", "ask", {{"state", {{"request_id", ""}}}})},
      {"not an agent's", open_question("r_q1", "ask", {{"acp", false}})},
      {"an approval", open_question("r_q1", "approval")},
  };
  // Each row holds one question that is not open, for a different reason.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hold_question(row.row);
    // Answers the thread's turn directly by cid, without a record event.
    chat.run(apply_remote_answer(*chat.turn, "r_q1", Json{{"a", 1}}));
    EXPECT_TRUE(answers().empty());
    // The row is left exactly as it was held.
    EXPECT_EQ(chat.rows().at(0), row.row);
  }
}

}  // namespace
}  // namespace veltrane::host
