// The action runner behind the job runner, against the fake workspace, with real Python actions.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "src/actions/actions.hpp"
#include "src/apps/apps.hpp"
#include "src/home/log.hpp"
#include "src/jobs/job_runner.hpp"
#include "tests/support/action_jobs.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

constexpr const char* kSecret = "vlt_actionsecret";

// Pairs the workspace with this helper as the personal helper hlp_1, starts a status board and
// creates proj/shots/sh010. proj is made canonical so the reported paths compare equal.
struct ActionsThroughTheJobRunner : ::testing::Test {
  test::FakeWorkspace workspace;
  test::TempFolder home;
  fs::path proj;
  WorkspaceFolder folder{home.path(), home.path() / "workspaces" / "w"};
  std::shared_ptr<StatusBoard> board;
  // A 20s heartbeat stays out of the way of the short jobs; the hanging-job test lowers it to
  // 30ms.
  JobTimings timings{.heartbeat = 20s, .finish_retry = 20ms};
  ComputerConfig computer;

  void SetUp() override {
    test::helper_log_text();
    workspace.pair_with(kSecret, {{"id", "hlp_1"}, {"name", "Desk"}, {"mode", "personal"}});
    StatusRecord first;
    first.state = "online";
    board = StatusBoard::set_status_starting(folder, first);
    fs::create_directories(home / "proj" / "shots" / "sh010");
    proj = fs::canonical(home / "proj");
  }

  // Adds a single root named proj, with a Windows path and a path for this system. The computer
  // config is copied here, so a test must change computer before calling inputs.
  JobInputs inputs(json job) {
    json roots = json::array();
    // The root's path differs by system: the folder and path inputs resolve only under this
    // computer's key.
    roots.push_back({{"name", "proj"}, {"windows", "P:/proj"}, {std::string(common::kHostSystemKey), proj.string()}});
    job["roots"] = roots;
    JobInputs in{*create_api_client(workspace.address(), kSecret),
                 std::move(job),
                 {},
                 home.path(),
                 "hlp_1",
                 std::make_shared<const std::vector<App>>(),
                 test::fixture_actions(),
                 std::make_shared<const ComputerConfig>(computer),
                 test::fixture_actions_setup(),
                 false,
                 board};
    in.config.workspace = workspace.address();
    return in;
  }

  // Keeps the built-in executors but runs actions with python.second_kill_after cut to 300ms.
  static JobExecutors executors() {
    JobExecutors executors = builtin_job_executors();
    executors.run_action = [](const JobRecord& job, const JobContext& context) {
      ActionServices services;
      services.python.second_kill_after = 300ms;
      return run_action(job, context, services);
    };
    return executors;
  }
};

// The folder proj:shots/sh010 and the path input proj:renders/new.mov both resolve under proj,
// even though new.mov does not exist, while note passes through unchanged. The echo fixture
// reports what it received, including cwd, which is the job's folder, and run_token as
// VELTRANE_API_TOKEN.
TEST_F(ActionsThroughTheJobRunner, APythonActionGetsItsJobAndItsOutputsAreReported) {
  run_job(inputs({{"id", "j1"},
                  {"title", "Echo"},
                  {"action", "echo"},
                  {"run_token", "run_j1"},
                  {"folder", "proj:shots/sh010"},
                  {"inputs", {{"output", "proj:renders/new.mov"}, {"note", "n"}}},
                  {"context", {{"task", {{"id", "t1"}, {"key", "SH-10"}, {"title", "Comp"}}},
                               {"requested_by", {{"name", "Ana"}}}}}}),
          executors(), timings);
  auto finish = workspace.finish_report("j1");
  ASSERT_TRUE(finish.has_value());
  ASSERT_EQ((*finish)["status"], "done") << finish->dump();
  const json& outputs = (*finish)["outputs"];
  EXPECT_EQ(outputs["inputs"], (json{{"output", (proj / "renders" / "new.mov").string()}, {"note", "n"}}));
  EXPECT_EQ(outputs["roots"], (json{{"proj", proj.string()}}));
  EXPECT_EQ(outputs["folder"], (proj / "shots" / "sh010").string());
  EXPECT_EQ(outputs["cwd"], (proj / "shots" / "sh010").string());
  const json& env = outputs["env"];
  EXPECT_EQ(env["VELTRANE_URL"], workspace.address());
  EXPECT_EQ(env["VELTRANE_HELPER_ID"], "hlp_1");
  EXPECT_EQ(env["VELTRANE_JOB_ID"], "j1");
  EXPECT_EQ(env["VELTRANE_TASK_ID"], "t1");
  EXPECT_EQ(env["VELTRANE_TASK_KEY"], "SH-10");
  EXPECT_EQ(env["VELTRANE_REQUESTED_BY"], "Ana");
  EXPECT_EQ(env["VELTRANE_FOLDER"], (proj / "shots" / "sh010").string());
  EXPECT_EQ(env["VELTRANE_API_TOKEN"], "run_j1");
  EXPECT_EQ(board->snapshot_status().jobs.at(0).status, "done");
}

