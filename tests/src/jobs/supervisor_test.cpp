// The supervisor's passes over real run loops against fake workspaces, with shrunk periods.
#include "src/jobs/supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/files.hpp"
#include "src/home/address.hpp"
#include "src/home/log.hpp"
#include "src/home/workspace_lock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeWorkspace;
using test::Reply;
using ::testing::HasSubstr;

// pair() writes this secret into the workspace folder and registers it with the fake workspace, so
// both sides hold the same one.
constexpr const char* kSupervisorSecret = "vlt_supervisorsecret";

// The id of a process that ran and was reaped: nothing runs under it now.
std::uint32_t ended_pid() {
  const pid_t pid = ::fork();
  // The child leaves through _exit, which skips atexit handlers and stdio flushing, so none of the
  // parent's copied state runs twice.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

// Each test gets a fresh home folder; the services and timings set in SetUp go to every Supervisor
// the fixture builds.
struct SupervisorTest : ::testing::Test {
  test::TempFolder home;
  RunServices services;
  RunTimings timings;

  void SetUp() override {
    // The agents threads of personal workspaces keep their device id and locks here.
    ::setenv("VELTRANE_AGENT_HOST_HOME", (home / "agent-host").c_str(), 1);
    // The stubs keep workers away from the real computer: no apps, no actions and a fixed name.
    services.list_apps = [](const std::filesystem::path&, const std::vector<ConfiguredApp>&, const base::Json&) {
      return std::vector<App>{};
    };
    services.read_actions = [](const ActionsSetup&, const ComputerConfig&) { return PythonActions{}; };
    services.computer_name = [] { return std::string("desk"); };
    // Whatever wait is asked for, the sleep lasts 5ms, so run loops cycle quickly.
    services.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(5ms); };
    // This is shrunk so tests can wait it out: the removed-workspace and failed-start tests both
    // sleep against this value.
    timings.failure_retry = 400ms;
  }

  // Pairing again under a new id rewrites the config in the same folder, because the folder comes
  // from the home and the workspace address alone.
  WorkspaceFolder pair(FakeWorkspace& workspace, const std::string& helper_id, const std::string& mode = "personal") {
    workspace.pair_with(kSupervisorSecret, {{"id", helper_id}, {"name", "Desk"}, {"mode", mode}});
    // A short hold makes each job poll answer within 30ms, so a worker's loop comes round often.
    workspace.set_long_poll_hold(30ms);
    auto folder = workspace_folder(home.path(), workspace.address());
    WorkspaceConfig config{workspace.address(), helper_id, "Desk", mode, "file", "", {}};
    EXPECT_TRUE(write_workspace_config(folder, config));
    EXPECT_TRUE(write_secret_file(folder, kSupervisorSecret));
    return folder;
  }
  // When system_service is true, only shared workspaces are served. When filter is set, the
  // supervisor serves only that folder.
  std::unique_ptr<Supervisor> supervisor(bool system_service = false,
                                         std::optional<std::filesystem::path> filter = std::nullopt) {
    return std::make_unique<Supervisor>(home.path(), filter, system_service, false, services, timings);
  }
  // Passes until the supervisor says stop; answers its code.
  static std::uint32_t run_to_end(Supervisor& supervisor) {
    // The answer starts at {false, 0}. If eventually gives up, its EXPECT fails and the last
    // answer seen is returned.
    std::pair<bool, std::uint32_t> answer{false, 0};
    EXPECT_TRUE(eventually([&] {
      // Each pass reconciles first, so a worker that has ended is noticed before the stop question
      // is asked.
      supervisor.reconcile_workers();
      answer = supervisor.should_stop_running();
      return answer.first;
    }));
    return answer.second;
  }
};

