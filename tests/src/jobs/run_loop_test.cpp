// The run loop in this process against the fake workspace, with its services replaced and its
// waits recorded instead of slept.
#include "src/jobs/run_loop.hpp"

#include "base/files.hpp"
#include "src/home/workspace_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "src/agents/agents.hpp"
#include "src/home/address.hpp"
#include "src/home/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/machine.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeWorkspace;
using test::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRunLoopSecret = "vlt_runloopsecret";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct RunLoopTest : ::testing::Test {
  FakeWorkspace workspace;
  test::TempFolder home;
  PairedWorkspace paired;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  RunServices services;
  RunTimings timings;
  std::mutex waits_mutex;
  std::vector<std::chrono::milliseconds> waits;
  std::future<RunLoopExit> running;

  void SetUp() override {
    // The agents threads of personal workspaces keep their device id and locks here.
    ::setenv("VELTRANE_AGENT_HOST_HOME", (home / "agent-host").c_str(), 1);
    workspace.pair_with(kRunLoopSecret, {{"id", "hlp_1"}, {"name", "Desk"}, {"mode", "personal"}});
    workspace.set_long_poll_hold(50ms);
    paired.folder = workspace_folder(home.path(), workspace.address());
    paired.config.workspace = workspace.address();
    paired.config.helper_id = "hlp_1";
    paired.config.name = "Desk";
    paired.config.mode = "personal";
    paired.config.secret_store = "file";
    ASSERT_TRUE(write_workspace_config(paired.folder, paired.config));
    ASSERT_TRUE(write_secret_file(paired.folder, kRunLoopSecret));

    services.list_apps = [](const std::filesystem::path&, const std::vector<ConfiguredApp>&, const base::Json&) {
      return std::vector<App>{
          App{.id = "maya", .app = "maya", .name = "Maya", .path = "C:/Maya/maya.exe", .icon = std::string(32, 'a'), .source = "found"},
          App{.id = "nuke", .app = "nuke", .name = "Nuke", .path = "C:/Nuke/Nuke.exe", .source = "found"}};
    };
    services.list_network_mounts = [] { return std::vector<Mount>{{"files", "team", "Z:\\"}}; };
    services.read_app_icon = [](const std::filesystem::path&, std::string_view id) -> std::optional<std::string> {
      if (id == std::string(32, 'a')) return std::string("PNG-bytes");
      return std::nullopt;
    };
    services.list_builtin_actions = [](const std::vector<App>& offered, bool shared, const PythonActions& actions) {
      base::Json out = base::Json::array();
      out.push_back({{"id", "open"}, {"shared", shared}, {"apps", offered.size()}});
      for (const auto& entry : actions.entries) out.push_back(entry);
      return out;
    };
    services.read_actions = [](const ActionsSetup&, const ComputerConfig&) {
      PythonActions actions;
      actions.entries = {{{"id", "render"}, {"name", "Render"}}, {{"id", "paint"}, {"name", "Paint"}, {"interactive", true}}};
      actions.errors = {{{"file", "broken.py"}, {"error", "SyntaxError"}}};
      return actions;
    };
    services.computer_name = [] { return std::string("desk-1"); };
    services.executors.run_action = [](const JobRecord& job, const JobContext& context) {
      return JobOutcome::done({{"ran", job.value("action", "")}, {"apps", context.apps->size()}});
    };
    services.sleep = [this](std::chrono::milliseconds wait) {
      {
        std::lock_guard lock(waits_mutex);
        waits.push_back(wait);
      }
      std::this_thread::sleep_for(1ms);
    };
    timings.busy_check = 20ms;
  }

  void TearDown() override {
    stop->store(true);
    if (running.valid()) running.wait();
  }

  void write_computer_config(const std::string& text) { test::write_text(home / "config.json", text); }

  void start() {
    running = std::async(std::launch::async, [this] {
      set_log_tag("w");
      return run_loop(paired, kRunLoopSecret, stop, true, services, timings);
    });
  }
  RunLoopExit finish() {
    EXPECT_EQ(running.wait_for(60s), std::future_status::ready);
    return running.get();
  }
  std::optional<StatusRecord> status() const { return read_status_file(paired.folder); }
  std::vector<std::chrono::milliseconds> recorded_waits() {
    std::lock_guard lock(waits_mutex);
    return waits;
  }
};

