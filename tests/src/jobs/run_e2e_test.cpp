// The built helper's `run` against the fake workspace, in a temporary home paired by writing its
// files: publishing, polling, a Python action's progress and finish, the status file's states,
// removal, another live helper, unpairing, `pair` going on into `run`, Ctrl-C and service mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "src/agents/agents.hpp"
#include "src/home/address.hpp"
#include "src/home/secret.hpp"
#include "src/home/status.hpp"
#include "src/home/workspace_config.hpp"
#include "src/home/workspace_lock.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/helper_process.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/process_result.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using base::Json;
using test::eventually;
using test::FakeWorkspace;
using test::Reply;
using ::testing::HasSubstr;

constexpr const char* kEndToEndSecret = "vlt_endtoendsecret";

using test::Ran;

using test::RunningHelper;

struct RunEndToEnd : ::testing::Test {
  test::TempFolder home;
  FakeWorkspace workspace;
  WorkspaceFolder folder;

  void SetUp() override {
    workspace.set_long_poll_hold(200ms);
    folder = pair_by_files(workspace, "hlp_1", "personal");
  }

  WorkspaceFolder pair_by_files(FakeWorkspace& fake, const std::string& helper_id, const std::string& mode) {
    fake.pair_with(kEndToEndSecret, {{"id", helper_id}, {"name", "Desk"}, {"mode", mode}});
    auto f = workspace_folder(home.path(), fake.address());
    EXPECT_TRUE(write_workspace_config(f, {fake.address(), helper_id, "Desk", mode, "file", "", {}}));
    EXPECT_TRUE(write_secret_file(f, kEndToEndSecret));
    return f;
  }
  std::optional<StatusRecord> status() const { return read_status_file(folder); }
  std::string state() const {
    auto s = status();
    return s ? s->state : "";
  }
  void write_action(const std::string& file, const std::string& text) {
    test::write_text(folder.dir / "actions" / file, text);
  }
};

TEST_F(RunEndToEnd, TakesAPythonJobAndEndsWithThreeWhenRemoved) {
  write_action("shots.py", R"(from veltrane import action

@action
def render(run):
    run.progress(0.5, "half way")
    return {"frames": 2, "job": run.job_id}
)");
  // The helper's record comes slowly, so the file is seen "starting".
  workspace.reply_once("GET", "/self",
                       Reply::json(200, {{"helper", {{"id", "hlp_1"}, {"name", "Desk"}, {"mode", "personal"}}},
                                         {"roots", Json::array()},
                                         {"apps", Json::array()}})
                           .after(1500ms));
  // The first finish does not get through: it is tried again 5 seconds later.
  workspace.reply_once("POST", "/self/jobs/j1/finish", Reply::dropped());
  RunningHelper helper(home.path(), {"run"});
  ASSERT_TRUE(eventually([&] { return state() == "starting"; }));
  ASSERT_TRUE(eventually([&] { return state() == "online"; }));
  const auto manifest = workspace.last_manifest();
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["version"], "0.2.27");
  bool offers_render = false;
  for (const auto& entry : (*manifest)["actions"]) offers_render = offers_render || entry.value("id", "") == "render";
  EXPECT_TRUE(offers_render) << manifest->dump();

  workspace.add_job({{"id", "j1"}, {"title", "Render shot"}, {"action", "render"},
                     {"context", {{"requested_by", {{"name", "Ada"}}}}}});
  ASSERT_TRUE(eventually([&] { return workspace.finish_report("j1").has_value(); }));
  EXPECT_EQ(workspace.finish_report("j1"), (Json{{"status", "done"}, {"outputs", {{"frames", 2}, {"job", "j1"}}}}));
  bool half_way = false;
  for (const auto& report : workspace.progress_reports("j1"))
    half_way = half_way || (report.value("message", "") == "half way" && report.value("progress", 0.0) == 0.5);
  EXPECT_TRUE(half_way);
  ASSERT_TRUE(eventually([&] { return status() && !status()->jobs.empty() && status()->jobs[0].status == "done"; }));
  EXPECT_EQ(status()->jobs[0].asked_by, "Ada");

  workspace.remove_helper();
  const Ran ran = helper.wait();
  EXPECT_EQ(ran.code, 3) << ran.out << ran.err;
  EXPECT_EQ(state(), "removed");
  EXPECT_THAT(ran.out, HasSubstr("Online as Desk (personal) for " + workspace.address()));
  EXPECT_THAT(ran.out, HasSubstr("Running Render shot for Ada (job j1).\n"));
  EXPECT_THAT(ran.out, HasSubstr("Could not report job j1 yet ("));
  EXPECT_THAT(ran.out, HasSubstr("This helper is no longer paired with " + workspace.address()));
  const auto polls = workspace.requests("GET", "/self/jobs/next");
  ASSERT_FALSE(polls.empty());
  for (const auto& poll : polls) EXPECT_EQ(poll.param("wait"), "25");
}

