// The host's list of held chats over recording fakes: one chat per key (also under concurrent
// opens), each held once opened, and the look-ups and ask expiry that walk the list.
#include "agent-host/src/host/held_chats.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "tests/agent-host/host/held_chats_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Builds a session record in the shape the fake store hands back for a "sessions" load; the
// `backend` object carries what a hold matches or applies, such as a "card" field for a card chat
// or an "agent" field that becomes the session's agent id once adopted.
Json held_session_record(std::string id, Json backend) {
  return {{"id", std::move(id)}, {"user", "user1"}, {"backend", std::move(backend)}};
}

// An open ask of the agent in a chat.
Json held_ask_row(std::string cid) {
  // The "state" names request r1; the expiry test reads "decided" on the first row to tell whether
  // the ask was marked "expired".
  return {{"cid", std::move(cid)}, {"role", "assistant"}, {"kind", "ask"}, {"acp", true},
          {"state", {{"request_id", "r1"}}}};
}

// Each test gets a fresh HeldChatsHost, so the list of held chats starts empty and the fake store
// has no records until a test sets them.
class HeldChatsTest : public ::testing::Test {
 protected:
  // Blocks the test thread until hold_chat_for_card finishes on the host's runtime; the result is
  // the shared chat object, so two holds of one key compare equal by pointer.
  std::shared_ptr<HeldChat> hold_card(std::string card, std::string board) {
    return host.run(hold_chat_for_card(host.state, std::move(card), std::move(board)));
  }
  std::shared_ptr<HeldChat> hold_session(std::string id) {
    return host.run(hold_chat_for_session(host.state, std::move(id)));
  }
  // Counts the store calls recorded under one op name, such as "sessions" for session-record
  // loads; each comparison adds 1 or 0.
  int store_calls(const std::string& op) {
    int n = 0;
    for (const auto& call : host.store->calls()) n += call.op == op;
    return n;
  }

  test::HeldChatsHost host;
};

// The board is stored in a card key but takes no part in matching, so holding c1 under b2 returns
// the chat opened under b1. Card keys and session keys never match each other, even for the same
// string "c1". The list keeps the order in which chats were opened.
TEST_F(HeldChatsTest, OneChatPerKeyAndCardsCompareByCardAlone) {
  const auto card = hold_card("c1", "b1");
  EXPECT_EQ(hold_card("c1", "b2"), card) << "the board takes no part";
  const auto session = hold_session("c1");
  EXPECT_NE(session, card) << "a session key never matches a card's chat";
  const auto other = hold_card("c2", "b1");
  EXPECT_NE(other, card);
  EXPECT_EQ(hold_session("c1"), session);
  EXPECT_THAT(host.listed(), ElementsAre(card, session, other));
  EXPECT_THAT(host.run(list_held_chats(host.state)), ElementsAre(card, session, other));
  // The key it was opened under stays, board and all.
  EXPECT_EQ(std::get<CardChatKey>(card->key.value).board_id, "b1");
}

TEST_F(HeldChatsTest, ConcurrentHoldsOfOneCardOpenOneChat) {
  // Slow loads keep the first holder busy while the others look the key up.
  host.store->set_sessions({held_session_record("s1", {{"kind", "acp"}, {"card", "c1"}})});
  std::vector<std::future<std::shared_ptr<HeldChat>>> holds;
  // All eight holds are started before any is awaited, so they run concurrently on the fixture's
  // runtime threads; their boards b0 to b7 differ, but only the card counts.
  for (int i = 0; i < 8; ++i) holds.push_back(host.start(hold_chat_for_card(host.state, "c1", "b" + std::to_string(i))));
  std::vector<std::shared_ptr<HeldChat>> chats;
  for (auto& hold : holds) chats.push_back(hold.get());
  for (const auto& chat : chats) EXPECT_EQ(chat, chats.front());
  EXPECT_EQ(host.listed().size(), 1u);
  EXPECT_TRUE(chats.front()->adopted);
  EXPECT_EQ(store_calls("sessions"), 1) << "loaded once; later holds return at once";
}

// A load that keeps failing still yields a chat, just not adopted. The next hold of the same key
// retries the load and adopts into the very same chat object rather than opening a second one.
TEST_F(HeldChatsTest, AHeldChatIsLoadedAndAFailedLoadIsTriedByTheNextHold) {
  host.store->fail_always("sessions", test::server_error());
  const auto chat = hold_session("s1");
  ASSERT_NE(chat, nullptr) << "answered although it could not be loaded";
  EXPECT_FALSE(chat->adopted);
  // Under a failure that never clears, one hold asked the store three times before answering with
  // the unadopted chat.
  EXPECT_EQ(store_calls("sessions"), 3);

  // std::nullopt stops the forced failure, so the next "sessions" call returns the records set
  // just below.
  host.store->fail_always("sessions", std::nullopt);
  host.store->set_sessions({held_session_record("s1", {{"kind", "acp"}, {"agent", "a1"}})});
  EXPECT_EQ(hold_session("s1"), chat);
  EXPECT_TRUE(chat->adopted);
  EXPECT_EQ(snapshot_session(*chat->session).agent_id, "a1") << "the session record was applied";
  EXPECT_EQ(host.listed().size(), 1u);
}