TEST_F(RunLoopTest, PublishesTakesJobsAndStops) {
  write_computer_config(R"({"hidden_apps": ["C:/Nuke/Nuke.exe"]})");
  workspace.reply("PUT", "/self/manifest",
                  Reply::json(200, {{"missing_icons", {std::string(32, 'a'), std::string(32, 'b'), 5}}}));
  workspace.add_job({{"id", "j1"}, {"title", "Render shot"}, {"action", "render"}});
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(eventually([&] { return workspace.finish_report("j1").has_value(); }));
  ASSERT_TRUE(eventually([&] { return status() && !status()->jobs.empty() && status()->jobs[0].status == "done"; }));
  stop->store(true);
  EXPECT_EQ(finish(), RunLoopExit::stopped);
  const std::string log = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(workspace.finish_report("j1"), (Json{{"status", "done"}, {"outputs", {{"ran", "render"}, {"apps", 1}}}}));
  const auto sent = workspace.requests("PUT", "/self/manifest");
  ASSERT_EQ(sent.size(), 1u);
  const auto manifest = Json::parse(sent[0].body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("version", "hostname", "os", "arch", "apps", "actions", "roots", "mounts"));
  EXPECT_EQ(manifest["hostname"], "desk-1");
  EXPECT_EQ(manifest["os"], "linux");
  EXPECT_EQ(manifest["arch"], test::machine_arch());
  EXPECT_EQ(manifest["apps"], Json::parse(R"([{"id":"maya","app":"maya","name":"Maya","version":"","path":"C:/Maya/maya.exe","icon":")" +
                                          std::string(32, 'a') + R"("}])"));
  EXPECT_EQ(manifest["actions"][0], (Json{{"id", "open"}, {"shared", false}, {"apps", 1}}));
  EXPECT_EQ(manifest["roots"], Json::array());
  EXPECT_EQ(manifest["mounts"], Json::parse(R"([{"server":"files","share":"team","path":"Z:\\"}])"));
  // Only the icon we have is sent.
  const auto icons = workspace.requests("PUT", "/self/icons/*");
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].body, "PNG-bytes");
  EXPECT_EQ(icons[0].path, "/v1/helpers/self/icons/" + std::string(32, 'a'));

  for (const auto& poll : workspace.requests("GET", "/self/jobs/next")) EXPECT_EQ(poll.param("wait"), "25");
  EXPECT_THAT(log, HasSubstr("[w] Skipped broken.py: SyntaxError\n"));
  EXPECT_THAT(log, Not(HasSubstr("Not offered")));
  EXPECT_THAT(log, HasSubstr("[w] Online as Desk (personal) for " + workspace.address() +
                             ". 1 app(s) found, 2 action(s) in " + (paired.folder.dir / "actions").string() +
                             ", no storage roots seen. Waiting for jobs; press Ctrl-C to stop.\n"));
  EXPECT_THAT(log, HasSubstr("[w] Running Render shot for someone (job j1).\n"));
  EXPECT_THAT(log, HasSubstr("[w] Stopped: no new jobs.\n"));
  const auto last = *status();
  EXPECT_EQ(last.state, "stopped");
  EXPECT_EQ(last.apps, std::vector<std::string>{"Maya"});
  EXPECT_EQ(last.app_list.size(), 2u);
  EXPECT_EQ(last.actions, (std::vector<std::string>{"Render", "Paint"}));
}

TEST_F(RunLoopTest, TheWorkspaceDecidesThatTheHelperIsShared) {
  paired.config.secret_store = "keychain";
  workspace.pair_with(kRunLoopSecret, {{"id", "hlp_9"}, {"name", "Farm"}, {"mode", "shared"}});
  std::string seen_helper_id;
  services.executors.run_action = [&](const JobRecord&, const JobContext& context) {
    seen_helper_id = context.helper_id + (context.shared ? " shared" : " personal");
    return JobOutcome::done(nullptr);
  };
  workspace.add_job({{"id", "s1"}, {"action", "render"}});
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(eventually([&] { return workspace.finish_report("s1").has_value(); }));
  stop->store(true);
  finish();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(seen_helper_id, "hlp_9 shared");
  EXPECT_EQ((*workspace.last_manifest())["actions"][0]["shared"], true);
  EXPECT_THAT(log, HasSubstr("Not offered: paint opens a window, and this helper is shared.\n"));
  EXPECT_THAT(log, HasSubstr("Online as Farm (shared)"));
  // The secret moved into its file (it was there already; the configuration now says so).
  EXPECT_THAT(log, HasSubstr("This shared helper now keeps its secret in " + (paired.folder.dir / "secret").string()));
  EXPECT_EQ(read_workspace_config(paired.folder)->secret_store, "file");
  EXPECT_EQ(status()->mode, "shared");
}

