// How the workspace steers a held chat through `relay_config` and `relay_control`, and whether
// the chat is this computer's: over a held chat whose agent calls and relay operations are
// recorded.
#include "agent-host/src/relay/controls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/relay/notices.hpp"
#include "base/time_format.hpp"
#include "tests/agent-host/relay/chat_fixture.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using ::testing::ElementsAre;

// Fixture around RelayChatFixture. Tests place a PendingRelayConfig (mode, level, model, effort,
// in that order) into relay_book and run apply_pending_relay_config. They then compare session
// state, the agent calls recorded as "set_mode k1 ...", the relay book and the log of "publish"
// and "choice" entries.
class RelayControlsTest : public ::testing::Test {
 protected:
  // Writes under relay_mutex, the same lock that guards relay_book while the code under test reads
  // it.
  void pend(PendingRelayConfig config) {
    std::lock_guard lock(chat.held->relay_mutex);
    chat.held->relay_book.pending_relay_config = std::move(config);
  }
  // Gives the session agent key "k1", so mode changes show up as "set_mode k1 ..." calls.
  void open_agent_session(std::string model = "opus", std::string effort = "") {
    chat.session->state.update([&](SessionState& s) {
      s.agent_session_key = "k1";
      s.brand = "claude";
      s.model = std::move(model);
      s.effort = std::move(effort);
    });
  }
  // Runs the apply step to completion on the fixture's executor before the test reads the results.
  void apply_config() { chat.run(apply_pending_relay_config(chat.held)); }

  test::RelayChatFixture chat;
};

// Given both mode "plan" and level "accept_edits", the level is applied: level becomes
// accept_edits, the agent gets set_mode acceptEdits, and remote_level stays empty. Because the
// chat is idle, the request is settled: the pending entry is cleared, clear_relay_config is set
// and one publish follows.
TEST_F(RelayControlsTest, LevelWinsOverModeAndAnIdleChatSettlesTheRequest) {
  open_agent_session();
  pend({"plan", "accept_edits", std::nullopt, std::nullopt});
  apply_config();
  const SessionState s = snapshot_session(*chat.session);
  EXPECT_EQ(s.level, "accept_edits");
  EXPECT_EQ(s.remote_level, "");
  EXPECT_THAT(chat.sessions->calls(), ElementsAre("set_mode k1 acceptEdits"));
  EXPECT_FALSE(chat.book().pending_relay_config.has_value());
  EXPECT_TRUE(chat.book().clear_relay_config);
  EXPECT_THAT(chat.log.entries(), ElementsAre("publish"));
}

// A mode with a matching level (bypassPermissions maps to autonomous) sets that level. A mode
// without one (plan) leaves the level alone and is kept as remote_level. Both are still sent to
// the agent.
TEST_F(RelayControlsTest, ModesAreAppliedAsTheirLevelOrKeptAsTheRemoteLevel) {
  open_agent_session();
  pend({"bypassPermissions", "", std::nullopt, std::nullopt});
  apply_config();
  EXPECT_EQ(snapshot_session(*chat.session).level, "autonomous");

  pend({"plan", "", std::nullopt, std::nullopt});
  apply_config();
  const SessionState s = snapshot_session(*chat.session);
  EXPECT_EQ(s.level, "autonomous");
  EXPECT_EQ(s.remote_level, "plan");
  EXPECT_THAT(chat.sessions->calls(), ElementsAre("set_mode k1 bypassPermissions", "set_mode k1 plan"));
}

// The unknown level "reckless" leaves the level at "ask" and sends no agent call.
TEST_F(RelayControlsTest, AnUnknownLevelChangesNothingAndAFailedModeStillSettles) {
  open_agent_session();
  pend({"", "reckless", std::nullopt, std::nullopt});
  apply_config();
  EXPECT_EQ(snapshot_session(*chat.session).level, "ask");
  EXPECT_TRUE(chat.sessions->calls().empty());

  // Makes set_mode fail. The log is cleared so only this request's single publish is checked,
  // which shows that a failed mode still settles the request.
  chat.sessions->fail_mode = "agent is not running";
  chat.log.clear();
  pend({"", "autonomous", std::string("opus"), std::nullopt});
  apply_config();
  EXPECT_FALSE(chat.book().pending_relay_config.has_value());
  EXPECT_TRUE(chat.book().clear_relay_config);
  EXPECT_THAT(chat.log.entries(), ElementsAre("publish"));
}

