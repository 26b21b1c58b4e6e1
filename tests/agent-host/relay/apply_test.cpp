// Applying a chat-session record to a held chat, over a held chat whose agent calls and relay
// operations are recorded and whose clock stands still.
#include "agent-host/src/relay/apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/relay/controls.hpp"
#include "base/time_format.hpp"
#include "tests/agent-host/relay/chat_fixture.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using ::testing::ElementsAre;

// Drives apply_session_record on one fixture chat whose clock is a TestClock, so ages built by
// ago() land exactly on the boundaries under test.
class RelayApplyTest : public ::testing::Test {
 protected:
  // A record time `age_ms` before the test clock's now.
  std::string ago(std::int64_t age_ms) { return base::format_unix_ms(base::unix_ms_now(clock) - age_ms); }
  // The chat's own record, relayed here, seen just now.
  Json own_record() {
    return {{"id", "sess1"},
            {"backend", {{"kind", "acp"}, {"device", "dev1"}}},
            {"relay_state", {{"status", "idle"}}},
            {"relay_seen", ago(0)}};
  }
  // The fixture's run drives the io_context until it is out of work, so tasks the application
  // starts in the chat's group also finish before the checks.
  void apply(Json record) { chat.run(apply_session_record(chat.held, std::move(record))); }
  // The cache is stamped with steady_clock's now, so it counts as freshly read when apply consults
  // it.
  void fill_agents(std::vector<Json> agents) {
    chat.context->agent_cache.update([&](std::optional<CachedAgents>& cache) {
      cache = CachedAgents{std::chrono::steady_clock::now(), std::move(agents)};
    });
  }

  base::TestClock clock;
  test::RelayChatFixture chat{test::RelayChatSetup{.clock = &clock}};
};

// With a null backend, only the stored relay state text changes, from "{}" to ""; the applied
// record id and the session's agent stay as they were, and the only operation is a publisher
// spawn.
TEST_F(RelayApplyTest, NullBackendOnlyRepublishesAnEmptiedRelayState) {
  chat.set_thread({}, own_record());
  {
    std::lock_guard lock(chat.held->relay_mutex);
    chat.held->relay_book.last_relay_state_text = "{}";
    chat.held->relay_book.applied_record_id = "earlier";
  }
  apply(Json{{"id", "sess1"}, {"backend", nullptr}, {"relay_seen", ago(0)}});
  EXPECT_EQ(chat.book().last_relay_state_text, "");
  EXPECT_EQ(chat.book().applied_record_id, "earlier");
  EXPECT_EQ(snapshot_session(*chat.session).agent_id, "");
  EXPECT_THAT(chat.log.entries(), ElementsAre("publisher"));
}

TEST_F(RelayApplyTest, TheBackendsAgentIsTakenWhenTheCacheKnowsItOrWasNeverFilled) {
  struct Case {
    const char* name;
    std::optional<std::vector<Json>> cache;
    Json kind;
    std::string agent_id;
    std::string brand;
  };
  const Json ada = {{"id", "a1"}, {"name", "Ada"}, {"agent_acp_brand", "codex"}};
  // In these cases an agent is taken when no list has been read or the list holds it, and not for
  // an id the list lacks or a "server" kind. A non-text kind with no list still takes the agent. A
  // known agent also brings its name and brand.
  const std::vector<Case> cases = {
      {"never_filled", std::nullopt, "acp", "a1", ""},
      {"known", std::vector<Json>{ada}, "acp", "a1", "codex"},
      {"unknown", std::vector<Json>{Json{{"id", "a2"}}}, "acp", "", "claude"},
      {"server", std::nullopt, "server", "", "claude"},
      {"number_kind", std::nullopt, 7, "a1", ""},
  };
  for (const Case& c : cases) {
    // Each case gets its own fixture, so the session state of one case cannot leak into the next.
    test::RelayChatFixture fresh{test::RelayChatSetup{.clock = &clock}};
    fresh.session->state.update([](SessionState& s) { s.brand = "claude"; });
    if (c.cache) {
      fresh.context->agent_cache.update([&](std::optional<CachedAgents>& cache) {
        cache = CachedAgents{std::chrono::steady_clock::now(), *c.cache};
      });
    }
    // The record has no "relay_seen", so none of the own-record publishing applies here.
    fresh.run(apply_session_record(fresh.held, Json{{"id", "r1"}, {"backend", {{"kind", c.kind}, {"agent", "a1"}}}}));
    const SessionState s = snapshot_session(*fresh.session);
    EXPECT_EQ(s.agent_id, c.agent_id) << c.name;
    if (c.name == std::string("known")) { EXPECT_EQ(s.agent_name, "Ada"); }
    if (c.name == std::string("never_filled")) { EXPECT_EQ(s.brand, "claude") << "an empty brand keeps the brand"; }
    if (c.name == std::string("known")) { EXPECT_EQ(s.brand, c.brand); }
  }
}