TEST_F(RunLoopTest, UnreachableAtStartBacksOffThenGoesOnline) {
  for (int i = 0; i < 7; ++i) workspace.reply_once("GET", "/self", Reply::json(503, {{"detail", "maintenance"}}));
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(eventually([&] { return status() && status()->state == "online"; }));
  stop->store(true);
  finish();
  const std::string log = ::testing::internal::GetCapturedStdout();
  std::vector<std::chrono::milliseconds> start_waits = recorded_waits();
  start_waits.resize(std::min<std::size_t>(start_waits.size(), 7));
  EXPECT_EQ(start_waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_THAT(log, HasSubstr("the workspace answered 503: maintenance. Trying again in 1s.\n"));
  EXPECT_THAT(log, HasSubstr("the workspace answered 503: maintenance. Trying again in 30s.\n"));
  EXPECT_EQ(count_of(log, "Trying again"), 7u);
}

TEST_F(RunLoopTest, PollingFailuresAreLoggedOncePerRun) {
  timings.poll_interval = 0ms;  // only the back-off waits are recorded
  for (int i = 0; i < 5; ++i) workspace.reply_once("GET", "/self/jobs/next", Reply::json(502, {{"detail", "bad gateway"}}));
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(eventually([&] { return workspace.requests("GET", "/self/jobs/next").size() >= 7; }));
  stop->store(true);
  finish();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(log, "the workspace answered 502: bad gateway. Retrying until the workspace answers.\n"), 1u);
  EXPECT_EQ(count_of(log, "Back online.\n"), 1u);
  auto polling_waits = recorded_waits();
  EXPECT_EQ(polling_waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s}));
}

TEST_F(RunLoopTest, RemovalEndsTheLoopWithThree) {
  workspace.remove_helper();
  ::testing::internal::CaptureStdout();
  start();
  EXPECT_EQ(finish(), RunLoopExit::removed);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status()->state, "removed");
  EXPECT_EQ(status()->message, "The workspace removed this computer. Pair it again to use it.");
  EXPECT_THAT(log, HasSubstr("This helper is no longer paired with " + workspace.address() +
                             " (it was removed). Pair it again with: veltrane-helper pair " + workspace.address() + "\n"));
  EXPECT_FALSE(workspace.last_manifest());

  // Removed while polling, and while claiming.
  workspace.pair_with(kRunLoopSecret, {{"id", "hlp_1"}, {"name", "Desk"}});
  workspace.reply_once("GET", "/self/jobs/next", Reply::json(401, {{"detail", "gone"}}));
  ::testing::internal::CaptureStdout();
  start();
  EXPECT_EQ(finish(), RunLoopExit::removed);
  ::testing::internal::GetCapturedStdout();
  workspace.add_job({{"id", "c1"}});
  workspace.reply_once("POST", "/self/jobs/c1/claim", Reply::json(401, {{"detail", "gone"}}));
  ::testing::internal::CaptureStdout();
  start();
  EXPECT_EQ(finish(), RunLoopExit::removed);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status()->state, "removed");
}

// The manifest and the status file name the roots whose path for this computer's system exists,
// whatever the workspace wrote for other systems.
TEST_F(RunLoopTest, RootsAreReadUnderThisComputersKey) {
  const std::string here(common::kHostSystemKey);
  std::filesystem::create_directories(home / "projects");
  workspace.set_self_extras(
      Json::array({Json{{"name", "projects"}, {"windows", "P:/"}, {here, (home / "projects").string()}},
                   Json{{"name", "renders"}, {"windows", (home / "projects").string()}, {here, "/no/such/folder"}},
                   Json{{"name", "archive"}, {"windows", (home / "projects").string()}}}),
      Json::array());
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(eventually([&] { return workspace.last_manifest().has_value(); }));
  ASSERT_TRUE(eventually([&] { return status() && status()->state == "online"; }));
  stop->store(true);
  finish();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(workspace.last_manifest()->at("roots"), Json::array({"projects"}));
  EXPECT_EQ(status()->roots, std::vector<std::string>{"projects"});
  EXPECT_THAT(log, HasSubstr(", storage roots seen: projects. Waiting for jobs"));
}