// While a turn runs, a request whose model and effort match the session (opus/high) is treated as
// already in effect: it is settled and published. A request for another model (sonnet) stays
// pending with its level emptied, is published once and leaves the level at "ask".
TEST_F(RelayControlsTest, BusyChatDropsARequestInEffectAndLeavesAnotherModelToTheRun) {
  open_agent_session("opus", "high");
  mark_turn_running(*chat.session);
  pend({"", "accept_edits", std::string("opus"), std::string("high")});
  apply_config();
  EXPECT_FALSE(chat.book().pending_relay_config.has_value());
  EXPECT_TRUE(chat.book().clear_relay_config);
  EXPECT_THAT(chat.log.entries(), ElementsAre("publish"));

  chat.log.clear();
  {
    // Resets the flag so the second request can be shown to leave it false.
    std::lock_guard lock(chat.held->relay_mutex);
    chat.held->relay_book.clear_relay_config = false;
  }
  pend({"", "ask", std::string("sonnet"), std::nullopt});
  apply_config();
  ASSERT_TRUE(chat.book().pending_relay_config.has_value());
  EXPECT_EQ(chat.book().pending_relay_config->level, "");
  EXPECT_EQ(chat.book().pending_relay_config->model, "sonnet");
  EXPECT_FALSE(chat.book().clear_relay_config);
  EXPECT_EQ(snapshot_session(*chat.session).level, "ask");
  EXPECT_THAT(chat.log.entries(), ElementsAre("publish"));

  // Nothing new came with it: the request waits silently.
  chat.log.clear();
  // Applying again with nothing new keeps the request pending and publishes nothing.
  apply_config();
  EXPECT_TRUE(chat.book().pending_relay_config.has_value());
  EXPECT_TRUE(chat.log.entries().empty());
}

// Only the effort differs from the session (low to high), so the logged choice carries just the
// effort and marks the other parts as "-".
TEST_F(RelayControlsTest, IdleChatHandsOnlyTheChangedEffortToTheAgentChoice) {
  open_agent_session("opus", "low");
  pend({"", "", std::string("opus"), std::string("high")});
  apply_config();
  EXPECT_THAT(chat.log.entries(), ElementsAre("choice -|-|high", "publish"));
}

TEST_F(RelayControlsTest, ARequestAnotherTaskTookAppliesNothing) {
  // With nothing pending in the book, applying logs nothing and leaves clear_relay_config false.
  apply_config();
  EXPECT_TRUE(chat.log.entries().empty());
  EXPECT_FALSE(chat.book().clear_relay_config);
}

// A user row whose content is derived from its cid.
Json relay_ctl_user_row(const std::string& cid) { return {{"cid", cid}, {"role", "user"}, {"content", "hi " + cid}}; }

// An idle fresh start closes agent session k1, clears the key, appends the fresh-context notice as
// the fifth row and hands the queue back to intake. The intake entry names u1 and u3 but not u2,
// which was listed in taken_cids. relay_busy is false again afterwards.
TEST_F(RelayControlsTest, FreshStartOnAnIdleChatDropsTheSessionAndHandsTheQueueBack) {
  open_agent_session();
  chat.set_thread({Json{{"cid", "a0"}, {"role", "assistant"}, {"content", "done"}}, relay_ctl_user_row("u1"), relay_ctl_user_row("u2"),
                   relay_ctl_user_row("u3")});
  {
    std::lock_guard lock(chat.held->relay_mutex);
    chat.held->relay_book.relay_cids = {"u1", "u2", "u3"};
    chat.held->relay_book.taken_cids = {"u2"};
  }
  chat.run(run_fresh_control(chat.held));
  EXPECT_EQ(snapshot_session(*chat.session).agent_session_key, "");
  EXPECT_THAT(chat.sessions->calls(), ElementsAre("close k1"));
  const auto rows = chat.rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.back(), fresh_context_notice_row());
  EXPECT_THAT(chat.log.entries(), ElementsAre("intake u3 [u1,u3,]"));
  EXPECT_FALSE(chat.held->relay_busy.load());
}

