// The end of an adapter that fails on its own, on each road that can take it out of the pool
// before its lane handles its end: the status build, the idle sweep, the host's stop, and the
// lane itself. Real fake-agent processes, the update pump running behind the road.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent-host/src/agent/status.hpp"
#include "agent-host/src/host/idle_sweep.hpp"
#include "agent-host/src/host/state.hpp"
#include "agent-host/src/host/update_pump.hpp"
#include "tests/agent-host/relay/chat_fixture.hpp"
#include "tests/agent-host/setup/lanes_fixture.hpp"

namespace veltrane::host {
namespace {

enum class EndRoad { lane, status_build, idle_sweep, host_stop };

struct AdapterEndCase {
  const char* name;
  EndRoad road;
  bool fails;  // the adapter exits with an error of its own; else it runs until the road ends it
};

class AdapterEndTest : public SetupLanesTest, public ::testing::WithParamInterface<AdapterEndCase> {
 protected:
  AdapterEndTest() {
    options_.clock = &clock_;
    use_backend("http://127.0.0.1:9");
  }

  ~AdapterEndTest() override {
    if (pump_tasks_) await(pump_tasks_->shutdown());
  }

  // The update pump on the pool's events, over a host state with one chat nobody uses.
  void start_pump() {
    pool();
    pump_tasks_ = std::make_shared<base::async::TaskGroup>(io_.get_executor());
    auto context = std::make_shared<HostContext>();
    context->device_id = "dev1";
    auto state = new_host_state(std::move(context), chat_.store, chat_.turn_backend, chat_.window, pool()->events,
                                pump_tasks_);
    state->sessions = chat_.sessions;
    pump_tasks_->spawn(run_acp_update_pump(std::move(*events_rx_), pool(), std::move(state)));
    events_rx_.reset();
  }

  void sweep() { sweep_idle_once(clock_, std::make_shared<LaneRegistry>(clock_)); }

  static std::size_t count_logged(const std::string& line) {
    return static_cast<std::size_t>(std::ranges::count(test::captured_agent_log_lines(), line));
  }

  base::TestClock clock_;
  test::RelayChatFixture chat_;
  std::shared_ptr<base::async::TaskGroup> pump_tasks_;
};

// The adapter floods its standard error past its log budget, then says why it fails: the reason
// reaches the log once, by whichever road collects the process first, and the lane that handles
// the end afterwards adds nothing. An adapter the host itself ends logs no reason.
TEST_P(AdapterEndTest, AFailedAdaptersLastStderrLinesAreLoggedOnceWhicheverRoadCollectsIt) {
  const AdapterEndCase& c = GetParam();
  const std::string reason = "fatal: the model quota is exhausted (" + std::string(600, 'q') + ")";
  test::Json lines = test::Json::array();
  for (int i = 0; i < 600; ++i) lines.push_back({{"line", std::string(1023, 'n')}});
  lines.push_back({{"line", reason}});
  const ScriptedAgent codex = configure("codex", {{"stderr", lines}, {"session/prompt", {{"exit", 1}}}});
  ASSERT_TRUE(await(ensure_adapter_locked(pool(), kCodex)));
  const auto [tail, runtime] = with_state([](AgentPoolState& s) {
    const AgentAdapter* adapter = find_adapter(s.adapters, kCodex);
    return std::pair{adapter->last_stderr, adapter->runtime};
  });
  ASSERT_TRUE(eventually([&] { return !tail->get().empty() && tail->get().back() == reason; }, 30s));

  if (c.road == EndRoad::lane) start_pump();
  if (c.fails) {
    // The adapter exits with 1 instead of answering.
    auto answer = await(send_agent_request(runtime, "session/prompt",
                                           Json{{"sessionId", "s"}, {"prompt", Json::array()}}, std::nullopt));
    EXPECT_FALSE(answer);
    ASSERT_TRUE(eventually([&] { return !is_runtime_alive(*runtime); }, 30s));
  }
  switch (c.road) {
    case EndRoad::lane:
      break;
    case EndRoad::status_build:
      build_agent_status(*pool());
      EXPECT_EQ(adapter_id(kCodex), 0u);
      break;
    case EndRoad::idle_sweep:
      with_state([&](AgentPoolState& s) {
        find_adapter(s.adapters, kCodex)->last_used = clock_.steady_now() - 1200s;
        return 0;
      });
      sweep();
      EXPECT_EQ(adapter_id(kCodex), 0u);
      break;
    case EndRoad::host_stop:
      await(shutdown_adapters(pool()));
      break;
  }
  // The lane handles the adapter's end after the road (or as the road).
  if (c.road != EndRoad::lane) start_pump();
  drain();
  ASSERT_TRUE(eventually([&] { return adapter_id(kCodex) == 0; }, 30s));

  const std::string logged_reason = "[veltrane agent stderr] " + reason;
  const std::string heading =
      "[veltrane agent] the adapter exited with code 1; its last stderr lines that the log left out follow";
  if (c.fails) {
    EXPECT_TRUE(eventually([&] { return count_logged(logged_reason) >= 1; }, 30s));
    drain();
    EXPECT_EQ(count_logged(logged_reason), 1u);
    EXPECT_EQ(count_logged(heading), 1u);
  } else {
    // Its stream's end is logged (the count of lines left out) just before the tail weighs its end.
    EXPECT_TRUE(eventually([] {
      return std::ranges::any_of(test::captured_agent_log_lines(),
                                 [](const std::string& line) { return line.find("left out of the log") != std::string::npos; });
    }, 30s));
    drain();
    EXPECT_EQ(count_logged(logged_reason), 0u);
    EXPECT_FALSE(std::ranges::any_of(test::captured_agent_log_lines(), [](const std::string& line) {
      return line.starts_with("[veltrane agent] the adapter ");
    }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, AdapterEndTest,
    ::testing::Values(AdapterEndCase{"its lane", EndRoad::lane, true},
                      AdapterEndCase{"the status build", EndRoad::status_build, true},
                      AdapterEndCase{"the idle sweep", EndRoad::idle_sweep, true},
                      AdapterEndCase{"the host's stop", EndRoad::host_stop, true},
                      AdapterEndCase{"the idle sweep ends a running adapter", EndRoad::idle_sweep, false},
                      AdapterEndCase{"the host's stop ends a running adapter", EndRoad::host_stop, false}),
    [](const ::testing::TestParamInfo<AdapterEndCase>& info) {
      std::string name;
      for (const char* at = info.param.name; *at; ++at) {
        if ((*at >= 'a' && *at <= 'z') || (*at >= 'A' && *at <= 'Z')) name += *at;
      }
      return name;
    });

}  // namespace
}  // namespace veltrane::host