// A workspace that answers the long poll at once with anything that starts no job (no job, a
// recheck, a body of the wrong type, a job refused or taken elsewhere) is asked again only once
// the poll interval has passed; one that held the poll is asked at once.
TEST_F(RunLoopTest, PollsAtMostOncePerInterval) {
  struct Case {
    const char* name;
    Reply reply;
  };
  // Long enough that a wait cut short is told from one that waited out the interval, whatever
  // the machine's load; the waits are recorded, not slept.
  timings.poll_interval = 5s;
  const Case cases[] = {
      {"no job", Reply::empty(204)},
      {"a job that is text", Reply::json(200, {{"job", "x"}})},
      {"an array", Reply::json(200, Json::array())},
      {"recheck false", Reply::json(200, {{"recheck", false}})},
      {"recheck", Reply::json(200, {{"recheck", true}})},
      {"an id that is refused", Reply::json(200, {{"job", {{"id", ".."}}}})},
      // The fake handed this job out through no queue of its own: its claim answers 409.
      {"a job taken elsewhere", Reply::json(200, {{"job", {{"id", "gone1"}}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    workspace.server().clear_requests();
    workspace.reply("GET", "/self/jobs/next", c.reply);
    ::testing::internal::CaptureStdout();
    start();
    ASSERT_TRUE(eventually([&] { return workspace.requests("GET", "/self/jobs/next").size() >= 5; }));
    stop->store(true);
    finish();
    ::testing::internal::GetCapturedStdout();
    stop->store(false);
    const auto polls = workspace.requests("GET", "/self/jobs/next").size();
    const auto recorded = recorded_waits();
    // Every poll after the first waited out the rest of its interval: the interval less the
    // moments the poll (and a claim) took, which are far below a second here.
    EXPECT_GE(recorded.size() + 1, polls);
    for (auto wait : recorded) {
      EXPECT_GT(wait, timings.poll_interval - 1s);
      EXPECT_LE(wait, timings.poll_interval);
    }
  }

  // A poll held as long as the interval is followed by the next one at once.
  timings.poll_interval = 20ms;
  workspace.reply("GET", "/self/jobs/next", Reply::empty(204).after(40ms));
  waits.clear();
  workspace.server().clear_requests();
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(eventually([&] { return workspace.requests("GET", "/self/jobs/next").size() >= 4; }));
  stop->store(true);
  finish();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(recorded_waits().empty());
}

// Ten jobs queued at once: a poll that started a job is followed by the next poll at once, so the
// ten start within a second: no wait of the poll interval between them, only the checks while four
// jobs are in flight (at most two of 0.5 s for ten quick jobs). The waits are recorded, not slept.
TEST_F(RunLoopTest, QueuedJobsStartWithinASecond) {
  timings.busy_check = 500ms;
  std::mutex mutex;
  std::vector<std::string> timeline;  // "claim <id> after <polls> polls" and "wait <ms>", in order
  services.sleep = [&](std::chrono::milliseconds wait) {
    {
      std::lock_guard lock(mutex);
      timeline.push_back("wait " + std::to_string(wait.count()));
    }
    // A check while four run: the jobs, which take far less than its half second, have all ended.
    if (wait == timings.busy_check) {
      EXPECT_TRUE(eventually([] { return running_jobs().load() == 0; }));
    } else {
      std::this_thread::sleep_for(1ms);
    }
  };
  // The claim is answered only after the event, so the run loop's next step comes after it here.
  workspace.set_observer([&](const FakeWorkspace::Event& event) {
    if (event.kind != "claimed") return;
    const auto polls = workspace.requests("GET", "/self/jobs/next").size();
    std::lock_guard lock(mutex);
    timeline.push_back("claim " + event.detail.value("id", "") + " after " + std::to_string(polls) + " polls");
  });
  services.executors.run_action = [](const JobRecord&, const JobContext&) { return JobOutcome::done(nullptr); };
  for (int i = 1; i <= 10; ++i) workspace.add_job({{"id", "q" + std::to_string(i)}, {"action", "render"}});
  ::testing::internal::CaptureStdout();
  start();
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(eventually([&] { return workspace.finish_report("q" + std::to_string(i)).has_value(); })) << i;
  }
  stop->store(true);
  finish();
  ::testing::internal::GetCapturedStdout();
  workspace.set_observer(nullptr);

  std::lock_guard lock(mutex);
  std::vector<std::string> claims;
  std::chrono::milliseconds waited{0};
  for (const auto& entry : timeline) {
    if (claims.size() == 10) break;
    if (entry.starts_with("claim ")) {
      claims.push_back(entry);
    } else {
      const std::chrono::milliseconds wait{std::stol(entry.substr(5))};
      EXPECT_EQ(wait, timings.busy_check) << "waited before a queued job";
      waited += wait;
    }
  }
  // One poll per job, each claim right after the poll that brought it.
  std::vector<std::string> expected;
  for (int i = 1; i <= 10; ++i) {
    expected.push_back("claim q" + std::to_string(i) + " after " + std::to_string(i) + " polls");
  }
  EXPECT_EQ(claims, expected);
  EXPECT_LE(waited, 1s);
}

// A claim that fails is retried after the back-off of a failed poll, and logged once until a
// claim goes through again.
TEST_F(RunLoopTest, AFailingClaimBacksOffAndIsLoggedOnce) {
  timings.poll_interval = 0ms;  // only the back-off waits are recorded
  workspace.reply("GET", "/self/jobs/next", Reply::json(200, {{"job", {{"id", "k1"}}}}));
  workspace.reply("POST", "/self/jobs/k1/claim", Reply::json(500, {{"detail", "oops"}}));
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(eventually([&] { return workspace.requests("POST", "/self/jobs/k1/claim").size() >= 6; }));
  stop->store(true);
  finish();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(log, "Could not take job k1: the workspace answered 500: oops\n"), 1u);
  auto claim_waits = recorded_waits();
  claim_waits.resize(5);
  EXPECT_EQ(claim_waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s}));
  EXPECT_EQ(status()->state, "stopped");
}

