// The agents supervisor against a fake workspace, with shrunk timings and a scripted agent host:
// the switch read and what it keeps, off, held, no_tools and running, failed starts, "agents_off"
// at start, the stop and the shutdown.
#include "src/agents/supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "agent-host/src/pb/client.hpp"
#include "src/agents/agents.hpp"
#include "src/home/address.hpp"
#include "src/home/log.hpp"
#include "src/home/status.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::eventually;
using test::FakeWorkspace;
using test::TempFolder;
using ::testing::HasSubstr;

constexpr const char* kAgentsSecret = "vlt_supervisor";

// What the scripted hosts went through, shared with the test.
struct HostLog {
  std::mutex mutex;
  std::vector<AgentHostStart> starts;
  int stops = 0;
  std::uint32_t running = 2;
  std::string failure;  // a start fails with it when not empty

  std::size_t start_count() {
    std::lock_guard lock(mutex);
    return starts.size();
  }
  int stop_count() {
    std::lock_guard lock(mutex);
    return stops;
  }
};

class ScriptedHost final : public RunningAgentHost {
 public:
  explicit ScriptedHost(std::shared_ptr<HostLog> log) : log_(std::move(log)) {}
  asio::awaitable<base::Json> agent_status() override {
    std::lock_guard lock(log_->mutex);
    co_return base::Json{{"capacity", {{"running", log_->running}}}};
  }
  asio::awaitable<void> stop() override {
    std::lock_guard lock(log_->mutex);
    ++log_->stops;
    co_return;
  }

 private:
  std::shared_ptr<HostLog> log_;
};

AgentHostStarter scripted_starter(std::shared_ptr<HostLog> log) {
  return [log](AgentHostStart start) -> asio::awaitable<std::expected<std::unique_ptr<RunningAgentHost>, std::string>> {
    std::lock_guard lock(log->mutex);
    log->starts.push_back(std::move(start));
    if (!log->failure.empty()) co_return std::unexpected(log->failure);
    co_return std::make_unique<ScriptedHost>(log);
  };
}

struct SupervisorFixture {
  TempFolder root;
  FakeWorkspace workspace;
  std::filesystem::path home = root / "home";
  std::filesystem::path agent_home = root / "agent-host";
  WorkspaceFolder folder = workspace_folder(home, workspace.address());
  std::shared_ptr<StatusBoard> board;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<HostLog> hosts = std::make_shared<HostLog>();
  AgentsTimings timings{300ms, 60s, 20ms};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::future<void> done;
  std::string device;

  SupervisorFixture() {
    workspace.pair_with(kAgentsSecret, {{"id", "hlp_1"}, {"name", "Test PC"}, {"mode", "personal"}});
    StatusRecord first;
    first.state = "online";
    board = StatusBoard::set_status_starting(folder, first);
  }

  WorkspaceConfig config() const {
    WorkspaceConfig config;
    config.workspace = workspace.address() + "/";
    config.helper_id = "hlp_1";
    config.name = "Test PC";
    config.mode = "personal";
    return config;
  }

  void start() {
    device = read_device_id(agent_home);
    SupervisorInputs inputs{home, config(), kAgentsSecret, stop, board, agent_home, timings, scripted_starter(hosts)};
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    done = asio::co_spawn(io, supervise_agents(std::move(inputs)), asio::use_future);
  }

  bool ended(std::chrono::milliseconds limit = 60s) { return done.wait_for(limit) == std::future_status::ready; }

  ~SupervisorFixture() {
    stop->store(true);
    if (done.valid()) done.wait_for(60s);
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    clear_agents_changed(config().workspace);
  }

  std::optional<AgentsStatus> agents() const { return board->snapshot_status().agents; }
  bool agents_are(const AgentsStatus& expected) const { return agents() == expected; }
  std::size_t reads() const { return workspace.requests("GET", "/self").size(); }
  void link_codex() const {
    AgentsConfig config;
    config.linked.codex = true;
    ASSERT_EQ(write_agents_file(home, config), std::nullopt);
  }
  // The switch on and a tool linked: started (the log captured from here on) and running; the
  // running status.
  AgentsStatus start_running() {
    workspace.set_agents_switch(true);
    link_codex();
    ::testing::internal::CaptureStdout();
    start();
    const AgentsStatus running{"running", "", "", 2, device};
    EXPECT_TRUE(eventually([&] { return agents_are(running); }));
    return running;
  }
};

