/*
 * Tests run_python_action against fixture actions. Each run starts one named action in a Python
 * child and checks the outcome, the log lines the child produced, the progress reports and the
 * child registry. The fixture builds a base environment with the fixture package on PYTHONPATH and
 * sets the profile folder to a temporary home. It uses a RecordingReporter and a stop flag shared
 * with helper threads. `run` passes timings that shorten the kill and standard error waits. Other
 * tests cover how the job reaches the child, its working folder, its import path, progress
 * throttling, stopping, a program left on standard error, and an interpreter that cannot start.
 */
#include "src/actions/python_action.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "src/actions/children.hpp"
#include "src/actions/python.hpp"
#include "src/home/log.hpp"
#include "tests/support/action_jobs.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/fake_known_folders.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using test::RecordingReporter;

// Built from the source folder known at compile time, so the fixtures are found wherever the test
// binary runs.
const fs::path kActionFixtures = fs::path(VELTRANE_SOURCE_DIR) / "tests" / "fixtures" / "actions";

// Shortens the wait before a second kill and the wait for standard error to drain, so the failing
// and stopped runs end quickly.
PythonRunTimings quick_timings() {
  PythonRunTimings timings;
  timings.second_kill_after = milliseconds(300);
  timings.stderr_grace = milliseconds(300);
  return timings;
}

class PythonActionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    test::helper_log_text();  // the children's lines go to the log file, off the console
    // Log lines from the children carry this tag as "[studio]", which the checks at the end of the
    // first test look for.
    set_log_tag("studio");
    // gtest builds the streamed message only when the assertion fails, so front() is read only
    // when there is at least one error.
    ASSERT_TRUE(test::fixture_actions()->errors.empty())
        << test::fixture_actions()->errors.front().dump();
    // The base environment plus the fixture package on PYTHONPATH, which is what the runner is
    // given for a child.
    environment_ = build_base_environment();
    add_python_path(environment_, test::fixture_actions_setup().package_folder);
    // A "~" in a job's folder then expands to this temporary home.
    folders_.profile = home_.path();
  }

  JobOutcome run(const json& job, const PythonRunTimings& timings = quick_timings()) {
    return run_python_action(test::fixture_actions_setup(), *test::fixture_actions(), job,
                             environment_, recorder_.reporter(), stop_, timings, folders_);
  }

  // The smallest job the runner accepts: an id, the action name and empty inputs.
  static json job_for(std::string action) {
    return json{{"id", "job-1"}, {"action", std::move(action)}, {"inputs", json::object()}};
  }

  EnvironmentMap environment_;
  RecordingReporter recorder_;
  // Shared so a watchdog or stopper thread and the running job see the same flag.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  test::TempFolder home_;
  test::FakeKnownFolders folders_;
};

