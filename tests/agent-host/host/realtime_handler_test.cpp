// The realtime event handler's routing: each collection and action, for chats held here or not;
// the deletion of a held chat's session; card questions deciding a turn's permission requests;
// cancelled agent runs stopping a turn. Tasks the handler starts go to a group whose runtime never
// runs, so that they are counted rather than run.
#include "agent-host/src/host/realtime_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/host/realtime_pump.hpp"
#include "agent-host/src/host/state.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "base/time_format.hpp"
#include "tests/agent-host/relay/chat_fixture.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Builds a fixture setup whose chat key is a card chat of card "card1" on the given board. card_a
// and card_b both use it, so they hold chats of the same card on different boards, and card-wide
// events can reach both of them.
test::RelayChatSetup card_chat_setup(std::string board) {
  test::RelayChatSetup setup;
  setup.key = ChatKey{CardChatKey{"card1", std::move(board)}};
  return setup;
}

// Three held chats share one host state: a plain session chat and two chats of card "card1". The
// state spawns into the idle group, so each task the handler starts is only counted by
// spawned->running(), never run.
class RealtimeHandler : public ::testing::Test {
 protected:
  RealtimeHandler() {
    // The state is built from the plain chat's context, store, turn backend and window. The card
    // fixtures take part only through their entries in held_chats.
    state = new_host_state(chat.context, chat.store, chat.turn_backend, chat.window, std::nullopt, spawned);
    // The order matters: after the plain chat's session is deleted, the delete test expects
    // exactly card_a then card_b to remain.
    state->held_chats = {chat.held, card_a.held, card_b.held};
    // These session ids are what events are matched against. No routing-table row names
    // "card-sess-a" or "card-sess-b", so those rows treat every session they name as not held.
    chat.set_thread({}, Json{{"id", "sess1"}, {"user", "user1"}});
    card_a.set_thread({}, Json{{"id", "card-sess-a"}, {"user", "user1"}});
    card_b.set_thread({}, Json{{"id", "card-sess-b"}, {"user", "user1"}});
  }
  // Aborting the pending tasks in the destructor body drops them before the members they may refer
  // to are destroyed.
  ~RealtimeHandler() override { spawned->abort_all(); }

  // Runs one event to completion on the plain chat's runner. Any work the handler defers only
  // lands in the idle group.
  void handle(std::string collection, std::string action, Json record) {
    chat.run(handle_realtime_event(state, std::move(collection), std::move(action), std::move(record)));
  }

  // A session record that asks this computer (or `device`) to relay it, `age_ms` ago.
  static Json controlled_session(std::string id, std::int64_t age_ms, std::string device = "dev1") {
    // The relay_control time is the current system time minus age_ms. For example, 30'000 gives a
    // request 30 s old, which the table expects to start nothing, while 1'000 or 0 starts a task
    // when the device is "dev1".
    const std::int64_t now = base::unix_ms_now(base::system_clock());
    return {{"id", std::move(id)},
            {"backend", {{"kind", "acp"}, {"device", std::move(device)}, {"card", "card1"}}},
            {"relay_control", {{"action", "stop"}, {"at", base::format_unix_ms(now - age_ms)}}}};
  }

  boost::asio::io_context idle;  // never run: the handler's tasks wait in it, counted
  std::shared_ptr<base::async::TaskGroup> spawned = std::make_shared<base::async::TaskGroup>(idle.get_executor());
  test::RelayChatFixture chat;  // held by session "sess1"
  // Both card fixtures hold chats of card "card1", one on board1 and one on board2.
  test::RelayChatFixture card_a{card_chat_setup("board1")};
  test::RelayChatFixture card_b{card_chat_setup("board2")};
  std::shared_ptr<HostState> state;
};

