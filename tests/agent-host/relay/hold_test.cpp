// Holding chats and taking sessions and kickoffs over, over a recording chat store that fails on
// demand and a held chat whose relay operations are recorded.
#include "agent-host/src/relay/hold.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/pb/client.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/agent-host/relay/chat_fixture.hpp"
#include "tests/agent-host/turn/turn_testing.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/pocketbase.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using ::testing::ElementsAre;

// Every pause of a hold shrunk.
constexpr RelayHoldTimings kQuickHold{std::chrono::milliseconds(5), std::chrono::milliseconds(1)};

// Fixture over one held session chat whose chat store records and can fail its calls. The helpers
// build session and message records and count the store calls and intake log entries that each
// test checks.
class RelayHoldTest : public ::testing::Test {
 protected:
  // Builds session record sess1 of user1 with an acp backend on agent a1. The device names the
  // computer that relays the chat: dev1 by default, and "other" to put the relay on another
  // computer.
  static Json session_record(std::string device = "dev1") {
    return {{"id", "sess1"},
            {"user", "user1"},
            {"backend", {{"kind", "acp"}, {"agent", "a1"}, {"device", std::move(device)}}}};
  }
  // Builds a stored message of sess1 sent from the web device. The extra object carries row flags
  // such as kickoff, kickoff_push and relay_claim.
  static Json stored_message(std::string id, std::string role, Json extra = Json::object()) {
    return {{"id", std::move(id)}, {"session", "sess1"}, {"role", std::move(role)},
            {"content", "please"},  {"device", "web"},     {"extra", std::move(extra)}};
  }
  // The intake starts recorded (the applied session record may also start the publisher).
  std::vector<std::string> intakes() {
    std::vector<std::string> out;
    for (auto& entry : chat.log.entries())
      if (entry.starts_with("intake")) out.push_back(entry);
    return out;
  }
  // Counts recorded store calls whose op matches, adding one for each match. The count keeps
  // growing until clear_calls, so a later check includes the earlier calls (3, then 6).
  int store_calls(const std::string& op) {
    int n = 0;
    for (const auto& call : chat.store->calls()) n += call.op == op;
    return n;
  }

  // The held chat, with its session, recording store, backend and operation log.
  test::RelayChatFixture chat;
};

// Message m1 is taken in under the relay cid r_m1, which is the message id with "r_" in front.
// That cid is the only entry in relay_cids.
TEST_F(RelayHoldTest, AdoptSessionHoldsTheChatAppliesItsRecordAndHandsTheMessageOn) {
  chat.store->set_sessions({session_record()});
  chat.store->set_messages({stored_message("m1", "user")});
  EXPECT_TRUE(chat.run(adopt_session(chat.held, "m1", kQuickHold)));
  EXPECT_TRUE(chat.held->adopted);
  EXPECT_EQ(snapshot_session(*chat.session).agent_id, "a1");  // the record was applied
  EXPECT_THAT(intakes(), ElementsAre("intake r_m1"));
  EXPECT_EQ(chat.book().relay_cids, std::set<std::string>{"r_m1"});

  // Once adopted, a hold is a lock and a test: no backend call, nothing applied.
  chat.store->clear_calls();
  chat.log.clear();
  // Changes agent_id locally so that applying the record a second time would show up as a1 again.
  chat.session->state.update([](SessionState& s) { s.agent_id = "changed"; });
  EXPECT_TRUE(chat.run(hold_session_chat(chat.held, kQuickHold)));
  EXPECT_TRUE(chat.store->calls().empty());
  EXPECT_EQ(snapshot_session(*chat.session).agent_id, "changed");
}

// Each hold reads the sessions up to three times: 3 calls after the adopt and 6 after the next
// hold. A failed adopt marks nothing adopted and starts no intake.
TEST_F(RelayHoldTest, AHoldTriesThreeTimesAndTheNextHoldTriesAgain) {
  chat.store->fail_always("sessions", test::server_error());
  EXPECT_FALSE(chat.run(adopt_session(chat.held, "m1", kQuickHold)));
  EXPECT_EQ(store_calls("sessions"), 3);
  EXPECT_FALSE(chat.held->adopted);
  EXPECT_TRUE(intakes().empty());

  EXPECT_FALSE(chat.run(hold_session_chat(chat.held, kQuickHold)));
  EXPECT_EQ(store_calls("sessions"), 6);

  // The backend is back: the same chat is held.
  chat.store->fail_always("sessions", std::nullopt);
  chat.store->set_sessions({session_record()});
  // The hold that follows an outage succeeds on the same held object, so no failed try leaves it
  // stuck.
  EXPECT_TRUE(chat.run(hold_session_chat(chat.held, kQuickHold)));
}