TEST_F(SupervisorTest, UnpairingStopsTheWorkerAndEndsWithZero) {
  FakeWorkspace workspace;
  auto folder = pair(workspace, "hlp_1");
  ::testing::internal::CaptureStdout();
  auto s = supervisor();
  // reconcile_workers answers how many workers run after the pass.
  EXPECT_EQ(s->reconcile_workers(), 1u);
  ASSERT_TRUE(eventually([&] { return read_status_file(folder) && read_status_file(folder)->state == "online"; }));
  // While a worker runs, the supervisor neither stops nor sets a code.
  EXPECT_EQ(s->should_stop_running(), (std::pair<bool, std::uint32_t>{false, 0}));
  // Deleting config.json unpairs the folder, so the next pass stops its worker and marks the
  // status file stopped.
  std::filesystem::remove(folder.dir / "config.json");
  EXPECT_EQ(s->reconcile_workers(), 0u);
  EXPECT_EQ(read_status_file(folder)->state, "stopped");
  // With nothing left to serve, the supervisor ends with 0.
  EXPECT_EQ(run_to_end(*s), 0u);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(SupervisorTest, RepairingUnderANewIdStartsANewWorkerOnceTheOldEnded) {
  FakeWorkspace workspace;
  auto folder = pair(workspace, "hlp_1");
  ::testing::internal::CaptureStdout();
  auto s = supervisor();
  s->reconcile_workers();
  // This waits until the first worker is polling for jobs, so the re-pairing happens under a
  // running worker.
  ASSERT_TRUE(workspace.wait_for("GET", "/self/jobs/next"));
  pair(workspace, "hlp_2");
  // A second GET /self shows that a new worker asked for its record after the old one ended.
  EXPECT_TRUE(eventually([&] {
    s->reconcile_workers();
    return workspace.helper_record()["id"] == "hlp_2" && workspace.requests("GET", "/self").size() >= 2 &&
           read_status_file(folder)->state == "online";
  }));
  // After the switch, only the new worker runs.
  EXPECT_EQ(s->reconcile_workers(), 1u);
  EXPECT_EQ(s->should_stop_running().first, false);
  std::filesystem::remove(folder.dir / "config.json");
  EXPECT_EQ(run_to_end(*s), 0u);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(SupervisorTest, ARemovedWorkspaceIsNeverRetriedAndEndsWithThree) {
  FakeWorkspace workspace;
  pair(workspace, "hlp_1");
  // The workspace forgets the helper, so the worker's first request is refused.
  workspace.remove_helper();
  ::testing::internal::CaptureStdout();
  auto s = supervisor();
  // A removed workspace ends with 3.
  EXPECT_EQ(run_to_end(*s), 3u);
  // Waiting past failure_retry shows that this case never gets the timed retry a failed start
  // gets.
  std::this_thread::sleep_for(timings.failure_retry + 100ms);
  EXPECT_EQ(s->reconcile_workers(), 0u);
  // Only the first worker's request ever reached the workspace.
  EXPECT_EQ(workspace.requests("GET", "/self").size(), 1u);
  // Paired again under a new id, it starts.
  pair(workspace, "hlp_2");
  // A new helper id counts as a new pairing, so the folder is served again.
  EXPECT_EQ(s->reconcile_workers(), 1u);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(SupervisorTest, AFailedStartIsRetriedAfterTheWaitAndEndsWithOne) {
  FakeWorkspace workspace;
  auto folder = pair(workspace, "hlp_1");
  // An unparsable home config makes the worker's start fail.
  test::write_text(home / "config.json", "{broken");
  ::testing::internal::CaptureStdout();
  auto s = supervisor();
  // A failed start ends with 1.
  EXPECT_EQ(run_to_end(*s), 1u);
  const auto failed_at = std::chrono::steady_clock::now();
  // Within failure_retry the folder is skipped.
  EXPECT_EQ(s->reconcile_workers(), 0u) << "retried at once";
  std::filesystem::remove(home / "config.json");
  // This sleeps out what remains of failure_retry, plus a 50ms margin. For example, if 30ms have
  // passed since failed_at, it sleeps 400 - 30 + 50 = 420ms.
  std::this_thread::sleep_for(timings.failure_retry - (std::chrono::steady_clock::now() - failed_at) + 50ms);
  EXPECT_EQ(s->reconcile_workers(), 1u);
  std::filesystem::remove(folder.dir / "config.json");
  EXPECT_EQ(run_to_end(*s), 0u);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(SupervisorTest, AnUnreadableSecretIsLoggedAsAFailedStart) {
  FakeWorkspace workspace;
  auto folder = pair(workspace, "hlp_1");
  std::filesystem::remove(folder.dir / "secret");
  ::testing::internal::CaptureStdout();
  auto s = supervisor();
  // The secret is read before a worker starts, so none runs, and the code is 1, as for other
  // failed starts.
  EXPECT_EQ(s->reconcile_workers(), 0u);
  EXPECT_EQ(s->should_stop_running(), (std::pair<bool, std::uint32_t>{true, 1}));
  const std::string log = ::testing::internal::GetCapturedStdout();
  // The line names the folder in brackets and then the workspace address; the reason after the
  // colon is not checked.
  EXPECT_THAT(log, HasSubstr("[" + folder_name(folder) + "] Could not read the secret for " + workspace.address() + ": "));
  EXPECT_THAT(log, HasSubstr(". Pair this computer with it again.\n"));
}

TEST_F(SupervisorTest, AnotherLiveHelpersWorkspaceIsNotStartedAndGivesFour) {
  FakeWorkspace workspace;
  auto folder = pair(workspace, "hlp_1");
  // Another holder of the workspace's lock file (an open file of its own, as another process has).
  auto other = base::lock_file(workspace_lock_path(folder), false);
  ASSERT_TRUE(other);
  auto s = supervisor();
  EXPECT_EQ(s->reconcile_workers(), 0u);
  // A workspace held by another live helper ends with 4.
  EXPECT_EQ(s->should_stop_running(), (std::pair<bool, std::uint32_t>{true, 4}));
  // The lock is checked before the workspace is ever contacted.
  EXPECT_TRUE(workspace.requests("GET", "/self").empty());
}

TEST_F(SupervisorTest, AStatusFileOfAKilledHelperNoLongerKeepsTheWorkspaceOut) {
  // A helper killed outright leaves "online" with a fresh time; its lock went with it.
  FakeWorkspace workspace;
  auto folder = pair(workspace, "hlp_1");
  StatusRecord other;
  other.state = "online";
  // The pid belongs to no running process, so this "online" record is stale even though its time
  // is fresh.
  other.pid = ended_pid();
  other.updated = status_clock_now();
  ASSERT_TRUE(write_status_file(folder, other));
  auto s = supervisor();
  // The stale record does not stop the start.
  EXPECT_EQ(s->reconcile_workers(), 1u);
  EXPECT_TRUE(eventually([&] {
    auto record = read_status_file(folder);
    // The worker is a thread of this test process, so the status file carries this process's own
    // pid.
    return record && record->pid == static_cast<std::uint32_t>(::getpid()) && record->state == "online";
  }));
  EXPECT_TRUE(holds_workspace_lock(folder));
  s.reset();  // stops the worker; its loop gives the lock up as it ends
  EXPECT_TRUE(eventually([&] { return !holds_workspace_lock(folder); }));
}

// Another helper that serves without the lock (it could not open the lock file) and still runs
// keeps this process out whether or not this one can lock: the workspace is skipped pass after
// pass, never started only to end with 4 again, and the command ends with 4.
TEST_F(SupervisorTest, AHelperServingWithoutTheLockIsSkippedAndGivesFour) {
  // The case runs once with the lock path made unopenable and once with an ordinary lock path.
  for (const bool lock_opens : {false, true}) {
    SCOPED_TRACE(lock_opens ? "the lock file opens here" : "the lock file cannot be opened");
    FakeWorkspace workspace;
    auto folder = pair(workspace, "hlp_1");
    if (!lock_opens) {
      test::write_text(home / "elsewhere", "");
      // The lock path becomes a symlink to a file elsewhere, which is the case the trace names as
      // the one where the lock file cannot be opened.
      std::filesystem::create_symlink(home / "elsewhere", workspace_lock_path(folder));
    }
    StatusRecord other;
    other.state = "online";
    other.workspace = workspace.address();
    other.pid = 1;  // always runs
    other.updated = status_clock_now();
    ASSERT_TRUE(write_status_file(folder, other));
    // This snapshot shows later that the status file is left byte for byte as it was.
    const std::string before = test::read_text(folder.dir / "status.json");
    ::testing::internal::CaptureStdout();
    auto s = supervisor();
    // Three passes give the same answer, so the skip holds on every pass rather than once.
    for (int pass = 0; pass < 3; ++pass) {
      EXPECT_EQ(s->reconcile_workers(), 0u) << "pass " << pass;
      EXPECT_EQ(s->should_stop_running(), (std::pair<bool, std::uint32_t>{true, 4})) << "pass " << pass;
    }
    // Skipping the workspace writes nothing to the log.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(holds_workspace_lock(folder));
    EXPECT_EQ(test::read_text(folder.dir / "status.json"), before);
    EXPECT_TRUE(workspace.requests("GET", "/self").empty());
    // Both cases share one home, so this folder is removed to keep the next case's supervisor from
    // seeing it.
    std::filesystem::remove_all(folder.dir);
  }
}

TEST_F(SupervisorTest, TheServiceServesSharedWorkspacesOnly) {
  FakeWorkspace personal;
  FakeWorkspace shared;
  pair(personal, "hlp_p");
  auto s = supervisor(true);
  EXPECT_EQ(s->reconcile_workers(), 0u);
  // With no shared workspace there is nothing to serve, so the service ends at once with 0.
  EXPECT_EQ(s->should_stop_running(), (std::pair<bool, std::uint32_t>{true, 0}));
  auto shared_folder = pair(shared, "hlp_s", "shared");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(s->reconcile_workers(), 1u);
  ASSERT_TRUE(shared.wait_for("GET", "/self/jobs/next"));
  // The personal workspace is never contacted.
  EXPECT_TRUE(personal.requests("GET", "/self").empty());
  std::filesystem::remove(shared_folder.dir / "config.json");
  EXPECT_EQ(run_to_end(*s), 0u);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(SupervisorTest, AFilterServesOneWorkspace) {
  FakeWorkspace chosen;
  FakeWorkspace other;
  auto chosen_folder = pair(chosen, "hlp_a");
  pair(other, "hlp_b");
  ::testing::internal::CaptureStdout();
  // The filter names one folder, and the other paired folder is ignored.
  auto s = supervisor(false, chosen_folder.dir);
  EXPECT_EQ(s->reconcile_workers(), 1u);
  ASSERT_TRUE(chosen.wait_for("GET", "/self/jobs/next"));
  EXPECT_TRUE(other.requests("GET", "/self").empty());
  std::filesystem::remove(chosen_folder.dir / "config.json");
  EXPECT_EQ(run_to_end(*s), 0u);
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace veltrane::helper