TEST(AgentsSupervisor, OffThenRunningThenOffAgain) {
  SupervisorFixture f;
  f.workspace.set_agent_settings({{"task_limit", 2}, {"keep_awake", false}});
  f.workspace.set_gemini_key("g-key");
  ::testing::internal::CaptureStdout();
  f.start();
  const AgentsStatus off = describe_agents_state("off", f.device);
  ASSERT_TRUE(eventually([&] { return f.agents_are(off); }));
  // The read kept the workspace's settings and Gemini key on the way.
  EXPECT_EQ(read_agent_settings(f.home, f.config().workspace).task_limit, 2u);
  EXPECT_FALSE(read_agent_settings(f.home, f.config().workspace).keep_awake);
  EXPECT_EQ(read_agent_tokens(f.home).at(f.config().workspace + " :gemini"), "g-key");
  EXPECT_EQ(f.workspace.requests("GET", "/self").at(0).header("Authorization"), std::string("Helper ") + kAgentsSecret);

  // On, marked: the host starts at once, though no tool is linked yet.
  f.workspace.set_agents_switch(true);
  mark_agents_changed(f.config().workspace);
  ASSERT_TRUE(eventually([&] { return f.agents_are(describe_agents_state("no_tools", f.device)); }));
  ASSERT_EQ(f.hosts->start_count(), 1u);
  {
    std::lock_guard lock(f.hosts->mutex);
    const AgentHostStart& start = f.hosts->starts[0];
    EXPECT_EQ(start.device_id, f.device);
    EXPECT_EQ(start.data_folder, f.home / "agents");
    EXPECT_EQ(start.program, "helper");
    EXPECT_EQ(start.helper_id, "hlp_1");
    ASSERT_TRUE(start.client && start.host_interface);
    EXPECT_EQ(start.client->base_url(), f.workspace.address());
    EXPECT_EQ(start.host_interface->get_helper_name(), "Test PC");
  }
  EXPECT_EQ(f.workspace.requests("POST", "/self/session").size(), 1u);
  const auto holder = read_agents_lock(f.agent_home, f.config().workspace);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, static_cast<std::uint32_t>(::getpid()));

  f.link_codex();
  ASSERT_TRUE(eventually([&] { return f.agents_are(AgentsStatus{"running", "", "", 2, f.device}); }));
  EXPECT_EQ(count_running_agent_tasks(), 2u);

  f.workspace.set_agents_switch(false);
  mark_agents_changed(f.config().workspace);
  ASSERT_TRUE(eventually([&] { return f.hosts->stop_count() == 1 && f.agents_are(off); }));
  EXPECT_EQ(count_running_agent_tasks(), 0u);
  EXPECT_FALSE(std::filesystem::exists(agents_lock_path(f.agent_home, f.config().workspace)));
  f.stop->store(true);
  ASSERT_TRUE(f.ended());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.hosts->start_count(), 1u);
  // The off reason was logged once, though the switch was off twice; the stop is logged.
  std::size_t offs = 0;
  for (std::size_t at = out.find("Agents: Run my agents here is off.\n"); at != std::string::npos;
       at = out.find("Agents: Run my agents here is off.\n", at + 1)) {
    ++offs;
  }
  EXPECT_EQ(offs, 1u) << out;
  EXPECT_THAT(out, HasSubstr(fmt::format("Agents: running your agents on this computer (device {}).\n", f.device)));
  EXPECT_THAT(out, HasSubstr("Agents: stopping (off).\n"));
}