TEST_F(RunEndToEnd, AnotherProcessHoldingTheWorkspaceKeepsThisOneOut) {
  // This test process holds the workspace's lock, as a running helper does; the status file says
  // nothing about it (the lock decides, not the file).
  ASSERT_EQ(take_workspace_lock(folder), WorkspaceLock::taken);
  RunningHelper helper(home.path(), {"run"});
  const Ran ran = helper.wait();
  release_workspace_lock(folder);
  EXPECT_EQ(ran.code, 4);
  EXPECT_EQ(ran.err, "Another helper on this computer already takes jobs from these workspaces: stop it first.\n");
  EXPECT_FALSE(status()) << "the loser writes no status file";
  EXPECT_TRUE(workspace.requests("GET", "/self").empty());
}

TEST_F(RunEndToEnd, AHelperServingWithoutTheLockKeepsThisOneOutOnce) {
  // The other helper could not open the lock file and serves by its status file alone (pid 1
  // always runs). This one ends with 4 at once, whether the lock file opens for it or not.
  for (const bool lock_opens : {false, true}) {
    SCOPED_TRACE(lock_opens ? "the lock file opens here" : "a link in the lock file's place");
    std::filesystem::remove(workspace_lock_path(folder));
    if (!lock_opens) {
      test::write_text(home / "elsewhere", "");
      std::filesystem::create_symlink(home / "elsewhere", workspace_lock_path(folder));
    }
    StatusRecord other;
    other.state = "online";
    other.workspace = workspace.address();
    other.pid = 1;
    other.updated = status_clock_now();
    ASSERT_TRUE(write_status_file(folder, other));
    const std::string before = test::read_text(folder.dir / "status.json");
    RunningHelper helper(home.path(), {"run"});
    const Ran ran = helper.wait();
    EXPECT_EQ(ran.code, 4) << ran.out << ran.err;
    EXPECT_EQ(ran.err, "Another helper on this computer already takes jobs from these workspaces: stop it first.\n");
    EXPECT_EQ(test::read_text(folder.dir / "status.json"), before);
    EXPECT_TRUE(workspace.requests("GET", "/self").empty());
  }
}

TEST_F(RunEndToEnd, TwoRunsStartedTogetherExactlyOneTakesJobs) {
  // Rounds of two helpers started at once on one home: whichever gets the lock serves, the other
  // ends with 4 however the start-up interleaves.
  // The second names the home as "HOME/.": the same folder, with its own id and output files.
  for (int round = 0; round < 10; ++round) {
    auto first = std::make_unique<RunningHelper>(home.path(), std::vector<std::string>{"run"});
    auto second = std::make_unique<RunningHelper>(home / ".", std::vector<std::string>{"run"});
    RunningHelper* loser = nullptr;
    RunningHelper* winner = nullptr;
    ASSERT_TRUE(eventually([&] {
      for (auto* h : {first.get(), second.get()}) {
        if (!test::process_alive(h->pid())) {
          loser = h;
          winner = h == first.get() ? second.get() : first.get();
          return true;
        }
      }
      return false;
    })) << "round " << round << ": both helpers kept running";
    const Ran lost = loser->wait();
    EXPECT_EQ(lost.code, 4) << "round " << round << lost.out << lost.err;
    EXPECT_THAT(lost.err, HasSubstr("Another helper on this computer already takes jobs"));
    ASSERT_TRUE(eventually([&] { return state() == "online"; })) << "round " << round;
    EXPECT_EQ(status()->pid, static_cast<std::uint32_t>(winner->pid())) << "round " << round;
    EXPECT_TRUE(test::process_alive(winner->pid())) << "round " << round;
    winner->interrupt();
    EXPECT_EQ(winner->wait().code, 130) << "round " << round;
    EXPECT_EQ(state(), "stopped");
  }
}