// Taking a new agent closes its agent session "k1" and clears the key. A model the agent does not
// offer is dropped to "", while the effort is kept.
TEST_F(RelayApplyTest, ANewAgentDropsTheAgentSessionAndKeepsOnlyOfferedChoices) {
  chat.session->state.update([](SessionState& s) {
    s.brand = "claude";
    s.agent_session_key = "k1";
  });
  apply(Json{{"id", "r1"},
             {"backend", {{"kind", "model"}, {"agent", "a1"}, {"model", "gpt-9"}, {"effort", "high"}}}});
  const SessionState s = snapshot_session(*chat.session);
  EXPECT_EQ(s.agent_id, "a1");
  EXPECT_EQ(s.model, "");
  EXPECT_EQ(s.effort, "high");
  EXPECT_EQ(s.agent_session_key, "");
  EXPECT_THAT(chat.sessions->calls(), ElementsAre("close k1"));
}

// The record's choices are applied once, and applied_record_id remembers "r1"; applying the same
// id again neither issues a choice nor overwrites a level changed since.
TEST_F(RelayApplyTest, BackendChoicesAreAdoptedOncePerRecordId) {
  fill_agents({Json{{"id", "a1"}, {"agent_acp_brand", "claude"}}});
  chat.session->state.update([](SessionState& s) {
    s.agent_id = "a1";
    s.brand = "codex";
  });
  const Json record = {{"id", "r1"},
                       {"backend",
                        {{"kind", "acp"}, {"agent", "a1"}, {"model", "gpt-9"}, {"effort", "high"},
                         {"level", "accept_edits"}}}};
  apply(record);
  EXPECT_EQ(snapshot_session(*chat.session).level, "accept_edits");
  // The brand first, then the brand's first model (the backend's is not offered) with the effort.
  EXPECT_THAT(chat.log.entries(), ElementsAre("choice claude|-|-", "choice -|fable|high"));
  EXPECT_EQ(chat.book().applied_record_id, "r1");

  chat.log.clear();
  chat.session->state.update([](SessionState& s) { s.level = "ask"; });
  apply(record);
  EXPECT_TRUE(chat.log.entries().empty());
  EXPECT_EQ(snapshot_session(*chat.session).level, "ask");
}

// Once a config request has been recorded, the backend's level is ignored, and the session keeps
// the default "ask".
TEST_F(RelayApplyTest, AConfigRequestWinsOverTheBackendsLevel) {
  {
    std::lock_guard lock(chat.held->relay_mutex);
    chat.held->relay_book.relay_config_at = "2026-01-01T00:00:00.000Z";
  }
  apply(Json{{"id", "r1"}, {"backend", {{"kind", "acp"}, {"level", "autonomous"}}}});
  EXPECT_EQ(snapshot_session(*chat.session).level, "ask");
}

// A seen time exactly 25 000 ms old is not republished, but 25 001 ms is; a null seen or one that
// does not parse also triggers a republish.
TEST_F(RelayApplyTest, AnOwnRecordIsRepublishedOnceItsSeenTimeIsOlderThan25Seconds) {
  struct Case {
    Json seen;
    bool publishes;
  };
  const std::vector<Case> cases = {{ago(25'000), false}, {ago(25'001), true}, {nullptr, true}, {"soon", true}};
  for (const Case& c : cases) {
    chat.log.clear();
    Json record = own_record();
    record["relay_seen"] = c.seen;
    chat.set_thread({}, record);
    apply(record);
    EXPECT_EQ(!chat.log.entries().empty(), c.publishes) << c.seen;
  }
  // Another record of the chat is no reason to publish.
  chat.log.clear();
  Json other = own_record();
  other["id"] = "other";
  other["relay_seen"] = nullptr;
  apply(other);
  EXPECT_TRUE(chat.log.entries().empty());
}