// The chat's parts share the host's objects, and the fixture's values flow through: device "dev1"
// to the thread, locale "fr" to the turn's language, and helper name "Desk" to its device name.
TEST_F(HeldChatsTest, TheOpenedChatIsWiredToTheHost) {
  host.store->set_sessions({held_session_record("s9", {{"kind", "acp"}, {"card", "c1"}})});
  const auto chat = hold_card("c1", "b1");
  // A card key finds its session record by the card.
  const auto calls = host.store->calls();
  ASSERT_FALSE(calls.empty());
  // The first store call is the session-record lookup; its body naming backend.card shows a card
  // chat searches records by the card field.
  EXPECT_THAT(calls.front().body.get<std::string>(), ::testing::HasSubstr("backend.card"));
  EXPECT_EQ(chat->thread->device, "dev1");
  EXPECT_EQ(chat->thread->store, host.state->chat_store);
  EXPECT_EQ(chat->thread->write_window, host.state->write_window);
  EXPECT_EQ(chat->context, host.state->context);
  EXPECT_EQ(chat->session->agent, host.state->sessions);
  const SessionState session = snapshot_session(*chat->session);
  // The session state takes its card and board from the key the chat was opened under.
  EXPECT_EQ((std::pair{session.card_id, session.board_id}), (std::pair<std::string, std::string>{"c1", "b1"}));
  EXPECT_EQ(get_chat_thread(*chat->session), chat->thread);
  EXPECT_EQ(chat->turn->language, "fr");
  EXPECT_EQ(chat->turn->device_name, "Desk");
  EXPECT_EQ(chat->turn->tasks, host.group);
  EXPECT_EQ(chat->turn->backend, host.state->turn_backend);
}

TEST_F(HeldChatsTest, FindBySessionNeverMatchesAnEmptyKey) {
  // This chat never gets an agent session key, so the list holds a chat whose key is empty.
  const auto first = hold_session("s1");
  const auto second = hold_session("s2");
  const auto third = hold_session("s3");
  second->session->state.update([](SessionState& s) { s.agent_session_key = "k2"; });
  third->session->state.update([](SessionState& s) { s.agent_session_key = "k2"; });
  // Matching is on whole agent session keys. An empty key never matches, although s1's is empty;
  // when two chats share "k2", the one listed first is returned; and "k" matches neither.
  EXPECT_EQ(host.run(find_held_chat_by_session(host.state, "")), nullptr) << "s1 has no agent session yet";
  EXPECT_EQ(host.run(find_held_chat_by_session(host.state, "k2")), second) << "the first match";
  EXPECT_EQ(host.run(find_held_chat_by_session(host.state, "k")), nullptr) << "whole keys only";
  (void)first;
}

// The lookup reads each thread's session_id, which stays empty until set, so holding a chat under
// session s2 is not enough for it to be found by "s2".
TEST_F(HeldChatsTest, FindByChatSessionReadsTheThreadsSessionId) {
  const auto card = hold_card("c1", "b1");
  const auto session = hold_session("s2");
  EXPECT_EQ(host.run(find_held_chat_by_chat_session(host.state, "s2")), nullptr) << "no record adopted yet";
  host.edit(card, [](ChatThreadState& s) { s.session_id = "s7"; });
  host.edit(session, [](ChatThreadState& s) { s.session_id = "s2"; });
  EXPECT_EQ(host.run(find_held_chat_by_chat_session(host.state, "s7")), card);
  EXPECT_EQ(host.run(find_held_chat_by_chat_session(host.state, "s2")), session);
  EXPECT_EQ(host.run(find_held_chat_by_chat_session(host.state, "")), nullptr);
  EXPECT_EQ(host.run(find_held_chat_by_chat_session(host.state, "s")), nullptr);
}

// The host keeps hints in chat_session_hints from a session id to the chat found for it last. A
// hint is checked against the chat's thread before it is trusted, an unlisted chat is never
// returned, and the hints stay bounded however many ids are looked up.
TEST_F(HeldChatsTest, FindByChatSessionChecksTheChatFoundLastTimeAgainstItsThread) {
  const auto card = hold_card("c1", "b1");
  const auto session = hold_session("s2");
  host.edit(session, [](ChatThreadState& s) { s.session_id = "s2"; });
  EXPECT_EQ(host.run(find_held_chat_by_chat_session(host.state, "s2")), session);
  // The chat found last time no longer names that session: another one that does is found.
  host.edit(session, [](ChatThreadState& s) { s.session_id = "s9"; });
  host.edit(card, [](ChatThreadState& s) { s.session_id = "s2"; });
  EXPECT_EQ(host.run(find_held_chat_by_chat_session(host.state, "s2")), card);
  EXPECT_EQ(host.run(find_held_chat_by_chat_session(host.state, "s9")), session);
  // A chat that left the list is not found, though its thread still names the session.
  host.unlist(card);
  EXPECT_EQ(host.run(find_held_chat_by_chat_session(host.state, "s2")), nullptr);
  // A chat whose session changes again and again leaves no pile of old ids behind.
  for (int i = 0; i < 200; ++i) {
    const std::string id = "t" + std::to_string(i);
    host.edit(session, [&](ChatThreadState& s) { s.session_id = id; });
    ASSERT_EQ(host.run(find_held_chat_by_chat_session(host.state, id)), session) << id;
  }
  // After the card chat was unlisted, one chat remains, so the bound is 2 × 1 + 16 = 18 entries
  // against 200 distinct ids looked up.
  EXPECT_LE(host.state->chat_session_hints.size(), 2 * host.listed().size() + 16);
}