// A chat whose stored messages cannot be read is given up with one line that says why (the
// backend's text escaped), however often it is tried again, until a try succeeds.
TEST_F(RelayHoldTest, AChatGivenUpIsLoggedOnceUntilItIsHeld) {
  // Keeps only the captured agent log lines that carry the give-up message.
  const auto given_up = [] {
    std::vector<std::string> lines;
    for (const std::string& line : test::captured_agent_log_lines()) {
      if (line.starts_with("agent host: gave up loading the stored messages")) lines.push_back(line);
    }
    return lines;
  };
  // Clears the captured lines first, so lines from earlier tests are not counted.
  test::clear_captured_agent_log_lines();
  chat.store->set_sessions({session_record()});
  // The error text holds a newline and a terminal escape byte, which the logged line must show
  // written out.
  chat.store->fail_always("messages", PbError{0, "the list ended\n\x1b[31mbadly", nullptr});
  EXPECT_FALSE(chat.run(adopt_session(chat.held, "m1", kQuickHold)));
  EXPECT_FALSE(chat.run(hold_session_chat(chat.held, kQuickHold)));
  chat.run(resync_held_chat(chat.held));
  // Seven message reads over the two holds and the resync still produce only one give-up line.
  EXPECT_EQ(store_calls("messages"), 7);
  EXPECT_THAT(given_up(), ElementsAre("agent host: gave up loading the stored messages of the chat of session sess1: "
                                      "the list ended\\n\\x1b[31mbadly"));

  // Held again, then failing again: one more line.
  chat.store->fail_always("messages", std::nullopt);
  // This hold succeeds, which lets the next failure be logged again.
  EXPECT_TRUE(chat.run(hold_session_chat(chat.held, kQuickHold)));
  chat.store->fail_always("messages", test::server_error());
  chat.run(resync_held_chat(chat.held));
  chat.run(resync_held_chat(chat.held));
  // Two resyncs that fail after the successful hold add one line, not two, for two in all.
  EXPECT_EQ(given_up().size(), 2u) << ::testing::PrintToString(given_up());
}

TEST_F(RelayHoldTest, AMissingMessageIsLookedForAfterAResyncThenGivenUp) {
  chat.store->set_sessions({session_record()});
  chat.store->set_messages({stored_message("m0", "user")});
  EXPECT_FALSE(chat.run(adopt_session(chat.held, "m1", kQuickHold))) << "not relayed, so not taken";
  EXPECT_EQ(store_calls("sessions"), 2);  // the hold and the resync
  EXPECT_TRUE(intakes().empty());

  // A found message that is no user message ends the search and relays nothing.
  chat.store->clear_calls();
  // The stored messages now hold only the assistant row a1.
  chat.store->set_messages({stored_message("a1", "assistant")});
  chat.run(resync_held_chat(chat.held));
  // Clears the calls after the resync, so the count below covers only the adopt.
  chat.store->clear_calls();
  EXPECT_TRUE(chat.run(adopt_session(chat.held, "a1", kQuickHold)));
  // No session reads here: the hold from the first adopt still stands, so this hold is only the
  // lock-and-test shown in the first test.
  EXPECT_EQ(store_calls("sessions"), 0);
  EXPECT_TRUE(intakes().empty());
}