// A stop 29 999 ms old is still in time: it cancels "k1", marks the control for clearing and
// spawns a publisher. A second application of the same request does nothing.
TEST_F(RelayApplyTest, AStopControlStopsTheRunningTurnOncePerRequest) {
  chat.session->state.update([](SessionState& s) { s.agent_session_key = "k1"; });
  mark_turn_running(*chat.session);
  Json record = own_record();
  record["relay_control"] = {{"at", ago(29'999)}, {"action", "stop"}};
  chat.set_thread({}, record);
  apply(record);
  EXPECT_THAT(chat.sessions->calls(), ElementsAre("cancel k1"));
  EXPECT_TRUE(chat.book().clear_relay_control);
  EXPECT_THAT(chat.log.entries(), ElementsAre("publisher"));

  chat.log.clear();
  apply(record);
  EXPECT_EQ(chat.sessions->calls().size(), 1u);
  EXPECT_TRUE(chat.log.entries().empty());
}

// At exactly 30 000 ms the stop is too old: nothing is cancelled, but its time is recorded and the
// control is still marked for clearing.
TEST_F(RelayApplyTest, AStaleControlIsClearedButNotCarriedOut) {
  chat.session->state.update([](SessionState& s) { s.agent_session_key = "k1"; });
  mark_turn_running(*chat.session);
  Json record = own_record();
  record["relay_control"] = {{"at", ago(30'000)}, {"action", "stop"}};
  chat.set_thread({}, record);
  apply(record);
  EXPECT_TRUE(chat.sessions->calls().empty());
  EXPECT_TRUE(chat.book().clear_relay_control);
  EXPECT_EQ(chat.book().relay_control_at, record["relay_control"]["at"]);
  EXPECT_THAT(chat.log.entries(), ElementsAre("publisher"));
}

// ago(-5'000) gives a time 5 s ahead of now, which still counts as fresh. Starting afresh closes
// "k1" and leaves the thread with one row.
TEST_F(RelayApplyTest, AFreshControlStartsTheChatAfresh) {
  chat.session->state.update([](SessionState& s) { s.agent_session_key = "k1"; });
  Json record = own_record();
  record["relay_control"] = {{"at", ago(-5'000)}, {"action", "fresh"}};
  chat.set_thread({}, record);
  apply(record);
  EXPECT_THAT(chat.sessions->calls(), ElementsAre("close k1"));
  EXPECT_EQ(chat.rows().size(), 1u);
}

// At 120 001 ms the request is only cleared, and a publisher is spawned. At 120 000 ms it is
// applied at once and published directly ("publish") instead.
TEST_F(RelayApplyTest, ConfigRequestsAreAppliedWithin120SecondsAndClearedAfter) {
  Json record = own_record();
  record["relay_config"] = {{"at", ago(120'001)}, {"level", "autonomous"}};
  chat.set_thread({}, record);
  apply(record);
  EXPECT_TRUE(chat.book().clear_relay_config);
  EXPECT_FALSE(chat.book().pending_relay_config.has_value());
  EXPECT_EQ(snapshot_session(*chat.session).level, "ask");
  EXPECT_THAT(chat.log.entries(), ElementsAre("publisher"));

  record["relay_config"] = {{"at", ago(120'000)}, {"level", "autonomous"}};
  chat.log.clear();
  apply(record);
  EXPECT_EQ(snapshot_session(*chat.session).level, "autonomous");
  EXPECT_EQ(chat.book().relay_config_at, record["relay_config"]["at"]);
  EXPECT_FALSE(chat.book().pending_relay_config.has_value());
  EXPECT_THAT(chat.log.entries(), ElementsAre("publish"));
}

// The second application has the same time, so it keeps the pending mode and level and takes the
// new model.
TEST_F(RelayApplyTest, ARepeatedConfigKeepsThePendingLevelAndTakesTheNewModel) {
  // With the chat's task group closed the request stays pending between applications.
  chat.group->close();
  Json record = own_record();
  record["relay_config"] = {{"at", ago(1'000)}, {"mode", "plan"}, {"level", "ask"}};
  apply(record);
  record["relay_config"]["model"] = "opus";
  apply(record);
  ASSERT_TRUE(chat.book().pending_relay_config.has_value());
  EXPECT_EQ(chat.book().pending_relay_config->mode, "plan");
  EXPECT_EQ(chat.book().pending_relay_config->level, "ask");
  EXPECT_EQ(chat.book().pending_relay_config->model, "opus");

  {
    std::lock_guard lock(chat.held->relay_mutex);
    // With the pending request gone but its time still recorded, the next application builds a
    // request holding only the model; mode and level stay empty.
    chat.held->relay_book.pending_relay_config.reset();
  }
  record["relay_config"]["model"] = "sonnet";
  apply(record);
  ASSERT_TRUE(chat.book().pending_relay_config.has_value());
  EXPECT_EQ(chat.book().pending_relay_config->level, "");
  EXPECT_EQ(chat.book().pending_relay_config->mode, "");
  EXPECT_EQ(chat.book().pending_relay_config->model, "sonnet");
}

// The backend names another device, so the chat is relayed elsewhere and its config request is
// neither stored nor applied.
TEST_F(RelayApplyTest, AConfigOfAChatRelayedElsewhereIsIgnored) {
  Json record = own_record();
  record["backend"]["device"] = "other";
  record["relay_config"] = {{"at", ago(0)}, {"level", "autonomous"}};
  apply(record);
  EXPECT_FALSE(chat.book().pending_relay_config.has_value());
  EXPECT_EQ(snapshot_session(*chat.session).level, "ask");
}

// The record shows a running turn that is not running here, so its relay state is held as pending
// for the heartbeat and a publisher is spawned.
TEST_F(RelayApplyTest, AShownTurnThatDoesNotRunHereIsKeptForTheHeartbeat) {
  Json record = own_record();
  record["relay_state"] = {{"turn", {{"status", "running"}}}};
  chat.set_thread({}, record);
  apply(record);
  ASSERT_TRUE(chat.book().pending_relay_state.has_value());
  EXPECT_EQ(*chat.book().pending_relay_state, record["relay_state"]);
  EXPECT_THAT(chat.log.entries(), ElementsAre("publisher"));
}

}  // namespace
}  // namespace veltrane::host