TEST_F(ActionsThroughTheJobRunner, ProgressIsThrottled) {
  // LINGER reaches the action through the computer's env. Of the action's ten progress lines, only
  // step 0 and step 9 reach the workspace.
  computer.env = {{"LINGER", "2.5"}};
  run_job(inputs({{"id", "j2"}, {"title", "Steps"}, {"action", "ten_progress_lines"}}), executors(),
          timings);
  // The whole finish report is compared, so the outputs must hold only done.
  EXPECT_EQ(workspace.finish_report("j2"), (json{{"status", "done"}, {"outputs", {{"done", true}}}}));
  EXPECT_EQ(workspace.progress_reports("j2"),
            (std::vector<json>{json{{"message", "step 0"}, {"progress", 0.0}},
                               json{{"message", "step 9"}, {"progress", 0.9}}}));
}

TEST_F(ActionsThroughTheJobRunner, AJobEndedInTheWorkspaceStopsTheWholeTree) {
  timings.heartbeat = 30ms;
  // run_job blocks until the job ends, so it runs on a thread while the test waits for the
  // action's started message and then ends the job.
  std::thread job([&] {
    run_job(inputs({{"id", "j3"}, {"title", "Hang"}, {"action", "hangs_with_a_child"}}), executors(),
            timings);
  });
  ASSERT_TRUE(test::eventually([&] {
    for (const json& report : workspace.progress_reports("j3")) {
      if (report.value("message", "").starts_with("started ")) return true;
    }
    return false;
  }));
  pid_t grandchild = 0;
  for (const json& report : workspace.progress_reports("j3")) {
    const std::string message = report.value("message", "");
    // The message is "started " followed by a pid; substr(8) skips those eight characters.
    if (message.starts_with("started ")) grandchild = std::stoi(message.substr(8));
  }
  workspace.end_job("j3");
  job.join();
  // A job stopped by the workspace gets no finish report. The grandchild ending shows that the
  // stop reached the whole process tree, not just the action.
  EXPECT_EQ(board->snapshot_status().jobs.at(0).error, "Stopped: the job ended in the workspace");
  EXPECT_FALSE(workspace.finish_report("j3"));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(test::wait_for_end(grandchild));
}

TEST_F(ActionsThroughTheJobRunner, RelayedCallsAnswerTheRelaysObjectOrItsSentence) {
  // relay.fetch makes the HTTP call itself. body_b64 becomes the request body and the headers pass
  // through. The outputs hold the reply's status, its body as base64, truncated, and its headers.
  test::HttpServer target;
  target.on("POST", "/hook", test::Reply::text(202, "taken"));
  const std::string url = target.base_url() + "/hook";
  run_job(inputs({{"id", "j4"},
                  {"action", "relay.fetch"},
                  {"inputs", {{"url", url}, {"method", "POST"}, {"body_b64", "aGk="}, {"headers", {{"X-Run", "1"}}}}}}),
          executors(), timings);
  auto seen = target.wait_for("POST", "/hook", 5s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->body, "hi");
  EXPECT_EQ(seen->header("X-Run"), "1");
  auto finished = workspace.finish_report("j4");
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["status"], "done");
  const json& outputs = (*finished)["outputs"];
  EXPECT_EQ(outputs["status"], 202);
  EXPECT_EQ(outputs["body_b64"], "dGFrZW4=");
  EXPECT_EQ(outputs["truncated"], false);
  EXPECT_TRUE(outputs["headers"].is_object());

  // An address that is not http fails with a sentence and sends nothing, so the target still
  // counts only one request.
  run_job(inputs({{"id", "j5"}, {"action", "relay.fetch"}, {"inputs", {{"url", "ftp://x.example/f"}}}}),
          executors(), timings);
  EXPECT_EQ(workspace.finish_report("j5"),
            (json{{"status", "failed"}, {"error", "ftp://x.example/f is not an http or https address."}}));
  EXPECT_EQ(target.requests().size(), 1u);
}

}  // namespace
}  // namespace veltrane::helper