TEST_F(PythonActionRun, AnswersAsTheActionEnds) {
  struct Case {
    const char* action;
    std::optional<json> outputs;  // none: a failure with `error`
    std::string error;
  };
  // A present `outputs` means the run must succeed with exactly those outputs. Otherwise it must
  // fail with `error`. An error answer wins even when a result follows it. A result followed by
  // exit code 3 still fails, with trailing text only when the action wrote some.
  const Case cases[] = {
      {"echo", std::nullopt, ""},  // checked below, in detail
      {"error_then_result", std::nullopt, "The render farm said no"},
      {"result_then_exit_3", std::nullopt,
       "The action ended without an answer (exit code: 3): last complaint"},
      {"result_then_silent_exit_3", std::nullopt, "The action ended without an answer (exit code: 3)"},
      {"dies_silently", std::nullopt, "The action ended without an answer (exit code: 5)"},
      {"killed", std::nullopt, "The action ended without an answer (signal: 9)"},
      {"chatter", json{{"ok", true}}, ""},
      {"not_utf8", json{{"survived", true}}, ""},
      {"nope", std::nullopt, "This helper does not know the action \"nope\""},
      {"needs_maya", std::nullopt,
       "This helper has no interpreter called \"maya\": add it under \"interpreters\" in its "
       "config.json"},
  };
  for (const Case& c : cases) {
    // "echo" is covered by the environment test instead.
    if (std::string_view(c.action) == "echo") continue;
    // A watchdog: a run that hangs is stopped and then fails its case instead of the suite.
    std::jthread watchdog([this](std::stop_token token) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!token.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
      }
      // The flag is set only at the deadline. The stop requested after the run keeps a normally
      // finished case from leaving the flag set for the next one.
      if (!token.stop_requested()) stop_->store(true);
    });
    const JobOutcome outcome = run(job_for(c.action));
    // The watchdog then leaves its loop within one 20 ms sleep, and the jthread joins it at the
    // end of the iteration.
    watchdog.request_stop();
    if (c.outputs) {
      EXPECT_FALSE(outcome.failed) << c.action << ": " << outcome.error;
      EXPECT_EQ(outcome.outputs, *c.outputs) << c.action;
    } else {
      EXPECT_TRUE(outcome.failed) << c.action;
      EXPECT_EQ(outcome.error, c.error) << c.action;
    }
    // Every child started for the action must be gone from the registry once run returns, whether
    // it answered, failed or was killed.
    EXPECT_TRUE(child_registry().copy().empty()) << c.action;
  }
  // Read once after all cases. Each child line appears after the "[studio]" tag and three spaces.
  const std::string log = test::helper_log_text();
  EXPECT_NE(log.find("[studio]   plain text on the answer channel\n"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("[studio]   a log answer\n"), std::string::npos);
  EXPECT_NE(log.find("[studio]   a line of standard error\n"), std::string::npos);
  // An action's output cannot steer the terminal or start a log line of its own.
  EXPECT_NE(log.find("[studio]   a \\x1b[31mcoloured\\x1b[0m log answer\\nwith a second line\n"), std::string::npos);
  EXPECT_NE(log.find("[studio]   a \\x1b]0;title\\x07 line of standard error\n"), std::string::npos);
  // The log holds no raw escape byte at all, only the escaped text form checked above.
  EXPECT_EQ(log.find("\x1b"), std::string::npos);
  // Bytes on standard error that are not valid UTF-8 are replaced, and the rest of the line is
  // still logged.
  EXPECT_NE(log.find("[studio]   \xEF\xBF\xBD bad stderr\n"), std::string::npos);
  EXPECT_EQ(log.find("mystery"), std::string::npos);
  // None of these actions reported progress.
  EXPECT_TRUE(recorder_.reports().empty());
}

TEST_F(PythonActionRun, GivesTheJobOnStandardInputWithExactlyTheEnvironment) {
  json job = job_for("echo");
  job["inputs"] = json{{"note", "n"}};
  job["context"] = json{{"task", {{"id", "t1"}, {"title", "Comp"}}}};
  job["roots"] = json{{"proj", "/p"}};
  // The echo action returns what it was given. The exact environment comparison below shows that
  // no variable for the run token was added.
  job["run_token"] = "never handed over by this runner";
  EnvironmentMap environment = environment_;
  environment["VELTRANE_JOB_ID"] = "job-1";
  // run() reads environment_, while `environment` keeps a copy for building the expectation.
  environment_ = environment;

  const JobOutcome outcome = run(job);
  ASSERT_FALSE(outcome.failed) << outcome.error;
  const json& out = outcome.outputs;
  EXPECT_EQ(out["job_id"], "job-1");
  EXPECT_EQ(out["inputs"], (json{{"note", "n"}}));
  EXPECT_EQ(out["task"], (json{{"id", "t1"}, {"title", "Comp"}}));
  EXPECT_EQ(out["roots"], (json{{"proj", "/p"}}));
  EXPECT_EQ(out["folder"], "");  // no folder: "" is sent and the actions folder is the working one
  EXPECT_EQ(fs::path(out["cwd"].get<std::string>()),
            fs::canonical(test::fixture_actions_setup().actions_folder));
  std::map<std::string, std::string> expected_env(environment.begin(), environment.end());
  // The runner adds this one variable on top of the environment it was given.
  expected_env["PYTHONDONTWRITEBYTECODE"] = "1";
  auto env = out["env"].get<std::map<std::string, std::string>>();
  // Python itself sets LC_CTYPE when it coerces the C locale.
  env.erase("LC_CTYPE");
  expected_env.erase("LC_CTYPE");
  EXPECT_EQ(env, expected_env);
}

TEST_F(PythonActionRun, RunsInTheJobsFolder) {
  fs::create_directories(home_ / "shots" / "sh010");
  test::write_text(home_ / "a-file", "x");
  json job = job_for("echo");
  // Spaces around the folder are trimmed and "~" is expanded against the profile folder before the
  // child starts.
  job["folder"] = "  ~/shots/sh010 ";
  JobOutcome outcome = run(job);
  ASSERT_FALSE(outcome.failed) << outcome.error;
  EXPECT_EQ(outcome.outputs["folder"], (home_ / "shots" / "sh010").string());
  // "folder" is the expanded text sent to the action, and "cwd" is the folder the child actually
  // runs in, compared in canonical form.
  EXPECT_EQ(outcome.outputs["cwd"], fs::canonical(home_ / "shots" / "sh010").string());

  // A file and a missing path fail alike. The leading space is trimmed before the folder is named
  // in the message.
  for (std::string folder : {(home_ / "a-file").string(), (home_ / "missing").string()}) {
    job["folder"] = " " + folder;
    outcome = run(job);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error, "The folder " + folder + " is not on this computer");
  }
}

