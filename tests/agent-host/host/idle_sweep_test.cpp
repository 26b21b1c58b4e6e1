/*
 * Runs single passes of sweep_idle_once over a pool of fake Codex adapters and a warm-lane
 * registry, both timed by a TestClock. Tests set ages by backdating last_used against that clock
 * rather than by waiting. A pass parks sessions idle for at least 600 s unless they are busy,
 * parks the longest-idle sessions while more than four idle sessions are live, closes idle
 * adapters other than the current one or one whose session is busy, and retires free lanes unused
 * for at least 1200 s. Each result is read from the pool state, the session/close requests the
 * fake received, and the captured log lines.
 */
#include "agent-host/src/host/idle_sweep.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/agent-host/setup/lanes_fixture.hpp"

namespace veltrane::host {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// One sweep at a time over SDK fake Codex adapters, with the pool's and the lanes' "now" from a
// clock the test sets; the backend is out of reach, so the workspace settings cannot be read.
class IdleSweepTest : public SetupLanesTest {
 protected:
  IdleSweepTest() {
    // The pool reads "now" from clock_, so the ages set through clock_.steady_now() are the ones
    // the sweep measures.
    options_.clock = &clock_;
    use_backend("http://127.0.0.1:9");
  }

  // The sweep receives the same clock and lane registry the fixture uses, so lanes added in a test
  // are the ones it walks.
  void sweep() { sweep_idle_once(clock_, lanes_shared_); }

  // Sets the sessions' last use (idle ages in seconds) and busy flags.
  void age_sessions(const std::vector<std::string>& keys, const std::vector<int>& idle_seconds,
                    std::vector<bool> busy = {}) {
    // Missing busy flags are padded with false, so leaving out the flags means every session is
    // idle. idle_seconds must cover every key, and at() throws for a key the pool does not hold.
    busy.resize(keys.size(), false);
    with_state([&](AgentPoolState& s) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        s.sessions.at(keys[i]).last_used = clock_.steady_now() - std::chrono::seconds(idle_seconds[i]);
        s.sessions.at(keys[i]).busy = busy[i];
      }
      return 0;
    });
  }

  // A session counts as parked when its adapter generation is 0, meaning it no longer holds a live
  // adapter.
  bool parked(const std::string& key) { return session(key).adapter_generation == 0; }

  std::vector<std::string> closed_ids() {
    std::vector<std::string> ids;
    // Lists the sessionId of each session/close the fake Codex adapter received, in the order
    // received.
    for (const auto& params : received(codex_, "session/close")) ids.push_back(params.value("sessionId", ""));
    return ids;
  }

  base::TestClock clock_;
  // lanes_shared_ is declared after clock_, so clock_ already exists when the registry is built on
  // it.
  std::shared_ptr<LaneRegistry> lanes_shared_ = std::make_shared<LaneRegistry>(clock_);
};

// The 600 s limit is inclusive: 600 s parks and 599 s does not. A busy session stays even at 5000
// s.
TEST_F(IdleSweepTest, ParksSessionsIdleFor600SecondsButNeverBusyOnes) {
  start_codex();
  const std::string exact = open(kCodex), young = open(kCodex), busy = open(kCodex);
  age_sessions({exact, young, busy}, {600, 599, 5000}, {false, false, true});
  sweep();
  EXPECT_TRUE(parked(exact));
  EXPECT_FALSE(parked(young));
  EXPECT_FALSE(parked(busy));
  EXPECT_THAT(closed_ids(), ElementsAre(exact));
  EXPECT_THAT(log_lines_starting("[veltrane agent] parking the idle session "),
              ElementsAre("[veltrane agent] parking the idle session " + exact));
}

// None of the six ages reaches 600 s, so only the cap of four live idle sessions applies. Of the
// ages 100, 590, 300, 50, 400 and 10, two must go: 590 s (keys[1]), then 400 s (keys[4]). No
// per-session idle line is logged.
TEST_F(IdleSweepTest, KeepsFourIdleLiveSessionsParkingTheLongestIdle) {
  start_codex();
  std::vector<std::string> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(open(kCodex));
  age_sessions(keys, {100, 590, 300, 50, 400, 10});
  sweep();
  // The two idle longest go: 590 s, then 400 s.
  EXPECT_THAT(log_lines_starting("[veltrane agent] 4 idle sessions live"),
              ElementsAre("[veltrane agent] 4 idle sessions live, parking the longest-idle one (" + keys[1] + ")",
                          "[veltrane agent] 4 idle sessions live, parking the longest-idle one (" + keys[4] + ")"));
  for (int i : {0, 2, 3, 5}) EXPECT_FALSE(parked(keys[i])) << i;
  EXPECT_TRUE(log_lines_starting("[veltrane agent] parking the idle session").empty());

  // Four left: the next sweep parks nothing and logs nothing.
  test::clear_captured_agent_log_lines();
  // With four live sessions left, the cap is met and nothing else is old enough, so this pass logs
  // nothing.
  sweep();
  EXPECT_TRUE(test::captured_agent_log_lines().empty()) << ::testing::PrintToString(test::captured_agent_log_lines());
}