// k0 is an assistant row and k1 is claimed by device x, so neither is relayed. k2's relay_claim is
// false rather than a claim object, so it still counts as unclaimed and is the only one taken in.
TEST_F(RelayHoldTest, KickoffsAreRelayedUnlessClaimedOrNotAUserRow) {
  chat.store->set_sessions({session_record()});
  chat.store->set_messages({
      stored_message("k0", "assistant", {{"kickoff", true}, {"kickoff_push", "kick0"}}),
      stored_message("k1", "user", {{"kickoff", true}, {"kickoff_push", "kick1"}, {"relay_claim", {{"device", "x"}}}}),
      stored_message("k2", "user", {{"kickoff", true}, {"kickoff_push", "kick2"}, {"relay_claim", false}}),
  });
  // The kickoff is found by its kickoff_push value, not by its cid.
  chat.run(adopt_kickoff(chat.held, "kick1", kQuickHold));
  EXPECT_TRUE(intakes().empty());
  chat.run(adopt_kickoff(chat.held, "kick2", kQuickHold));
  EXPECT_THAT(intakes(), ElementsAre("intake r_k2"));
  chat.log.clear();
  // kick0 matches an assistant row, so relaying it returns false and starts no intake.
  EXPECT_FALSE(chat.run(relay_kickoff_row(chat.held, "kick0")));
  EXPECT_TRUE(intakes().empty());
}

// An undecided approval row that this computer is relaying: it has acp and relay set and a null
// state.
Json pending_relayed_approval_row(const std::string& cid) {
  return {{"cid", cid}, {"kind", "approval"}, {"acp", true}, {"relay", true}, {"state", nullptr}};
}

TEST_F(RelayHoldTest, OnlyTheRelayingComputerExpiresRelayedApprovals) {
  // The session's device is "other", so this computer must not touch the row.
  chat.set_thread({pending_relayed_approval_row("p1")}, session_record("other"));
  chat.run(expire_relayed_approvals(chat.held));
  EXPECT_EQ(chat.rows().front(), pending_relayed_approval_row("p1"));

  Json decided = pending_relayed_approval_row("p2");
  decided["decided"] = "allow_once";
  chat.set_thread({pending_relayed_approval_row("p1"), decided}, session_record("dev1"));
  chat.run(expire_relayed_approvals(chat.held));
  const auto rows = chat.rows();
  // Expiring removes the relay key and adds decided in relay's old place, so the order becomes
  // cid, kind, acp, decided, state.
  EXPECT_THAT(test::keys_of(rows[0]), ElementsAre("cid", "kind", "acp", "decided", "state"));
  EXPECT_EQ(rows[0]["decided"], "expired");
  // A row that was already decided stays exactly as it was.
  EXPECT_EQ(rows[1], decided);
}

// The cached agent list is empty, so a1 is only found after a refresh. A cache 3 s old is used as
// it is, and one 5 s old is read again once.
TEST_F(RelayHoldTest, LocalAgentTestRefreshesAStaleCacheOnce) {
  chat.backend->answer_agents(std::vector<Json>{Json{{"id", "a1"}, {"has_token", true}}});
  const Json backend = {{"kind", "acp"}, {"agent", "a1"}};
  // Replaces the agent cache with an empty list that was read `age` ago.
  auto cache_read = [&](std::chrono::seconds age) {
    chat.context->agent_cache.update([&](std::optional<CachedAgents>& cache) {
      cache = CachedAgents{std::chrono::steady_clock::now() - age, {}};
    });
  };
  cache_read(std::chrono::seconds(3));
  EXPECT_FALSE(chat.run(is_session_for_local_agent(*chat.context, backend)));
  EXPECT_EQ(chat.backend->agent_list_calls(), 0);
  // A backend that names no agent counts as local, and a server backend does not; neither case
  // reads the agent list.
  EXPECT_TRUE(chat.run(is_session_for_local_agent(*chat.context, Json{{"kind", "acp"}})));
  EXPECT_FALSE(chat.run(is_session_for_local_agent(*chat.context, Json{{"kind", "server"}})));
  EXPECT_EQ(chat.backend->agent_list_calls(), 0);
  cache_read(std::chrono::seconds(5));
  EXPECT_TRUE(chat.run(is_session_for_local_agent(*chat.context, backend)));
  EXPECT_EQ(chat.backend->agent_list_calls(), 1);
}