TEST_F(RunEndToEnd, AHelperKilledOutrightNeverKeepsTheNextOneOut) {
  auto killed = std::make_unique<RunningHelper>(home.path(), std::vector<std::string>{"run"});
  ASSERT_TRUE(eventually([&] { return state() == "online"; }));
  const pid_t first = killed->pid();
  ::kill(first, SIGKILL);
  EXPECT_EQ(killed->wait().code, 128 + SIGKILL);
  killed.reset();  // its id file goes, so the next one's id is read
  // Its status file still says "online" with a fresh time, but the kernel dropped its lock.
  ASSERT_EQ(state(), "online");
  RunningHelper next(home.path(), {"run"});
  ASSERT_TRUE(eventually([&] { return status() && status()->pid == static_cast<std::uint32_t>(next.pid()) &&
                                      state() == "online"; },
                         30s));
  EXPECT_TRUE(test::process_alive(next.pid()));
  next.interrupt();
  EXPECT_EQ(next.wait().code, 130);
}

TEST_F(RunEndToEnd, UnpairingDuringRunStopsItWithZero) {
  RunningHelper helper(home.path(), {"run"});
  ASSERT_TRUE(eventually([&] { return state() == "online"; }));
  // The user's actions keep the folder; the pairing itself goes.
  write_action("keep.py", "");
  auto config = *read_workspace_config(folder);
  config.helper_id.clear();
  ASSERT_TRUE(write_workspace_config(folder, config));
  const Ran ran = helper.wait();
  EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
  EXPECT_EQ(state(), "stopped");
  EXPECT_THAT(ran.out, HasSubstr("Stopped: no new jobs.\n"));
}

TEST_F(RunEndToEnd, PairGoesOnIntoRun) {
  test::TempFolder other_home;
  FakeWorkspace fresh;
  fresh.set_long_poll_hold(200ms);
  RunningHelper helper(other_home.path(), {"pair", fresh.address(), "--no-browser"});
  ASSERT_TRUE(fresh.wait_for("GET", "/self/jobs/next", 90s));
  helper.interrupt();
  const Ran ran = helper.wait();
  EXPECT_EQ(ran.code, 130);
  EXPECT_THAT(ran.out, HasSubstr("Paired with " + fresh.address()));
  EXPECT_THAT(ran.out, ::testing::Not(HasSubstr("Start taking jobs with")));
  EXPECT_EQ(read_status_file(workspace_folder(other_home.path(), fresh.address()))->state, "stopped");
}

TEST_F(RunEndToEnd, CtrlCEndsTheRunningActionsTreeAndMarksStopped) {
  write_action("hang.py", R"(import os, subprocess, time
from veltrane import action

@action
def hang(run):
    child = subprocess.Popen(["sleep", "120"])
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "child.pid"), "w") as out:
        out.write(str(child.pid))
    time.sleep(120)
)");
  FakeWorkspace second;
  second.set_long_poll_hold(200ms);
  const auto second_folder = pair_by_files(second, "hlp_2", "personal");
  RunningHelper helper(home.path(), {"run"});
  ASSERT_TRUE(eventually([&] { return state() == "online"; }));
  workspace.add_job({{"id", "h1"}, {"title", "Hang"}, {"action", "hang"}});
  pid_t child = 0;
  ASSERT_TRUE(eventually([&] {
    child = static_cast<pid_t>(std::atoi(test::read_text(folder.dir / "child.pid").c_str()));
    return child > 0;
  }));
  ASSERT_TRUE(test::process_alive(child));
  helper.interrupt();
  const Ran ran = helper.wait();
  EXPECT_EQ(ran.code, 130) << ran.out << ran.err;
  EXPECT_TRUE(test::wait_for_end(child));
  EXPECT_EQ(state(), "stopped");
  EXPECT_EQ(read_status_file(second_folder)->state, "stopped");
}

// An action that starts a child in a session of its own (which leaves the action's process
// group) and notes both ids beside the actions folder.
constexpr const char* kSessionAction = R"(import os, subprocess, time
from veltrane import action

@action
def hang(run):
    child = subprocess.Popen(["sleep", "120"], start_new_session=True)
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    with open(os.path.join(here, "ids.tmp"), "w") as out:
        out.write("%d %d" % (os.getpid(), child.pid))
    os.rename(os.path.join(here, "ids.tmp"), os.path.join(here, "ids"))
    time.sleep(120)
)";