TEST_F(IdleSweepTest, KillsIdleAdaptersButSparesTheClosableOwnOneAndOnesInUse) {
  start_codex();
  const AgentKey other{"codex", "other-model", ""}, in_use{"codex", "busy-model", ""};
  // Starts three adapters; kCodex is the one whose model is empty, as the resident list later
  // shows.
  for (const AgentKey& key : {kCodex, other, in_use}) ASSERT_TRUE(await(ensure_adapter_locked(pool(), key)));
  with_state([&](AgentPoolState& s) {
    s.current_key = kCodex;
    for (auto& [key, adapter] : s.adapters) adapter.last_used = clock_.steady_now() - 1200s;
    // A prompt runs in a session of the third adapter.
    AgentSession running;
    running.key = running.session_id = "running";
    running.agent_key = in_use;
    running.busy = true;
    s.sessions.emplace("running", std::move(running));
    return 0;
  });
  sweep();
  const auto resident = with_state([](AgentPoolState& s) {
    std::vector<std::string> models;
    for (const auto& [key, adapter] : s.adapters) models.push_back(key.model);
    return models;
  });
  // All three adapters are 1200 s idle. kCodex stays as the current key and busy-model stays for
  // its running session, so only other-model is closed.
  EXPECT_THAT(resident, UnorderedElementsAre("", "busy-model"));
  EXPECT_THAT(log_lines_starting("[veltrane agent] closing the idle"),
              ElementsAre("[veltrane agent] closing the idle codex adapter"));
}

// The lanes cover three cases: old (1200 s, no holder) retires, held keeps its holder card-1 even
// at 5000 s, and recent at 1199 s is kept. orphan (2000 s) retires too, and its task count gives
// the second log line.
TEST_F(IdleSweepTest, RetiresFreeLanesUnusedFor1200Seconds) {
  start_codex();
  const std::string retiring = lane_session(home_.path());
  const std::string held_session = lane_session(home_.path());
  const std::string recent_session = lane_session(home_.path());
  const auto now = clock_.steady_now();
  add_lane(*lanes_shared_, WarmLane{.key = "old", .session_key = retiring, .cwd = home_.path(), .no_worktree = true,
                                    .tasks_served = 3, .last_used = now - 1200s});
  add_lane(*lanes_shared_, WarmLane{.key = "held", .session_key = held_session, .cwd = home_.path(),
                                    .no_worktree = true, .holder = "card-1", .last_used = now - 5000s});
  add_lane(*lanes_shared_, WarmLane{.key = "recent", .session_key = recent_session, .cwd = home_.path(),
                                    .no_worktree = true, .last_used = now - 1199s});
  // A lane whose session the pool no longer holds retires all the same.
  add_lane(*lanes_shared_, WarmLane{.key = "orphan", .session_key = "gone", .cwd = home_.path(), .no_worktree = true,
                                    .tasks_served = 1, .last_used = now - 2000s});
  sweep();
  EXPECT_FALSE(pool_holds(retiring));
  EXPECT_TRUE(pool_holds(held_session));
  EXPECT_TRUE(pool_holds(recent_session));
  // Only one session/close is sent: the orphan lane's session "gone" is not in the pool, so
  // nothing closes for it.
  EXPECT_THAT(closed_ids(), ElementsAre(retiring));
  EXPECT_THAT(log_lines_starting("agent host: a warm lane retires"),
              UnorderedElementsAre("agent host: a warm lane retires after 3 task(s)",
                                   "agent host: a warm lane retires after 1 task(s)"));
  auto left = lanes_shared_->lanes.get();
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains("held"));
  EXPECT_TRUE(left.contains("recent"));
}

}  // namespace
}  // namespace veltrane::host