// A job whose id would leave its endpoint's path is refused: nothing is claimed or finished, and
// one line names it.
TEST_F(RunLoopTest, JobsWithUnusableIdsAreRefused) {
  workspace.reply("GET", "/self/jobs/next", Reply::json(200, {{"job", {{"id", ".."}, {"title", "Evil"}}}}));
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(eventually([&] { return workspace.requests("GET", "/self/jobs/next").size() >= 4; }));
  stop->store(true);
  finish();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(log, "Refused job ..: its id cannot be used in a request.\n"), 1u);
  EXPECT_TRUE(workspace.server().requests("POST", "/v1/helpers/self/jobs/**").empty());

  workspace.reply("GET", "/self/jobs/next", Reply::json(200, {{"job", {{"id", "a\n12:00:00Z forged"}}}}));
  workspace.server().clear_requests();
  ::testing::internal::CaptureStdout();
  stop->store(false);
  start();
  ASSERT_TRUE(eventually([&] { return workspace.requests("GET", "/self/jobs/next").size() >= 2; }));
  stop->store(true);
  finish();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("Refused job a\\n12:00:00Z forged: its id cannot be used in a request.\n"));
  EXPECT_TRUE(workspace.server().requests("POST", "/v1/helpers/self/jobs/**").empty());
}

// A job too large to take is claimed and failed with its size, once, and the jobs queued behind it
// run; the helper stays online throughout. A job much larger than the API's other answers, but
// within the job limit, runs.
TEST_F(RunLoopTest, AJobTooLargeIsFailedWithItsSizeAndTheNextOneRuns) {
  services.http = std::make_shared<const base::HttpClient>(
      base::HttpClientOptions{.user_agent = "", .answer_limits = {.api = 16 * 1024}});
  workspace.add_job({{"id", "wide"}, {"action", "render"}, {"inputs", std::string(40 * 1024, 'w')}});
  const Json big = {{"id", "big"}, {"action", "render"}, {"inputs", std::string(100 * 1024, 'b')}};
  workspace.add_job(big);
  workspace.add_job({{"id", "after"}, {"action", "render"}});
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(eventually([&] { return workspace.finish_report("after").has_value(); }));
  stop->store(true);
  finish();
  const std::string log = ::testing::internal::GetCapturedStdout();

  const Json done = {{"status", "done"}, {"outputs", {{"ran", "render"}, {"apps", 2}}}};
  EXPECT_EQ(workspace.finish_report("wide"), done);
  const std::size_t size = Json{{"job", big}}.dump().size();
  const std::string reason = fmt::format("This job is {} bytes, more than the 65536 bytes this computer takes.", size);
  EXPECT_EQ(workspace.finish_report("big"), (Json{{"status", "failed"}, {"error", reason}}));
  EXPECT_EQ(workspace.requests("POST", "/self/jobs/big/claim").size(), 1u);
  EXPECT_EQ(workspace.requests("POST", "/self/jobs/big/finish").size(), 1u);
  EXPECT_EQ(count_of(log, "[w] Refused job big: " + reason + "\n"), 1u) << log;
  EXPECT_EQ(workspace.finish_report("after"), done);
  EXPECT_THAT(log, Not(HasSubstr("Retrying until the workspace answers")));
  EXPECT_THAT(log, Not(HasSubstr("could not reach")));
}

// A job too large to take whose id cannot be read cannot be failed: it is logged once, asked for
// again at the back-off's pace, and the helper is not shown offline for it.
TEST_F(RunLoopTest, ATooLargeJobWithoutAnIdIsLoggedOnceAndBacksOff) {
  timings.poll_interval = 0ms;  // only the back-off waits are recorded
  services.http = std::make_shared<const base::HttpClient>(
      base::HttpClientOptions{.user_agent = "", .answer_limits = {.api = 16 * 1024}});
  workspace.reply("GET", "/self/jobs/next",
                  Reply::json(200, {{"job", {{"inputs", std::string(100 * 1024, 'b')}, {"id", "late"}}}}));
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(eventually([&] { return workspace.requests("GET", "/self/jobs/next").size() >= 5; }));
  ASSERT_TRUE(eventually([&] { return status() && status()->state == "online"; }));
  const auto states_seen = status()->state;
  stop->store(true);
  finish();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(states_seen, "online");
  EXPECT_EQ(count_of(log, "The workspace offers a job this computer cannot take, and its id could not be read, so the "
                          "workspace cannot be told: This job is "),
            1u)
      << log;
  EXPECT_THAT(log, Not(HasSubstr("Retrying until the workspace answers")));
  auto backoff = recorded_waits();
  ASSERT_GE(backoff.size(), 4u);
  backoff.resize(4);
  EXPECT_EQ(backoff, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s}));
  EXPECT_TRUE(workspace.server().requests("POST", "/v1/helpers/self/jobs/**").empty());
}