TEST_F(RunEndToEnd, ATerminationRequestEndsLikeCtrlCWithTheWholeActionTree) {
  write_action("hang.py", kSessionAction);
  RunningHelper helper(home.path(), {"run"});
  ASSERT_TRUE(eventually([&] { return state() == "online"; }));
  workspace.add_job({{"id", "t1"}, {"title", "Hang"}, {"action", "hang"}});
  pid_t action = 0;
  pid_t session_child = 0;
  ASSERT_TRUE(eventually([&] {
    return std::sscanf(test::read_text(folder.dir / "ids").c_str(), "%d %d", &action, &session_child) == 2;
  }));
  ASSERT_TRUE(test::process_alive(session_child));
  ::kill(helper.pid(), SIGTERM);
  const Ran ran = helper.wait();
  EXPECT_EQ(ran.code, 143) << ran.out << ran.err;
  EXPECT_EQ(state(), "stopped");
  EXPECT_TRUE(test::wait_for_end(action));
  EXPECT_TRUE(test::wait_for_end(session_child)) << "the child in a session of its own outlived the stop";
  if (test::process_alive(session_child)) ::kill(session_child, SIGKILL);
}

TEST_F(RunEndToEnd, AnActionDiesWithAHelperKilledOutright) {
  write_action("hang.py", kSessionAction);
  auto helper = std::make_unique<RunningHelper>(home.path(), std::vector<std::string>{"run"});
  ASSERT_TRUE(eventually([&] { return state() == "online"; }));
  workspace.add_job({{"id", "k1"}, {"title", "Hang"}, {"action", "hang"}});
  pid_t action = 0;
  pid_t session_child = 0;
  ASSERT_TRUE(eventually([&] {
    return std::sscanf(test::read_text(folder.dir / "ids").c_str(), "%d %d", &action, &session_child) == 2;
  }));
  ::kill(helper->pid(), SIGKILL);
  EXPECT_EQ(helper->wait().code, 128 + SIGKILL);
  // The action's own process gets its parent-death signal. Its child in a session of its own has
  // nobody left to end it once the helper is gone: the test ends it.
  EXPECT_TRUE(test::wait_for_end(action)) << "the action outlived the helper";
  if (test::process_alive(session_child)) ::kill(session_child, SIGKILL);
}

TEST_F(RunEndToEnd, RunsTheAgentHostWhileRunMyAgentsHereIsOn) {
  AgentsConfig agents;
  agents.linked.claude = true;
  ASSERT_EQ(write_agents_file(home.path(), agents), std::nullopt);
  workspace.set_agents_switch(true);
  const auto agent_home = RunningHelper::agent_host_home(home.path());
  RunningHelper helper(home.path(), {"run"});
  if (!eventually([&] { return status() && status()->agents && status()->agents->state == "running"; })) {
    helper.interrupt();
    const Ran ran = helper.wait();
    FAIL() << "the agent host did not start:\n" << ran.out << ran.err;
  }
  const std::string device = test::read_text(agent_home / "device");
  EXPECT_EQ(status()->agents, (AgentsStatus{"running", "", "", 0, device}));
  const auto lock = agents_lock_path(agent_home, workspace.address());
  ASSERT_TRUE(std::filesystem::exists(lock));
  EXPECT_EQ(parse_holder(test::read_text(lock))->pid, static_cast<std::uint32_t>(helper.pid()));

  // `agents off` in another process: the running helper hears of it through its long poll.
  base::SpawnOptions off;
  off.program = VELTRANE_HELPER_EXE;
  off.args = {"--home", home.path().string(), "agents", "off"};
  off.stdin_mode = base::StdioMode::null;
  auto ran_off = base::run_process(off);
  ASSERT_TRUE(ran_off);
  EXPECT_EQ(ran_off->status.code, 0) << ran_off->err;
  EXPECT_EQ(ran_off->out, "Run my agents here is off for this computer in " + workspace.address() + ".\n");
  ASSERT_TRUE(eventually([&] { return status()->agents == describe_agents_state("off", device); }, 15s));
  EXPECT_FALSE(std::filesystem::exists(lock));

  // The agents jobs still run.
  workspace.add_job({{"id", "u1"}, {"title", "Unlink"}, {"action", "agents.unlink"}, {"inputs", {{"tool", "claude"}}}});
  ASSERT_TRUE(eventually([&] { return workspace.finish_report("u1").has_value(); }));
  EXPECT_EQ(workspace.finish_report("u1"), (Json{{"status", "done"}, {"outputs", {{"tool", "claude"}, {"linked", false}}}}));
  EXPECT_FALSE(read_agents_file(home.path()).linked.claude);

  helper.interrupt();
  const Ran ran = helper.wait();
  EXPECT_EQ(ran.code, 130) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("Agents: running your agents on this computer (device " + device + ").\n"));
  EXPECT_THAT(ran.out, HasSubstr("Agents: stopping (off).\n"));
  EXPECT_THAT(ran.out, HasSubstr("Agents: Run my agents here is off.\n"));
  EXPECT_THAT(ran.out, HasSubstr("Agents: Claude Code unlinked from Veltrane.\n"));
  // Only the device id stays in the agent host home.
  EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(agent_home), {}),
            std::vector<std::filesystem::path>{agent_home / "device"});
}