TEST_F(RealtimeHandler, EventsOfChatsNotHeldStartATaskOnlyWhereOneIsDue) {
  struct Row {
    const char* name;
    std::string collection;
    std::string action;
    Json record;
    std::size_t tasks;
  };
  // Session "sess9" belongs to none of the three held chats.
  const Json unheld_message = {{"id", "m1"}, {"session", "sess9"}, {"role", "user"}};
  Json old_control = controlled_session("sess9", 30'000);
  // The baseline change request names device "dev1" and user "user1". Each variant below changes
  // one field, so a row expecting zero tasks pins that field's check, including a device given as
  // a number.
  Json change = {{"id", "cr1"}, {"device", "dev1"}, {"user", "user1"}, {"card", "card1"}};
  Json other_device = change;
  other_device["device"] = "dev2";
  Json other_user = change;
  other_user["user"] = "user2";
  Json numeric_device = change;
  numeric_device["device"] = 1;
  // Rows that start a task: message creates, session creates or updates carrying a recent
  // relay_control for "dev1" (even when no thread names the session, as for "card-sess-x"), and
  // change-request creates. Deletes, updates of messages or change requests, stale or foreign
  // requests, other collections and collection names in other case start none.
  const std::vector<Row> rows = {
      {"a new message of a chat not held", "ai_chat_messages", "create", unheld_message, 1},
      {"an updated message of a chat not held", "ai_chat_messages", "update", unheld_message, 0},
      {"a deleted message of a chat not held", "ai_chat_messages", "delete", unheld_message, 0},
      {"a session relayed here on request", "ai_chat_sessions", "update", controlled_session("sess9", 1'000), 1},
      {"a new session relayed here on request", "ai_chat_sessions", "create", controlled_session("sess9", 1'000), 1},
      // No thread names it, although a chat of its card is held.
      {"another session of a held card", "ai_chat_sessions", "update", controlled_session("card-sess-x", 0), 1},
      {"a request 30 s old", "ai_chat_sessions", "update", old_control, 0},
      {"a request for another device", "ai_chat_sessions", "update", controlled_session("sess9", 0, "dev2"), 0},
      {"a deleted session not held", "ai_chat_sessions", "delete", controlled_session("sess9", 0), 0},
      {"a change request for this computer", "agent_change_requests", "create", change, 1},
      {"an updated change request", "agent_change_requests", "update", change, 0},
      {"a deleted change request", "agent_change_requests", "delete", change, 0},
      {"a change request for another device", "agent_change_requests", "create", other_device, 0},
      {"a change request of another user", "agent_change_requests", "create", other_user, 0},
      {"a device that is no text", "agent_change_requests", "create", numeric_device, 0},
      {"another collection", "cards", "create", unheld_message, 0},
      {"a collection in capitals", "AI_CHAT_MESSAGES", "create", unheld_message, 0},
  };
  // Each count is taken as a difference, because tasks from earlier rows stay pending in the idle
  // group.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = spawned->running();
    handle(row.collection, row.action, row.record);
    EXPECT_EQ(spawned->running() - before, row.tasks);
  }
  // Nothing of it touched the held chats.
  EXPECT_TRUE(chat.rows().empty());
  // No event removed or added a held chat.
  EXPECT_EQ(state->held_chats.size(), 3u);
}

TEST_F(RealtimeHandler, EventsOfAHeldChatChangeItInPlace) {
  // A created message of a held session goes straight into that chat as a row. Its cid is the
  // record id with an "r_" prefix, so "m1" becomes "r_m1", and the log shows its intake.
  handle("ai_chat_messages", "create", Json{{"id", "m1"}, {"session", "sess1"}, {"role", "user"}, {"content", "hi"}});
  ASSERT_EQ(chat.rows().size(), 1u);
  EXPECT_EQ(chat.rows()[0]["cid"], "r_m1");
  EXPECT_THAT(chat.log.entries(), Contains("intake r_m1"));

  const Json record = {{"id", "sess1"}, {"user", "user1"}, {"backend", {{"kind", "acp"}, {"agent", "a1"}}}};
  // A session update for a held chat stores the record exactly as given on the thread, and takes
  // the session's agent id from backend.agent ("a1").
  handle("ai_chat_sessions", "update", record);
  // The stored record is read under the thread lock, the same lock the handler writes under.
  const auto kept = chat.run([](std::shared_ptr<ChatThread> t) -> boost::asio::awaitable<std::optional<Json>> {
    auto guard = co_await lock_chat_thread(*t);
    co_return guard->session_record;
  }(chat.thread));
  EXPECT_EQ(kept, std::optional<Json>(record));
  EXPECT_EQ(snapshot_session(*chat.session).agent_id, "a1");
  // Events of held chats are handled in place and spawn nothing.
  EXPECT_EQ(spawned->running(), 0u);
}

TEST_F(RealtimeHandler, DeletingAHeldChatsSessionReleasesTheChat) {
  // An agent session key and a running turn give the release something to cancel and close.
  chat.session->state.update([](SessionState& s) { s.agent_session_key = "k1"; });
  mark_turn_running(*chat.session);
  // One message in the thread lets the test see that the release clears messages.
  chat.set_thread({Json{{"cid", "c1"}, {"role", "user"}, {"content", "x"}}});

  handle("ai_chat_sessions", "delete", Json{{"id", "sess1"}});
  // Only the plain chat leaves held_chats. The two card chats keep their order.
  EXPECT_THAT(state->held_chats, ElementsAre(card_a.held, card_b.held));
  const auto thread = chat.run([](std::shared_ptr<ChatThread> t) -> boost::asio::awaitable<ChatThreadState> {
    auto guard = co_await lock_chat_thread(*t);
    co_return *guard;
  }(chat.thread));
  EXPECT_TRUE(thread.session_id.empty());
  EXPECT_FALSE(thread.ready);
  EXPECT_TRUE(thread.messages.empty());
  // The release both cancels and closes agent session "k1", and afterwards the session holds no
  // key.
  const auto calls = chat.sessions->calls();
  EXPECT_THAT(calls, Contains("cancel k1"));
  EXPECT_THAT(calls, Contains("close k1"));
  EXPECT_TRUE(get_agent_session_key(*chat.session).empty());

  // A second delete finds nothing.
  handle("ai_chat_sessions", "delete", Json{{"id", "sess1"}});
  // The second delete adds no session calls and leaves the two card chats: the chat is no longer
  // held, so nothing matches.
  EXPECT_EQ(chat.sessions->calls(), calls);
  EXPECT_EQ(state->held_chats.size(), 2u);
}

// An approval of the card task's turn waiting for card question "q1".
void wait_on_card_question(test::RelayChatFixture& card, std::vector<std::string> labels) {
  // Puts one open approval row "ap1", whose acp_options give an id for allow_once, allow_always
  // and reject_once. It also puts one permission record tying request "7" of that row to question
  // "q1" of card "card1" with the given labels. Earlier records are cleared first, so every table
  // row starts from a single open request.
  card.set_thread({Json{{"cid", "ap1"},
                        {"role", "assistant"},
                        {"kind", "approval"},
                        {"acp", true},
                        {"state", {{"request_id", "7"}}},
                        {"acp_options", {{"allow_once", "o1"}, {"allow_always", "o2"}, {"reject_once", "o3"}}}}});
  card.turn->data.update([&](TurnData& data) {
    data.permission_records.clear();
    PermissionRecord request;
    request.cid = "ap1";
    request.request_id = "7";
    request.card_id = "card1";
    request.question_id = "q1";
    request.option_labels = labels;
    data.permission_records.push_back(std::move(request));
  });
}

// "allow_once", "allow_always", "reject", or "open" by what the approval shows.
std::string approval_outcome(test::RelayChatFixture& card) {
  // Reads the first row. An empty "decided" means the approval is still open, "skip" means it was
  // rejected, and otherwise the presence of an "always" field tells allow_always from allow_once.
  const Json row = card.rows().at(0);
  const std::string decided(base::text_at(row, "decided"));
  if (decided.empty()) return "open";
  if (decided == "skip") return "reject";
  return row.contains("always") ? "allow_always" : "allow_once";
}

TEST_F(RealtimeHandler, AnAnsweredCardQuestionDecidesTheRequestsOfEveryChatOfTheCard) {
  struct Row {
    const char* name;
    Json record;
    std::string outcome;
  };
  // Starts from question "q1" of "card1" marked answered, and lets each row overwrite the fields
  // it names.
  const auto question = [](Json fields) {
    Json record = {{"id", "q1"}, {"card", "card1"}, {"status", "answered"}};
    for (auto& [key, value] : fields.items()) record[key] = value;
    return record;
  };
  // The answer counts by position in "options": the first option allows once, the second allows
  // always, and a later position, no match or no choice rejects. With options empty or absent, the
  // request's own labels "Allow", "Always", "Deny" are matched instead. Non-text options still
  // hold a position, so "One" in second place allows always.
  const std::vector<Row> rows = {
      {"second of three", question({{"options", {"Yes", "Forever", "No"}}, {"answer_choice", "Forever"}}),
       "allow_always"},
      {"first", question({{"options", {"Yes", "Forever", "No"}}, {"answer_choice", "Yes"}}), "allow_once"},
      {"third", question({{"options", {"Yes", "Forever", "No"}}, {"answer_choice", "No"}}), "reject"},
      {"fourth of four", question({{"options", {"a", "b", "c", "d"}}, {"answer_choice", "d"}}), "reject"},
      {"no match", question({{"options", {"Yes", "Forever", "No"}}, {"answer_choice", "Maybe"}}), "reject"},
      {"no choice", question({{"options", {"Yes", "Forever", "No"}}}), "reject"},
      {"empty options: the request's own labels", question({{"options", Json::array()}, {"answer_choice", "Always"}}),
       "allow_always"},
      {"no options: the request's own labels", question({{"answer_choice", "Allow"}}), "allow_once"},
      {"options that are no texts", question({{"options", {1, "One"}}, {"answer_choice", "One"}}), "allow_always"},
      {"not answered yet", question({{"status", "open"}, {"answer_choice", "Always"}}), "open"},
      {"another card", question({{"card", "card2"}, {"answer_choice", "Always"}}), "open"},
      {"another question", question({{"id", "q2"}, {"answer_choice", "Always"}}), "open"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both card chats are reset for every row, so a decision from the previous row cannot carry
    // over.
    wait_on_card_question(card_a, {"Allow", "Always", "Deny"});
    wait_on_card_question(card_b, {"Allow", "Always", "Deny"});
    handle("card_questions", "update", row.record);
    EXPECT_EQ(approval_outcome(card_a), row.outcome);
    EXPECT_EQ(approval_outcome(card_b), row.outcome);
    // The update's lambda result is returned, which lets the test read card_answered under the
    // turn data's own lock.
    const bool marked = card_a.turn->data.update([](TurnData& data) {
      return !data.permission_records.empty() && data.permission_records[0].card_answered;
    });
    EXPECT_FALSE(marked);  // an open request is unmarked; a decided one is gone
  }
  // The chat held by session is no card's chat.
  EXPECT_TRUE(chat.rows().empty());
}

TEST_F(RealtimeHandler, ACancelledRunStopsTheTurnOfTheChatRunningThatCardsAgent) {
  // Each card chat gets its own agent session key, its own agent id and a running turn. Only
  // card_a runs "agent1".
  for (auto* card : {&card_a, &card_b}) {
    card->session->state.update([&](SessionState& s) {
      s.agent_session_key = card == &card_a ? "ka" : "kb";
      s.agent_id = card == &card_a ? "agent1" : "agent2";
    });
    mark_turn_running(*card->session);
  }
  // The base record is run "run1" on "card1" for "agent1", cancelled. Each row overrides one
  // field.
  const auto run = [](Json fields) {
    Json record = {{"id", "run1"}, {"card", "card1"}, {"agent", "agent1"}, {"status", "cancelled"}};
    for (auto& [key, value] : fields.items()) record[key] = value;
    return record;
  };
  struct Row {
    const char* name;
    std::string action;
    Json record;
  };
  // Each of these differs from a stopping event in one respect: the action is create or delete,
  // the status is not "cancelled", or the agent or card does not match a held chat, including an
  // agent that is a number or null.
  const std::vector<Row> ignored = {
      {"a created run", "create", run({})},
      {"a deleted run", "delete", run({})},
      {"another status", "update", run({{"status", "done"}})},
      {"another agent", "update", run({{"agent", "agent3"}})},
      {"an agent that is no text", "update", run({{"agent", 1}})},
      {"no agent", "update", run({{"agent", nullptr}})},
      {"another card", "update", run({{"card", "card2"}})},
  };
  for (const Row& row : ignored) {
    SCOPED_TRACE(row.name);
    handle("agent_runs", row.action, row.record);
    EXPECT_THAT(card_a.sessions->calls(), Not(Contains("cancel ka")));
    EXPECT_THAT(card_b.sessions->calls(), Not(Contains("cancel kb")));
  }
  // The matching update cancels card_a's key "ka" only. card_b runs "agent2", so its turn goes on.
  handle("agent_runs", "update", run({}));
  EXPECT_THAT(card_a.sessions->calls(), Contains("cancel ka"));
  EXPECT_THAT(card_b.sessions->calls(), Not(Contains("cancel kb")));
}

TEST_F(RealtimeHandler, ThePumpHandlesEventsInOrderAndStartsACatchUpPerSubscription) {
  auto [sender, receiver] = base::async::make_channel<RealtimeMessage>();
  const auto message = [](std::string id, int seq) {
    return RealtimeEvent{"ai_chat_messages", "create",
                         Json{{"id", std::move(id)}, {"session", "sess1"}, {"role", "assistant"}, {"seq", seq}}};
  };
  // Two messages, each followed by a subscription notice, are sent; both carry seq 1. Dropping the
  // sender below closes the channel, so the pump returns once it has drained.
  sender.send(message("m1", 1));
  sender.send(RealtimeSubscribed{});
  sender.send(message("m2", 1));
  sender.send(RealtimeSubscribed{});
  { auto gone = std::move(sender); }
  // The channel ends: the pump ends after what it held.
  chat.run(run_realtime_event_pump(std::move(receiver), state));
  std::vector<std::string> cids;
  for (const Json& row : chat.rows()) cids.emplace_back(base::text_at(row, "cid"));
  // The rows appear in send order.
  EXPECT_THAT(cids, ElementsAre("r_m1", "r_m2"));
  // Each RealtimeSubscribed starts one catch-up task in the idle group: two notices give two
  // tasks.
  EXPECT_EQ(spawned->running(), 2u);
}

// A new subscription follows an outage as often as not: the sync of every held chat is woken and
// told to store at once, so that stores that failed meanwhile are tried again now rather than at
// their slow pace (which changes do not cut short).
TEST_F(RealtimeHandler, ASubscriptionWakesTheSyncOfEveryHeldChat) {
  const std::vector<test::RelayChatFixture*> held = {&chat, &card_a, &card_b};
  for (auto* fixture : held) {
    // Before the catch-up, no held chat has a pending change or the store-at-once flag set.
    ASSERT_FALSE(fixture->thread->changed->has_pending());
    ASSERT_FALSE(fixture->thread->store_at_once.load());
  }
  // The catch-up is awaited directly, not through the pump, so its effect on all three chats can
  // be checked at once.
  chat.run(run_resubscribe_catch_up(state));
  for (auto* fixture : held) {
    EXPECT_TRUE(fixture->thread->changed->has_pending());
    EXPECT_TRUE(fixture->thread->store_at_once.load());
  }
}

}  // namespace
}  // namespace veltrane::host