// A job of many MB over a slow but steady link takes longer than the API's limit on a whole
// request (shortened here to 1.5 s, the job some 40 KB at 10 KB/s): it is claimed and runs, the
// helper is never shown offline, and its status stays fresh while the answer arrives.
TEST_F(RunLoopTest, AJobOverASlowLinkRunsAndTheHelperStaysOnline) {
  // Shared: no agents thread writes the status on its own.
  workspace.pair_with(kRunLoopSecret, {{"id", "hlp_1"}, {"name", "Desk"}, {"mode", "shared"}});
  services.http = std::make_shared<const base::HttpClient>(
      base::HttpClientOptions{.user_agent = "", .connect_timeout = 10s, .total_timeout = 1500ms});
  timings.job_road = {.bytes_per_second = 1024, .window = 3s};
  timings.board.touch_interval = 100ms;
  workspace.add_job({{"id", "slow"}, {"action", "render"}, {"inputs", std::string(40 * 1024, 'i')}});
  workspace.set_job_link({.piece_bytes = 1024, .gap = 100ms});
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(workspace.wait_for("GET", "/self/jobs/next"));
  const auto written = [&] { return status().value_or(StatusRecord{}).updated; };
  const auto at_poll = written();
  bool fresh_before_claim = false;
  ASSERT_TRUE(eventually([&] {
    const bool claimed = !workspace.requests("POST", "/self/jobs/slow/claim").empty();
    if (!claimed && written() >= at_poll + 2) fresh_before_claim = true;
    return fresh_before_claim || claimed;
  }));
  EXPECT_TRUE(fresh_before_claim) << "the status was not written while the offer arrived";
  ASSERT_TRUE(eventually([&] { return workspace.finish_report("slow").has_value(); }));
  const std::string state = status().value_or(StatusRecord{}).state;
  stop->store(true);
  finish();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(workspace.finish_report("slow"), (Json{{"status", "done"}, {"outputs", {{"ran", "render"}, {"apps", 2}}}}));
  EXPECT_EQ(workspace.requests("POST", "/self/jobs/slow/claim").size(), 1u);
  EXPECT_EQ(state, "online");
  EXPECT_THAT(log, Not(HasSubstr("Retrying until the workspace answers")));
  EXPECT_THAT(log, Not(HasSubstr("could not reach")));
}

// The job road as a real link delivers: an offer of some 480 KB, and its claim's answer, each in
// pieces of 240 bytes one a millisecond (some 200 KB/s, far above the rule's pace) across about
// ten edges of a short window. However close to an edge a piece comes, the offer is read, the job
// claimed once and run, and the helper never shown offline.
TEST_F(RunLoopTest, AJobInFinePiecesCrossesManyWindowEdges) {
  timings.job_road = {.bytes_per_second = 1024, .window = 200ms};
  workspace.add_job({{"id", "fine"}, {"action", "render"}, {"inputs", std::string(480 * 1024, 'i')}});
  workspace.set_job_link({.piece_bytes = 240, .gap = 1ms});
  ::testing::internal::CaptureStdout();
  const auto started = std::chrono::steady_clock::now();
  start();
  bool offline = false;
  ASSERT_TRUE(eventually([&] {
    if (auto s = status(); s && s->state == "offline") offline = true;
    return offline || workspace.finish_report("fine").has_value();
  }));
  const auto took = std::chrono::steady_clock::now() - started;
  stop->store(true);
  finish();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(offline) << log;
  EXPECT_EQ(workspace.finish_report("fine"), (Json{{"status", "done"}, {"outputs", {{"ran", "render"}, {"apps", 2}}}}));
  EXPECT_EQ(workspace.requests("POST", "/self/jobs/fine/claim").size(), 1u);
  EXPECT_GT(took, 10 * timings.job_road.window);  // the case crossed the edges it is about
  EXPECT_THAT(log, Not(HasSubstr("Retrying until the workspace answers")));
  EXPECT_THAT(log, Not(HasSubstr("could not reach")));
}

// A stop during a slow transfer is seen at its next piece, not when the job has arrived (here
// it would take some 100 s): nothing is claimed.
TEST_F(RunLoopTest, AStopEndsASlowTransfer) {
  workspace.add_job({{"id", "slow"}, {"action", "render"}, {"inputs", std::string(1'000'000, 'i')}});
  workspace.set_job_link({.piece_bytes = 1024, .gap = 100ms});
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(workspace.wait_for("GET", "/self/jobs/next"));
  stop->store(true);
  EXPECT_EQ(finish(), RunLoopExit::stopped);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr("Stopped: no new jobs.\n"));
  EXPECT_THAT(log, Not(HasSubstr("Retrying until the workspace answers")));
  EXPECT_TRUE(workspace.requests("POST", "/self/jobs/slow/claim").empty());
}

