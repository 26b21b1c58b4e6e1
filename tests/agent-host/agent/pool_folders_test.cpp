#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>

#include "tests/agent-host/agent/pool_fixture.hpp"

namespace veltrane::host {
namespace {

using ::testing::UnorderedElementsAre;

const AgentKey kGrok{"grok", "", ""};

test::Json closable() { return initialize_with({{"sessionCapabilities", {{"close", test::Json::object()}}}}); }

// Grok's sessions get ids of their own, so that they never meet the Codex fake's "sess-N".
test::Json grok_ids(test::Json scenario) {
  scenario["session/new"] = test::Json::array();
  for (int i = 1; i <= 4; ++i) scenario["session/new"].push_back({{"result", {{"sessionId", fmt::format("g-{}", i)}}}});
  return scenario;
}

class PoolFolders : public PoolSessionsTest {
 protected:
  // A session opened on `key` and moved into `cwd`.
  std::string open_in(const AgentKey& key, const fs::path& cwd, bool busy = false) {
    const std::string session_key = open(key);
    with_state([&](AgentPoolState& s) {
      s.sessions.at(session_key).cwd = cwd;
      s.sessions.at(session_key).busy = busy;
      return 0;
    });
    return session_key;
  }

  bool holds(const std::string& key) {
    return with_state([&](AgentPoolState& s) { return s.sessions.contains(key); });
  }

  std::vector<std::string> closed_ids(const ScriptedAgent& agent) {
    std::vector<std::string> ids;
    for (const auto& params : received(agent, "session/close")) ids.push_back(params.value("sessionId", ""));
    return ids;
  }

  test::TempFolder work_;
};

TEST_F(PoolFolders, SessionsInsideTheFoldersCloseOthersStay) {
  const ScriptedAgent codex = configure("codex", {{"initialize", closable()}});
  const ScriptedAgent grok = configure("grok", grok_ids(test::Json::object()));  // cannot close
  const fs::path wt = work_.path() / "app.worktrees";
  const std::string top = open_in(kCodex, wt / "task-1");
  const std::string below = open_in(kCodex, wt / "task-1" / "sub", true);
  const std::string sibling = open_in(kCodex, wt / "task-10");
  const std::string other = open_in(kCodex, work_.path() / "app", true);
  const std::string on_grok = open_in(kGrok, wt / "task-1" / "x");

  EXPECT_THAT(await(list_busy_session_folders(pool())),
              UnorderedElementsAre(wt / "task-1" / "sub", work_.path() / "app"));

  await(close_sessions_in_folders(pool(), {wt / "task-1/"}));
  EXPECT_THAT(closed_ids(codex), UnorderedElementsAre(top, below));
  EXPECT_TRUE(received(grok, "session/close").empty()) << "an adapter that cannot close gets no request";
  EXPECT_FALSE(holds(top));
  EXPECT_FALSE(holds(below));
  EXPECT_FALSE(holds(on_grok));
  EXPECT_TRUE(holds(sibling));
  EXPECT_TRUE(holds(other));

  // A folder named through a link is the same folder.
  fs::create_directories(wt);
  fs::create_directory_symlink(wt, work_.path() / "link");
  await(close_sessions_in_folders(pool(), {work_.path() / "link" / "task-10"}));
  EXPECT_FALSE(holds(sibling));
  EXPECT_TRUE(holds(other));
  EXPECT_THAT(await(list_busy_session_folders(pool())), UnorderedElementsAre(work_.path() / "app"));
  EXPECT_TRUE(test::captured_agent_log_lines().empty());

  await(close_sessions_in_folders(pool(), {}));
  EXPECT_TRUE(holds(other));
}

// The sessions leave the table at once; their adapters are asked without the pool's lock, so a
// silent one holds up no other pool user, and the next session is still closed.
TEST_F(PoolFolders, ASilentCloseHoldsUpNoOtherPoolUserAndTheNextStillCloses) {
  options_.timings.session_close = 3s;
  const ScriptedAgent codex = configure("codex", {{"initialize", closable()}, {"session/close", {{"never", true}}}});
  const ScriptedAgent grok = configure("grok", grok_ids({{"initialize", closable()}}));
  const fs::path folder = work_.path() / "task-1";
  const std::string silent = open_in(kCodex, folder);
  const std::string answered = open_in(kGrok, folder / "sub");

  auto closing = asio::co_spawn(io_, close_sessions_in_folders(pool(), {folder}), asio::use_future);
  ASSERT_TRUE(eventually([&] { return received(codex, "session/close").size() == 1; }));
  // Another pool user goes on while the close is unanswered, and finds neither session.
  auto listing = asio::co_spawn(io_, list_session_folders(pool()), asio::use_future);
  ASSERT_EQ(listing.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(listing.get().empty());
  EXPECT_NE(closing.wait_for(0s), std::future_status::ready);

  ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
  closing.get();
  EXPECT_THAT(closed_ids(grok), UnorderedElementsAre(answered));
  EXPECT_EQ(log_lines_starting("[veltrane agent] could not close"),
            (std::vector<std::string>{fmt::format(
                "[veltrane agent] could not close session {} in its adapter: session/close timed out", silent)}));
}

}  // namespace
}  // namespace veltrane::host