TEST_F(RunEndToEnd, TheServiceWaitsQuietlyForAPairing) {
  test::TempFolder empty_home;
  RunningHelper helper(empty_home.path(), {"run"}, {{"VELTRANE_HELPER_SERVICE", "user"}});
  const std::string line = "No workspace to take jobs from yet: waiting for one to be paired.";
  ASSERT_TRUE(eventually([&] { return test::read_text(empty_home / "helper.log").find(line) != std::string::npos; }));
  // Two more passes say nothing more.
  std::this_thread::sleep_for(6500ms);
  helper.interrupt();
  const Ran ran = helper.wait();
  EXPECT_EQ(ran.code, 130);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "");
  const std::string log = test::read_text(empty_home / "helper.log");
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

// Jobs are read up to a limit far above the API's other answers: a relayed upload of 6.5 MB (a job
// of some 9 MB) runs. A job past that limit is claimed and failed with its size, once, and the job
// queued behind it runs; the helper is online all the while.
TEST_F(RunEndToEnd, ALargeJobRunsAndOneTooLargeIsRefusedWithoutStoppingTheNext) {
  test::HttpServer target;
  target.on("POST", "/upload", Reply::json(201, {{"stored", true}}));
  constexpr std::size_t kUpload = 6'815'745;  // some 6.5 MiB of zero bytes, in base64 "AAAA" per three
  workspace.add_job({{"id", "upload"},
                     {"action", "relay.fetch"},
                     {"inputs", {{"url", target.base_url() + "/upload"}, {"method", "POST"},
                                 {"body_b64", std::string(kUpload / 3 * 4, 'A')}}}});
  const Json huge = {{"id", "huge"}, {"action", "relay.fetch"}, {"inputs", {{"body_b64", std::string(34'000'000, 'A')}}}};
  workspace.add_job(huge);
  workspace.add_job({{"id", "after"}, {"action", "folders.list"}, {"inputs", Json::object()}});
  RunningHelper helper(home.path(), {"run"});
  ASSERT_TRUE(eventually([&] { return workspace.finish_report("after").has_value(); }, 90s)) << helper.output();

  const auto upload = workspace.finish_report("upload");
  ASSERT_TRUE(upload) << helper.output();
  EXPECT_EQ(upload->value("status", ""), "done") << upload->dump();
  EXPECT_EQ((*upload)["outputs"].value("status", 0), 201) << upload->dump();
  const auto posted = target.requests("POST", "/upload");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body.size(), kUpload);

  const std::string reason = fmt::format("This job is {:.1f} MB, more than the 32 MB this computer takes.",
                                         static_cast<double>(Json{{"job", huge}}.dump().size()) / 1'048'576.0);
  EXPECT_EQ(workspace.finish_report("huge"), (Json{{"status", "failed"}, {"error", reason}}));
  EXPECT_EQ(workspace.requests("POST", "/self/jobs/huge/claim").size(), 1u);
  EXPECT_EQ(state(), "online");

  workspace.remove_helper();
  const Ran ran = helper.wait();
  const std::string line = "Refused job huge: " + reason + "\n";
  EXPECT_NE(ran.out.find(line), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find(line), ran.out.rfind(line)) << ran.out;
  EXPECT_EQ(ran.out.find("Retrying until the workspace answers"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("could not reach"), std::string::npos) << ran.out;
}