// A stop while a job's answer is read, the answer fed piece by piece and the stop set after the
// first. During the long poll it ends the transfer at the next piece: nothing is claimed. An
// answered claim has given the job to this helper: it is read to its end and the job runs and is
// reported, as when the stop comes just after the claim; the loop then stops without polling again.
TEST_F(RunLoopTest, AStopWhileAJobArrives) {
  struct Case {
    const char* name;
    bool during_claim;
  };
  const Case cases[] = {{"the long poll", false}, {"the claim", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.during_claim ? "fed_claim" : "fed_offer";
    const Json job = {{"id", id}, {"title", "Render"}, {"action", "render"}, {"inputs", std::string(8 * 1024, 'i')}};
    auto feed = std::make_shared<test::ChunkFeed>();
    Reply fed = Reply::stream(feed);
    fed.content_type = "application/json";
    std::string answer;
    std::string asked;
    if (c.during_claim) {
      workspace.add_job(job);
      asked = "/self/jobs/" + id + "/claim";
      workspace.reply_once("POST", asked, std::move(fed));
      answer = Json{{"job", job}, {"run_token", "run_" + id}}.dump();
    } else {
      asked = "/self/jobs/next";
      workspace.reply_once("GET", asked, std::move(fed));
      answer = Json{{"job", job}}.dump();
    }
    workspace.server().clear_requests();
    stop->store(false);
    ::testing::internal::CaptureStdout();
    start();
    ASSERT_TRUE(workspace.wait_for(c.during_claim ? "POST" : "GET", asked));
    const std::size_t half = answer.size() / 2;
    feed->push(answer.substr(0, half));
    stop->store(true);
    feed->push(answer.substr(half));
    if (c.during_claim) feed->end();
    EXPECT_EQ(finish(), RunLoopExit::stopped);
    if (c.during_claim) {
      EXPECT_TRUE(eventually([&] { return workspace.finish_report(id).has_value(); }));
    }
    const std::string log = ::testing::internal::GetCapturedStdout();
    feed->end();
    EXPECT_THAT(log, HasSubstr("Stopped: no new jobs.\n"));
    EXPECT_THAT(log, Not(HasSubstr("Could not take job")));
    EXPECT_EQ(workspace.requests("GET", "/self/jobs/next").size(), 1u);
    if (c.during_claim) {
      EXPECT_EQ(workspace.requests("POST", asked).size(), 1u);
      EXPECT_EQ(workspace.finish_report(id), (Json{{"status", "done"}, {"outputs", {{"ran", "render"}, {"apps", 2}}}}));
      EXPECT_THAT(log, HasSubstr("Running Render for someone (job " + id + ").\n"));
    } else {
      EXPECT_TRUE(workspace.server().requests("POST", "/v1/helpers/self/jobs/**").empty());
    }
  }
}

// The claim's answer is the job that runs: an offer too large to read whose claim is read whole
// runs, and is not refused for the size of its offer.
TEST_F(RunLoopTest, AnOfferTooLargeWhoseClaimIsReadWholeRuns) {
  services.http = std::make_shared<const base::HttpClient>(
      base::HttpClientOptions{.user_agent = "", .answer_limits = {.api = 16 * 1024}});
  workspace.reply_once("GET", "/self/jobs/next",
                       Reply::json(200, {{"job", {{"id", "wide"}, {"action", "render"}, {"preview", std::string(100 * 1024, 'p')}}}}));
  workspace.reply_once("POST", "/self/jobs/wide/claim",
                       Reply::json(200, {{"job", {{"id", "wide"}, {"action", "render"}}}, {"run_token", "run_wide"}}));
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(eventually([&] { return workspace.finish_report("wide").has_value(); }));
  stop->store(true);
  finish();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(workspace.finish_report("wide"), (Json{{"status", "done"}, {"outputs", {{"ran", "render"}, {"apps", 2}}}}));
  EXPECT_THAT(log, Not(HasSubstr("Refused job")));
}

// An id in a log line is cut as other outside text is: an id of some KB (it may be 64 KiB) shows its
// first 4096 bytes and how many more there were, in every line of the job loop that names one.
TEST_F(RunLoopTest, IdsInLogLinesAreCut) {
  services.http = std::make_shared<const base::HttpClient>(
      base::HttpClientOptions{.user_agent = "", .answer_limits = {.api = 16 * 1024}});
  // Short enough for the scripted server's request line, long enough to be cut.
  const std::string refused = "r" + std::string(5999, 'x');
  const std::string untaken = "t" + std::string(5999, 'x');
  const std::string unusable = "\x01" + std::string(5999, 'x');  // logged escaped, as "\\x01" and the rest
  const std::string big(100 * 1024, 'b');
  workspace.reply_once("GET", "/self/jobs/next", Reply::json(200, {{"job", {{"id", refused}, {"inputs", big}}}}));
  workspace.reply_once("POST", "/self/jobs/*/claim", Reply::json(200, {{"job", {{"id", refused}, {"inputs", big}}}}));
  workspace.reply_once("POST", "/self/jobs/*/finish", Reply::json(500, {{"detail", "no"}}));
  workspace.reply_once("GET", "/self/jobs/next", Reply::json(200, {{"job", {{"id", untaken}}}}));
  workspace.reply_once("POST", "/self/jobs/*/claim", Reply::json(500, {{"detail", "oops"}}));
  workspace.reply_once("GET", "/self/jobs/next", Reply::json(200, {{"job", {{"id", unusable}}}}));
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(eventually([&] { return workspace.requests("GET", "/self/jobs/next").size() >= 4; }));
  stop->store(true);
  finish();
  const std::string log = ::testing::internal::GetCapturedStdout();
  const auto cut = [](const std::string& shown) { return shown.substr(0, 4096) + fmt::format("... ({} more bytes)", shown.size() - 4096); };
  EXPECT_EQ(count_of(log, "Refused job " + cut(refused) + ": This job is "), 1u) << log.size();
  EXPECT_EQ(count_of(log, "Could not report job " + cut(refused) + ": the workspace answered 500: no\n"), 1u) << log.size();
  EXPECT_EQ(count_of(log, "Could not take job " + cut(untaken) + ": the workspace answered 500: oops\n"), 1u) << log.size();
  EXPECT_EQ(count_of(log, "Refused job " + cut("\\x01" + std::string(5999, 'x')) + ": its id cannot be used in a request.\n"), 1u)
      << log.size();
  EXPECT_EQ(log.find(std::string(4097, 'x')), std::string::npos) << log.size();
}

TEST_F(RunLoopTest, ClaimsTakenElsewhereAreSilentOthersAreLogged) {
  workspace.add_job({{"id", "t1"}});
  workspace.add_job({{"id", "t2"}});
  workspace.add_job({{"id", "t3"}});
  workspace.reply_once("POST", "/self/jobs/t1/claim", Reply::json(409, {{"detail", "taken"}}));
  workspace.reply_once("POST", "/self/jobs/t2/claim", Reply::json(500, {{"detail", "oops"}}));
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(eventually([&] { return workspace.finish_report("t3").has_value(); }));
  stop->store(true);
  finish();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, Not(HasSubstr("t1")));
  EXPECT_THAT(log, HasSubstr("Could not take job t2: the workspace answered 500: oops\n"));
  EXPECT_FALSE(workspace.finish_report("t1"));
}