// The working folder may be a folder on a storage root that others write to: what lies there
// must not stand in for the package or its standard library.
TEST_F(PythonActionRun, FilesInTheJobsFolderAreNeverImported) {
  json job = job_for("echo");
  job["folder"] = (kActionFixtures / "hijack").string();
  const JobOutcome outcome = run(job);
  ASSERT_FALSE(outcome.failed) << outcome.error;
  ASSERT_TRUE(outcome.outputs.contains("path")) << outcome.outputs.dump();
  EXPECT_EQ(outcome.outputs["cwd"], fs::canonical(kActionFixtures / "hijack").string());
  // "path" is the child's module search path. An empty entry would mean the current folder, so
  // neither it nor the hijack folder may appear.
  for (const json& entry : outcome.outputs["path"]) {
    EXPECT_NE(entry, "");
    EXPECT_NE(entry, (kActionFixtures / "hijack").string());
  }
}

TEST_F(PythonActionRun, ProgressReachesTheWorkspaceAtMostOnceASecond) {
  environment_["LINGER"] = "2.5";
  PythonRunTimings timings = quick_timings();
  const JobOutcome outcome = run(job_for("ten_progress_lines"), timings);
  ASSERT_FALSE(outcome.failed) << outcome.error;
  const auto reports = recorder_.reports();
  // The action writes ten progress lines, and only the first and the last reach the reporter. Step
  // 0 (fraction 0.0) goes at once, steps 1 to 8 are dropped, and step 9 (0.9) arrives at least one
  // progress interval later.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].message, "step 0");
  EXPECT_EQ(reports[0].fraction, 0.0);
  EXPECT_EQ(reports[1].message, "step 9");
  EXPECT_EQ(reports[1].fraction, 0.9);
  EXPECT_GE(reports[1].at - reports[0].at, timings.progress_interval);
}

TEST_F(PythonActionRun, AStopEndsTheWholeTree) {
  // The first pass stops through the reporter refusing to go on. The second sets the shared flag
  // from another thread once the first report has arrived.
  for (const bool by_reporter : {true, false}) {
    RecordingReporter recorder;
    if (by_reporter) recorder.go_on = false;
    stop_->store(false);
    std::jthread stopper([&] {
      // wait_for(1) waits for the first report, which means the action has started its own child.
      if (!by_reporter && recorder.wait_for(1)) stop_->store(true);
    });
    const JobOutcome outcome =
        run_python_action(test::fixture_actions_setup(), *test::fixture_actions(),
                          job_for("hangs_with_a_child"), environment_, recorder.reporter(), stop_,
                          quick_timings(), folders_);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error, "Stopped: the job ended in the workspace");
    const auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 1u);
    // The one report reads "started <pid>". The number after that prefix is the action's own
    // child.
    const pid_t grandchild = std::stoi(reports[0].message.substr(std::string("started ").size()));
    // Stopping must end the whole process tree, not just the Python child.
    EXPECT_TRUE(test::wait_for_end(grandchild)) << "the action's own child survived";
    EXPECT_TRUE(child_registry().copy().empty());
  }
}

TEST_F(PythonActionRun, AProgramHoldingStandardErrorDoesNotHoldTheJob) {
  // The action leaves a program holding its standard error open. The run must end once the action
  // answers, after the standard error grace, not when that program exits.
  const auto started = std::chrono::steady_clock::now();
  const JobOutcome outcome = run(job_for("leaves_a_program_on_stderr"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome.failed) << outcome.error;
  const pid_t program = outcome.outputs["child"].get<pid_t>();
  // Still alive, so the job did not wait for it. It is killed here so it does not outlive the
  // test.
  EXPECT_TRUE(test::process_alive(program));
  ::kill(program, SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST_F(PythonActionRun, AProgramThatCannotStart) {
  ActionsSetup setup = test::fixture_actions_setup();
  // A program path that does not exist, so the child cannot be started and the error carries the
  // system's text.
  setup.python = {(home_ / "no-python").string()};
  const JobOutcome outcome = run_python_action(setup, *test::fixture_actions(), job_for("echo"),
                                               environment_, recorder_.reporter(), stop_,
                                               quick_timings(), folders_);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.error,
            "Could not start " + (home_ / "no-python").string() + ": No such file or directory");
}

}  // namespace
}  // namespace veltrane::helper
