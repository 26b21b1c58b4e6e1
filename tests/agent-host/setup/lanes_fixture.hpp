// The fixture of the warm-lane and setup-sync tests: the pool over SDK fake agents (a Codex adapter
// that can close sessions), real git in a sandbox found on the test's search path, a lane
// registry, and the setup service over a backend client that each test suite points at a scripted
// server or the PocketBase test backend.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "agent-host/src/host/idle_sweep.hpp"
#include "agent-host/src/host/services.hpp"
#include "agent-host/src/pb/client.hpp"
#include "agent-host/src/setup/lane_setup.hpp"
#include "agent-host/src/setup/lanes.hpp"
#include "agent-host/src/setup/service.hpp"
#include "base/clock.hpp"
#include "tests/agent-host/agent/pool_fixture.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/fake_host_interface.hpp"
#include "tests/support/git_sandbox.hpp"

namespace veltrane::host {

class SetupLanesTest : public PoolSessionsTest {
 public:
  SetupLanesTest() {
    // git as the agent host finds it: through the test's own search path.
    link_system_program("git");
    repo_ = git_.make_repo("app");
  }

  // Points the setup service at a backend (before setup() is first called).
  void use_backend(const std::string& base_url, std::string token = "tok", std::string user = "u1") {
    client_ = std::make_shared<PbClient>(base_url, build_pb_http_client(),
                                         std::make_shared<test::ScriptedTokenProvider>(),
                                         PbSession{std::move(token), std::move(user)});
  }

  AgentSetupService& setup() {
    if (!setup_) setup_ = std::make_unique<AgentSetupService>(pool(), client_, host_);
    return *setup_;
  }

  // One idle sweep of the setup service over the pool, with the lanes and the "now" given.
  void sweep_idle_once(base::TestClock& clock, std::shared_ptr<LaneRegistry> lanes) {
    auto services = std::make_shared<HostServices>();
    services->pool = pool();
    services->backend = client_;
    services->host = host_;
    services->setup = std::make_shared<SetupState>();
    services->setup->lanes = std::move(lanes);
    services->clock = &clock;
    await([](AgentSetupService& setup, std::shared_ptr<HostServices> s) -> asio::awaitable<void> {
      co_await run_idle_sweep_once(setup, *s);
    }(setup(), services));
  }

  // A Codex adapter that can close sessions, recording what it receives.
  void start_codex(test::Json scenario = test::Json::object()) {
    scenario["initialize"] = initialize_with({{"sessionCapabilities", {{"close", test::Json::object()}}}});
    codex_ = configure("codex", std::move(scenario));
  }

  // A session of the Codex adapter working in `cwd`, perhaps running a prompt or kept by a lane.
  std::string session_in(const fs::path& cwd, bool busy = false, bool lane = false) {
    const std::string key = open(kCodex);
    with_state([&](AgentPoolState& s) {
      AgentSession& session = s.sessions.at(key);
      session.cwd = cwd;
      session.busy = busy;
      session.lane_held = lane;
      return 0;
    });
    return key;
  }
  std::string lane_session(const fs::path& cwd) { return session_in(cwd, false, true); }

  bool pool_holds(const std::string& key) {
    return with_state([&](AgentPoolState& s) { return s.sessions.contains(key); });
  }
  bool lane_marked(const std::string& key) {
    return with_state([&](AgentPoolState& s) { return s.sessions.contains(key) && s.sessions.at(key).lane_held; });
  }

  std::optional<WarmLane> stored_lane(const std::string& key) {
    auto all = lanes_.lanes.get();
    auto found = all.find(key);
    return found == all.end() ? std::nullopt : std::optional<WarmLane>(found->second);
  }

  // A task worktree on `branch` with one commit, landed on main as the land script does it.
  fs::path landed_worktree(const std::string& branch) {
    auto record = create_task_worktree(repo_, "", branch);
    EXPECT_TRUE(record) << record.error();
    git_.commit(record->path, branch + ".txt", "work\n");
    git_.git(repo_, {"merge", "--quiet", "--ff-only", branch});
    test::write_text(landed_record_path(repo_ / ".git", branch), git_.git(record->path, {"rev-parse", "HEAD"}) + "\n");
    return record->path;
  }

  bool has_branch(const std::string& branch) {
    return git_.git_code(repo_, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}) == 0;
  }

  test::GitSandbox git_;  // after the search path: its HOME and git configuration win
  fs::path repo_;
  std::shared_ptr<PbClient> client_;
  std::shared_ptr<test::FakeHostInterface> host_ = std::make_shared<test::FakeHostInterface>();
  std::unique_ptr<AgentSetupService> setup_;
  LaneRegistry lanes_;
  ScriptedAgent codex_;
};

}  // namespace veltrane::host