TEST_F(RunLoopTest, AtMostFourJobsInFlight) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  services.executors.run_action = [&](const JobRecord&, const JobContext&) {
    started.fetch_add(1);
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
    return JobOutcome::done(nullptr);
  };
  for (int i = 1; i <= 5; ++i) workspace.add_job({{"id", "b" + std::to_string(i)}});
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(eventually([&] { return started.load() == 4; }));
  const auto polls = workspace.requests("GET", "/self/jobs/next").size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(workspace.requests("GET", "/self/jobs/next").size(), polls) << "polled with four jobs in flight";
  EXPECT_EQ(running_jobs().load(), 4u);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return workspace.finish_report("b5").has_value(); }));
  stop->store(true);
  finish();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(eventually([&] { return running_jobs().load() == 0; }));
}

TEST_F(RunLoopTest, AnotherLiveHelperKeepsItsFile) {
  // The other helper holds the workspace's lock (an open file of its own) and wrote the file.
  auto held = base::lock_file(workspace_lock_path(paired.folder), false);
  ASSERT_TRUE(held);
  StatusRecord other;
  other.state = "online";
  other.workspace = workspace.address();
  other.pid = static_cast<std::uint32_t>(::getpid()) + 1;
  other.updated = status_clock_now();
  ASSERT_TRUE(write_status_file(paired.folder, other));
  const std::string before = test::read_text(paired.folder.dir / "status.json");
  ::testing::internal::CaptureStdout();
  start();
  EXPECT_EQ(finish(), RunLoopExit::held_elsewhere);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr("A helper already takes jobs from " + workspace.address() + " here (process " +
                             std::to_string(other.pid) + "): stop that one first.\n"));
  EXPECT_EQ(test::read_text(paired.folder.dir / "status.json"), before);
  EXPECT_TRUE(workspace.requests("GET", "/self").empty());
  EXPECT_FALSE(holds_workspace_lock(paired.folder));
}

TEST_F(RunLoopTest, StartFailures) {
  write_computer_config("{not json");
  ::testing::internal::CaptureStdout();
  start();
  EXPECT_EQ(finish(), RunLoopExit::could_not_start);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr("Could not start: "));
  EXPECT_EQ(status()->state, "stopped");
  EXPECT_THAT(status()->message, HasSubstr("config.json"));
}

TEST_F(RunLoopTest, ARecheckMarksTheAgentsChanged) {
  // A shared helper runs no agents thread that would take the mark first.
  workspace.pair_with(kRunLoopSecret, {{"id", "hlp_1"}, {"name", "Desk"}, {"mode", "shared"}});
  paired.config.mode = "shared";
  ASSERT_TRUE(write_workspace_config(paired.folder, paired.config));
  clear_agents_changed(workspace.address());
  workspace.reply_once("GET", "/self/jobs/next", Reply::json(200, {{"recheck", true}}));
  ::testing::internal::CaptureStdout();
  start();
  ASSERT_TRUE(eventually([&] { return workspace.requests("GET", "/self/jobs/next").size() >= 2; }));
  stop->store(true);
  finish();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(clear_agents_changed(workspace.address()));
}

}  // namespace
}  // namespace veltrane::helper