// A card chat, keyed by card1 on board1, reads its board's repository URL on each hold until the
// chat is adopted.
TEST(RelayHoldCard, ACardChatReadsItsBoardRepositoryUntilAdopted) {
  test::RelayChatFixture chat{test::RelayChatSetup{.key = ChatKey{CardChatKey{"card1", "board1"}}}};
  chat.backend->answer("board_repository_url", Json("git@example.org:team/app.git"));
  chat.store->fail_always("sessions", test::server_error());
  EXPECT_FALSE(chat.run(hold_session_chat(chat.held, kQuickHold)));
  // The URL is applied even though the hold failed.
  EXPECT_EQ(snapshot_session(*chat.session).repository_urls, "git@example.org:team/app.git");

  chat.backend->answer("board_repository_url", Json(""));
  chat.store->fail_always("sessions", std::nullopt);
  EXPECT_TRUE(chat.run(hold_session_chat(chat.held, kQuickHold)));
  EXPECT_EQ(snapshot_session(*chat.session).repository_urls, "");
  // Once adopted, this third hold skips the read, so only the two earlier holds read the URL.
  EXPECT_TRUE(chat.run(hold_session_chat(chat.held, kQuickHold)));
  int reads = 0;
  for (const auto& call : chat.backend->calls()) reads += call.starts_with("board_repository_url");
  EXPECT_EQ(reads, 2);
}

// Against the real backend: a session relayed by this computer, with a user message of the web
// application and a relayed approval whose agent request is gone.
TEST(RelayHoldReal, AdoptSessionHoldsTheStoredSessionAndExpiresItsRelayedApprovals) {
  // A real PocketBase server. Records are created with admin calls, and the client uses the user's
  // token.
  test::PocketBase pb;
  auto client = std::make_shared<PbClient>(pb.base_url(), build_pb_http_client(),
                                           std::make_shared<test::ScriptedTokenProvider>(),
                                           PbSession{pb.user_token(), pb.user_id()});
  Json session = {{"user", pb.user_id()},
                  {"title", "Relay"},
                  {"backend", {{"kind", "acp"}, {"agent", "a1"}, {"device", "dev1"}}}};
  test::PbReply created = pb.admin("POST", "/api/collections/ai_chat_sessions/records", &session);
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string session_id = created.body["id"];
  // An assistant approval that this computer relays, whose relay request "gone" no longer exists.
  Json approval = {{"session", session_id}, {"seq", 1}, {"role", "assistant"}, {"kind", "approval"},
                   {"device", "dev1"}, {"content", "Edit a.txt?"},
                   {"extra", {{"acp", true}, {"relay", {{"request", "gone"}}}}}};
  ASSERT_EQ(pb.admin("POST", "/api/collections/ai_chat_messages/records", &approval).status, 200);
  Json message = {{"session", session_id}, {"seq", 2}, {"role", "user"}, {"device", "web"}, {"content", "go on"}};
  test::PbReply stored = pb.admin("POST", "/api/collections/ai_chat_messages/records", &message);
  ASSERT_EQ(stored.status, 200) << stored.text;
  const std::string message_id = stored.body["id"];

  // The same chat, now over a chat store backed by the real client.
  test::RelayChatFixture chat{test::RelayChatSetup{
      .user = pb.user_id(), .key = ChatKey{SessionChatKey{session_id}}, .chat_store = make_pb_chat_store(client)}};
  EXPECT_TRUE(chat.run(adopt_session(chat.held, message_id, kQuickHold)));
  EXPECT_EQ(snapshot_session(*chat.session).agent_id, "a1");
  const auto rows = chat.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["decided"], "expired");
  // Expiring drops the relay key from the stored row as well.
  EXPECT_FALSE(rows[0].contains("relay"));
  std::vector<std::string> intakes;
  for (auto& entry : chat.log.entries())
    if (entry.starts_with("intake")) intakes.push_back(entry);
  EXPECT_THAT(intakes, ElementsAre("intake r_" + message_id));

  // With the backend down a new chat of the session cannot be held.
  pb.stop();
  // A fresh fixture, so nothing held earlier carries over into this attempt.
  test::RelayChatFixture cut_off{test::RelayChatSetup{
      .user = pb.user_id(), .key = ChatKey{SessionChatKey{session_id}}, .chat_store = make_pb_chat_store(client)}};
  EXPECT_FALSE(cut_off.run(adopt_session(cut_off.held, message_id, kQuickHold)));
  // A failed hold logs nothing: no intake and no publisher.
  EXPECT_TRUE(cut_off.log.entries().empty());
}

}  // namespace
}  // namespace veltrane::host