TEST(AgentsSupervisor, AnotherHelperHoldsTheLockUntilItDies) {
  // The other helper is forked before the fixture starts its threads: a child forked beside
  // running threads can find the allocator's lock taken for good. It learns where to claim the
  // lock through `where` once the fixture exists.
  int where[2];
  int ready[2];
  ASSERT_EQ(::pipe(where), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    ::close(where[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(where[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    const auto split = text.find('\n');
    if (split == std::string::npos) ::_exit(1);
    (void)claim_agents_lock(text.substr(0, split), text.substr(split + 1), "helper");
    (void)::write(ready[1], "y", 1);
    for (;;) ::pause();
  }
  ::close(where[0]);
  SupervisorFixture f;
  f.workspace.set_agents_switch(true);
  const std::string text = f.agent_home.string() + "\n" + f.config().workspace;
  (void)::write(where[1], text.data(), text.size());
  ::close(where[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  f.link_codex();
  f.start();
  ASSERT_TRUE(eventually([&] { return f.agents_are(describe_agents_state("held", f.device)); }));
  EXPECT_EQ(f.hosts->start_count(), 0u);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  // Free at the next pass, not 45 seconds later.
  ASSERT_TRUE(eventually([&] { return f.agents_are(AgentsStatus{"running", "", "", 2, f.device}); }, 20s));
  EXPECT_EQ(f.hosts->start_count(), 1u);
}

TEST(AgentsSupervisor, FailedStartsArePublishedAndTriedAgain) {
  SupervisorFixture f;
  f.workspace.set_agents_switch(true);
  f.hosts->failure = "the backend said no";
  ::testing::internal::CaptureStdout();
  f.start();
  ASSERT_TRUE(eventually([&] { return f.hosts->start_count() >= 2; }));
  EXPECT_EQ(f.agents(), (AgentsStatus{"waiting", "error", "the backend said no", 0, f.device}));
  f.stop->store(true);
  ASSERT_TRUE(f.ended());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Agents: could not start: the backend said no\n"));
  // Shutting down released the lock a failed start had claimed.
  EXPECT_FALSE(std::filesystem::exists(agents_lock_path(f.agent_home, f.config().workspace)));
}

TEST(AgentsSupervisor, AgentsOffAtStartTurnsTheSwitchOffUntilTheNextRead) {
  SupervisorFixture f;
  f.workspace.set_agents_switch(true);
  f.workspace.reply("POST", "/self/session",
                    test::Reply::json(403, {{"detail", {{"code", "agents_off"}, {"message", "off"}}}}));
  ::testing::internal::CaptureStdout();
  f.start();
  ASSERT_TRUE(eventually([&] { return f.agents_are(describe_agents_state("off", f.device)); }));
  EXPECT_EQ(f.reads(), 1u);
  EXPECT_EQ(f.workspace.requests("POST", "/self/session").size(), 1u);
  // A mark forces the next read, which finds the switch on and tries again.
  mark_agents_changed(f.config().workspace);
  ASSERT_TRUE(eventually([&] { return f.workspace.requests("POST", "/self/session").size() == 2u; }));
  EXPECT_EQ(f.reads(), 2u);
  f.stop->store(true);
  ASSERT_TRUE(f.ended());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::Not(HasSubstr("could not start")));
  EXPECT_EQ(f.hosts->start_count(), 0u);
}

TEST(AgentsSupervisor, ReadFailuresAndTheReadPeriod) {
  SupervisorFixture f;
  f.timings = AgentsTimings{50ms, 400ms, 10ms};
  f.workspace.reply_once("GET", "/self", test::Reply::empty(502));
  ::testing::internal::CaptureStdout();
  f.start();
  // The failed first read leaves the switch off; every pass reads again until one succeeds, then
  // the reads keep to their period.
  ASSERT_TRUE(eventually([&] { return f.reads() >= 2; }));
  std::this_thread::sleep_for(1s);
  EXPECT_LE(f.reads(), 2u + 3u);
  f.stop->store(true);
  ASSERT_TRUE(f.ended());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Agents: could not read Run my agents here: the workspace answered 502 Bad Gateway\n"
                             ));
  EXPECT_LT(out.find("could not read"), out.find("Agents: Run my agents here is off."));
  EXPECT_EQ(f.agents(), describe_agents_state("off", f.device));
}

// A 2xx answer without the helper's record is no answer: the agents that run keep running, and
// nothing of the answer is kept.
TEST(AgentsSupervisor, AnAnswerOfTheWrongShapeLeavesTheSwitchAsItWas) {
  SupervisorFixture f;
  const AgentsStatus running = f.start_running();
  ASSERT_TRUE(f.agents_are(running));
  const std::vector<std::string> bodies = {
      R"({"token":5,"record":[]})",
      R"({"helper":[]})",
      R"({"helper":"on","agents":true})",
      R"({"helper":null,"agents":true})",
      R"({"agents":true,"agent_settings":{"task_limit":7},"gemini_key":"other-key"})",
      R"([{"helper":{"agents":true}}])",
      "null",
      R"("off")",
  };
  for (const std::string& body : bodies) {
    const std::size_t before = f.reads();
    f.workspace.reply_once("GET", "/self", test::Reply::text(200, body, "application/json"));
    mark_agents_changed(f.config().workspace);
    // The wrong answer, then the workspace's own: the pass of the first has ended by then.
    ASSERT_TRUE(eventually([&] { return f.reads() >= before + 1; })) << body;
    mark_agents_changed(f.config().workspace);
    ASSERT_TRUE(eventually([&] { return f.reads() >= before + 2; })) << body;
    ASSERT_TRUE(eventually([&] { return f.agents_are(running); })) << body;
    EXPECT_EQ(f.hosts->stop_count(), 0) << body;
    EXPECT_EQ(f.hosts->start_count(), 1u) << body;
  }
  f.stop->store(true);
  ASSERT_TRUE(f.ended());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Agents: could not read Run my agents here: the workspace answered without the helper's "
                             "record\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("stopping")));
  EXPECT_NE(read_agent_settings(f.home, f.config().workspace).task_limit, 7u);
  EXPECT_FALSE(read_agent_tokens(f.home).contains(f.config().workspace + " :gemini"));
}

// Inside the helper's record the switch is on only when it is `true`: left out, null or of
// another type, it is off, and the agents that run are stopped; the settings beside it are kept.
TEST(AgentsSupervisor, InsideTheHelpersRecordAnythingButTrueIsOff) {
  SupervisorFixture f;
  const AgentsStatus running = f.start_running();
  // The log is captured from here on, and with it any failure's message: shown when one stops the test.
  bool captured = true;
  const auto show_on_failure = std::unique_ptr<bool, void (*)(bool*)>(&captured, [](bool* capturing) {
    if (*capturing) std::cerr << ::testing::internal::GetCapturedStdout();
  });
  ASSERT_TRUE(f.agents_are(running));
  struct Case {
    const char* name;
    std::string agents;  // the member's text, empty: left out
    bool on;
  };
  const std::vector<Case> cases = {
      {"true", "true", true},         {"false", "false", false},  {"left out", "", false},
      {"null", "null", false},        {"a number", "1", false},   {"a text", R"("true")", false},
      {"an object", R"({"on":true})", false},
  };
  // One read of the helper's record with `member` in it, waited for until its own task limit and
  // Gemini key are kept and the switch shows `state`: a step never takes an earlier step's read
  // for its own (the settings, the key and the switch are kept one after the other).
  auto read_record = [&f](const std::string& member, std::uint32_t limit, const AgentsStatus& state) {
    const std::string body =
        fmt::format(R"({{"helper":{{{}"agent_settings":{{"task_limit":{}}}}},"gemini_key":"key-{}"}})", member, limit, limit);
    f.workspace.reply_once("GET", "/self", test::Reply::text(200, body, "application/json"));
    mark_agents_changed(f.config().workspace);
    return eventually([&] {
      return read_agent_settings(f.home, f.config().workspace).task_limit == limit &&
             read_agent_tokens(f.home)[f.config().workspace + " :gemini"] == fmt::format("key-{}", limit) &&
             f.agents_are(state);
    });
  };
  const AgentsStatus off = describe_agents_state("off", f.device);
  int stops = 0;
  std::uint32_t limit = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++limit;
    const std::string member = c.agents.empty() ? "" : fmt::format(R"("agents":{},)", c.agents);
    ASSERT_TRUE(read_record(member, limit, c.on ? running : off));
    if (!c.on) ++stops;
    EXPECT_EQ(f.hosts->stop_count(), stops);
    // On again for the next case.
    ASSERT_TRUE(read_record(R"("agents":true,)", 100 + limit, running));
  }
  f.stop->store(true);
  ASSERT_TRUE(f.ended());
  captured = false;
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::Not(HasSubstr("could not read"))) << out;
}

TEST(AgentsSupervisor, AStopBeforeTheFirstPassReadsNothing) {
  SupervisorFixture f;
  f.stop->store(true);
  set_running_agent_tasks(f.config().workspace, 7);
  f.start();
  ASSERT_TRUE(f.ended());
  EXPECT_EQ(f.reads(), 0u);
  EXPECT_EQ(count_running_agent_tasks(), 0u);
  EXPECT_EQ(f.agents(), std::nullopt);
}

}  // namespace
}  // namespace veltrane::helper