TEST_F(RelayControlsTest, FreshStartWhileARunWorksDoesNothing) {
  open_agent_session();
  chat.set_thread({relay_ctl_user_row("u1")});
  // relay_busy already set: the fresh start must change nothing and must leave the flag as it was.
  chat.held->relay_busy = true;
  chat.run(run_fresh_control(chat.held));
  EXPECT_EQ(snapshot_session(*chat.session).agent_session_key, "k1");
  EXPECT_EQ(chat.rows().size(), 1u);
  EXPECT_TRUE(chat.log.entries().empty());
  EXPECT_TRUE(chat.held->relay_busy.load());
}

// ---- whether the chat is this computer's ----

TEST_F(RelayControlsTest, MayPublishReadsTheThreadsRecordAndClaims) {
  EXPECT_TRUE(chat.run(may_publish_relay(*chat.held)));  // no record yet

  // The other device "other" relayed 1 s ago on an acp backend, so this chat may not publish.
  const std::string recent = base::format_unix_ms(base::unix_ms_now(base::system_clock()) - 1'000);
  Json record = {{"id", "sess1"}, {"backend", {{"kind", "acp"}, {"device", "other"}}}, {"relay_seen", recent}};
  chat.set_thread({}, record);
  EXPECT_FALSE(chat.run(may_publish_relay(*chat.held)));
  SessionRelay relay = chat.run(read_session_relay(*chat.held));
  EXPECT_EQ(relay.relay_seen, recent);
  EXPECT_EQ(relay.backend, record["backend"]);

  // The latest user row is claimed by "dev1", which allows publishing despite the other device's
  // recent relay_seen.
  chat.set_thread({Json{{"cid", "u1"}, {"role", "user"}, {"relay_claim", {{"device", "dev1"}}}}}, record);
  EXPECT_TRUE(chat.run(may_publish_relay(*chat.held)));

  // A server backend never publishes, whatever else the record holds.
  record["backend"] = {{"kind", "server"}};
  chat.set_thread({}, record);
  EXPECT_FALSE(chat.run(may_publish_relay(*chat.held)));
}

// The cached list is 5 s old and lacks "a1", so the first check fetches the agent list once and
// takes the message. The later calls do not fetch again.
TEST_F(RelayControlsTest, FreshKickoffAsksForTheAgentsOnceWhenTheCacheIsStale) {
  chat.backend->answer_agents(std::vector<Json>{Json{{"id", "a1"}, {"has_token", true}}});
  // A list without the agent, read 5 s ago.
  chat.context->agent_cache.update([](std::optional<CachedAgents>& cache) {
    cache = CachedAgents{std::chrono::steady_clock::now() - std::chrono::seconds(5), {}};
  });
  const std::string recent = base::format_unix_ms(base::unix_ms_now(base::system_clock()) - 1'000);
  chat.set_thread({}, Json{{"id", "sess1"},
                           {"backend", {{"kind", "acp"}, {"agent", "a1"}, {"device", "other"}}},
                           {"relay_seen", recent}});
  EXPECT_TRUE(chat.run(should_take_message(*chat.held, true, false)));
  EXPECT_EQ(chat.backend->agent_list_calls(), 1);
  // Not a fresh kickoff: another device relays the chat and nothing of it is claimed here.
  EXPECT_FALSE(chat.run(should_take_message(*chat.held, true, true)));
  EXPECT_FALSE(chat.run(should_take_message(*chat.held, false, false)));
  EXPECT_EQ(chat.backend->agent_list_calls(), 1);
}

// Busy means either relay_busy or a running turn, and each one alone is enough.
TEST_F(RelayControlsTest, BusyIsTheRelayFlagOrARunningTurn) {
  EXPECT_FALSE(is_chat_busy(*chat.held));
  mark_turn_running(*chat.session);
  EXPECT_TRUE(is_chat_busy(*chat.held));
  clear_turn_running(*chat.session);
  chat.held->relay_busy = true;
  EXPECT_TRUE(is_chat_busy(*chat.held));
}

}  // namespace
}  // namespace veltrane::host