// A job of some MB over a slow but steady link takes longer than the helper API's 45 s limit on a
// whole request (here some 3 MB at 64 KB/s, about 49 s): the limit bounds only the wait for the
// answer's head, so the job is claimed and run, the one behind it runs, and the helper is never
// shown offline, nor its status let go stale, while the offer arrives.
TEST_F(RunEndToEnd, AJobOverASlowLinkIsTakenAndTheHelperStaysOnline) {
  workspace.add_job({{"id", "slow"}, {"action", "folders.list"}, {"inputs", Json::object()},
                     {"note", std::string(3'200'000, 'n')}});
  workspace.add_job({{"id", "after"}, {"action", "folders.list"}, {"inputs", Json::object()}});
  workspace.set_job_link({.piece_bytes = 32 * 1024, .gap = 500ms, .claims = false});
  RunningHelper helper(home.path(), {"run"});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(workspace.wait_for("GET", "/self/jobs/next", 60s)) << helper.output();
  std::vector<std::string> seen;  // every state other than "online" seen meanwhile, or "stale"
  ASSERT_TRUE(eventually(
      [&] {
        if (auto s = status(); s && (s->state != "online" || !is_helper_running(*s))) {
          seen.push_back(s->state == "online" ? "stale" : s->state);
        }
        return workspace.finish_report("after").has_value();
      },
      170s))
      << helper.output();
  EXPECT_GT(std::chrono::steady_clock::now() - started, 45s);  // the case is what it says
  EXPECT_TRUE(seen.empty()) << seen.front();
  EXPECT_TRUE(workspace.finish_report("slow")) << helper.output();
  EXPECT_EQ(workspace.requests("POST", "/self/jobs/slow/claim").size(), 1u);

  workspace.remove_helper();
  const Ran ran = helper.wait();
  EXPECT_EQ(ran.out.find("Retrying until the workspace answers"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("could not reach"), std::string::npos) << ran.out;
}

// A job as a real link delivers it, through the built helper and its own 30 s window: the offer
// of some 7.5 MB, and the claim's answer, each in pieces of 240 bytes one a millisecond (about
// 230 KB/s), cross the window's edge, where a piece may come in the last millisecond before it.
// Each is read whole, the job claimed once and run, and the helper never shown offline.
TEST_F(RunEndToEnd, AJobInFinePiecesCrossesTheWindowsEdge) {
  workspace.add_job({{"id", "fine"}, {"action", "folders.list"}, {"inputs", Json::object()},
                     {"note", std::string(7'500'000, 'n')}});
  workspace.set_job_link({.piece_bytes = 240, .gap = 1ms});
  RunningHelper helper(home.path(), {"run"}, {}, {}, 300s);
  ASSERT_TRUE(workspace.wait_for("GET", "/self/jobs/next", 60s)) << helper.output();
  const auto polled = std::chrono::steady_clock::now();
  std::vector<std::string> seen;  // every state other than "online" seen meanwhile, or "stale"
  ASSERT_TRUE(eventually(
      [&] {
        if (auto s = status(); s && (s->state != "online" || !is_helper_running(*s))) {
          seen.push_back(s->state == "online" ? "stale" : s->state);
        }
        return !seen.empty() || helper.output().find("could not reach") != std::string::npos ||
               workspace.finish_report("fine").has_value();
      },
      280s))
      << helper.output();
  EXPECT_GT(std::chrono::steady_clock::now() - polled, 60s);  // both answers crossed the edge
  EXPECT_TRUE(seen.empty()) << seen.front() << "\n" << helper.output();
  const auto report = workspace.finish_report("fine");
  ASSERT_TRUE(report) << helper.output();
  EXPECT_EQ(report->value("status", ""), "done") << report->dump();
  EXPECT_EQ(workspace.requests("POST", "/self/jobs/fine/claim").size(), 1u);

  workspace.remove_helper();
  const Ran ran = helper.wait();
  EXPECT_EQ(ran.out.find("Retrying until the workspace answers"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("could not reach"), std::string::npos) << ran.out;
}

TEST_F(RunEndToEnd, NotPairedOrAnUnknownWorkspace) {
  test::TempFolder empty_home;
  RunningHelper unpaired(empty_home.path(), {"run"});
  Ran ran = unpaired.wait();
  EXPECT_EQ(ran.code, 2);
  EXPECT_EQ(ran.err, "This computer is not paired yet. Run: veltrane-helper pair <workspace>\n");
  RunningHelper unknown(home.path(), {"run", "--workspace", "https://elsewhere.example"});
  ran = unknown.wait();
  EXPECT_EQ(ran.code, 2);
  EXPECT_NE(ran.err, "");
  EXPECT_TRUE(workspace.requests("GET", "/self").empty());
}

}  // namespace
}  // namespace veltrane::helper