TEST_F(HeldChatsTest, FindByChatSessionIsNotHeldUpByABusyThread) {
  const auto busy = hold_session("s1");
  const auto free = hold_session("s2");
  host.edit(busy, [](ChatThreadState& s) { s.session_id = "s1"; });
  host.edit(free, [](ChatThreadState& s) { s.session_id = "s2"; });
  // The first chat's thread is held by another task: the second chat is found all the same.
  std::optional<ChatThreadGuard> held = try_lock_chat_thread(*busy->thread);
  ASSERT_TRUE(held);
  // Looking for s2 passes over the locked thread instead of waiting on it.
  auto second = host.start(find_held_chat_by_chat_session(host.state, "s2"));
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get(), free);
  // The busy chat's own id is read once its thread is let go.
  auto first = host.start(find_held_chat_by_chat_session(host.state, "s1"));
  // Looking for s1 does wait: after 50 ms it has neither found the chat nor given up with nullptr.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(try_lock_chat_thread(*busy->thread)) << "a thread held is not taken";
  held.reset();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get(), busy);
}

// With no list, every chat's ask expires. With an empty list, none expires. With a list, only
// chats whose agent session key appears in it expire; an unknown key such as "zz" is ignored. The
// chat with no agent session key expires only in the no-list case.
TEST_F(HeldChatsTest, ExpiringAsksPicksChatsByTheirAgentSessionKeys) {
  // Chats with agent session keys "k1", "k2" and none; each has an open ask.
  std::vector<std::shared_ptr<HeldChat>> chats = {hold_session("s1"), hold_session("s2"), hold_session("s3")};
  const std::vector<std::string> keys = {"k1", "k2", ""};
  for (std::size_t i = 0; i < chats.size(); ++i) {
    chats[i]->session->state.update([&](SessionState& s) { s.agent_session_key = keys[i]; });
  }
  // Each case starts from the same rows: every chat gets a single open ask, written through edit,
  // which does not wake the chat.
  auto reopen_asks = [&] {
    for (const auto& chat : chats) host.edit(chat, [](ChatThreadState& s) { s.messages = {held_ask_row("q")}; });
  };
  auto expired = [&] {
    std::vector<bool> out;
    for (const auto& chat : chats) out.push_back(base::text_at(host.rows(chat).at(0), "decided") == "expired");
    return out;
  };
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> listed;
    std::vector<bool> expired;
  };
  const std::vector<Case> cases = {
      {"no list: every chat", std::nullopt, {true, true, true}},
      // A chat without an agent session holds no question of the adapter that ended.
      {"an empty list: no chat", std::vector<std::string>{}, {false, false, false}},
      {"a listed key: only its chat", std::vector<std::string>{"k1", "zz"}, {true, false, false}},
  };
  // The cases run in turn on the same three chats, so each case depends on reopen_asks undoing the
  // previous case's expiry.
  for (const Case& c : cases) {
    reopen_asks();
    host.run(expire_held_chat_asks(host.state, c.listed));
    EXPECT_EQ(expired(), c.expired) << c.name;
  }
}

// With no chats held, both forms finish and record no relay operation.
TEST_F(HeldChatsTest, ExpiringAsksOfNoChatsDoesNothing) {
  host.run(expire_held_chat_asks(host.state, std::nullopt));
  host.run(expire_held_chat_asks(host.state, std::vector<std::string>{}));
  EXPECT_TRUE(host.listed().empty());
  EXPECT_TRUE(host.log.entries().empty());
}

// Holding a chat starts its sync task in the host's group. Once the chat is unlisted and the test
// drops its handle, the thread is freed at once, which the weak_ptr shows. The sync task then
// ends, and a lookup no longer finds the chat.
TEST_F(HeldChatsTest, AnUnlistedChatEndsWithItsLastHandle) {
  auto chat = hold_session("s1");
  ASSERT_TRUE(test::eventually([&] { return host.group->running() >= 1; }));
  std::weak_ptr<ChatThread> thread = chat->thread;
  host.unlist(chat);
  chat.reset();
  EXPECT_TRUE(thread.expired());
  EXPECT_TRUE(test::eventually([&] { return host.group->running() == 0; })) << "the sync task ended with its thread";
  EXPECT_EQ(host.run(find_held_chat_by_chat_session(host.state, "s1")), nullptr);
}

}  // namespace
}  // namespace veltrane::host
