// The job runner against the fake workspace, with fake executors.
#include "src/jobs/job_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "src/apps/apps.hpp"
#include "src/home/log.hpp"
#include "src/jobs/workers.hpp"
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
using ::testing::Not;

// The fake workspace is paired with this secret, and every API client in these tests uses it.
constexpr const char* kJobSecret = "vlt_jobsecret";

// Each test gets its own fake workspace, temporary home and status board. The 20 s heartbeat is
// far longer than most jobs here, so few tests see a progress post; finish_retry is the base delay
// between finish attempts.
struct JobRunnerTest : ::testing::Test {
  FakeWorkspace workspace;
  test::TempFolder home;
  WorkspaceFolder folder{home.path(), home.path() / "workspaces" / "w"};
  std::shared_ptr<StatusBoard> board;
  JobTimings timings{.heartbeat = 20s, .finish_retry = 20ms};

  // Pairing gives the helper id hlp_1 in personal mode. The board starts from an online record
  // before any job, so snapshot_status has a record to list jobs in.
  void SetUp() override {
    workspace.pair_with(kJobSecret, {{"id", "hlp_1"}, {"name", "Desk"}, {"mode", "personal"}});
    StatusRecord first;
    first.state = "online";
    board = StatusBoard::set_status_starting(folder, first);
  }

  // Fields are positional: the API client for the fake workspace, the job, an empty config, the
  // home, the helper id, then no apps, shared off, and the fixture's board. The "projects" root
  // override is what the first test expects to win over the job's own path.
  JobInputs inputs(Json job) {
    JobInputs in{*create_api_client(workspace.address(), kJobSecret), std::move(job), {}, home.path(), "hlp_1",
                 nullptr, nullptr, nullptr, {}, false, board};
    in.config.workspace = workspace.address();
    in.config.roots = {{"projects", "/mnt/projects-here"}};
    return in;
  }

  // Runs the job on this thread with the log captured; answers the log.
  std::string run(const JobInputs& in, const JobExecutors& executors) {
    ::testing::internal::CaptureStdout();
    // run_job runs synchronously on this thread, so the captured stdout holds the whole job log
    // when it returns.
    run_job(in, executors, timings);
    std::string log = ::testing::internal::GetCapturedStdout();
    // Failures inside the executors were written into the capture.
    if (HasFailure()) std::cerr << log;
    return log;
  }

  // Only run_action is set, and it returns the same outcome for any job.
  static JobExecutors answering(JobOutcome outcome) {
    JobExecutors executors;
    executors.run_action = [outcome](const JobRecord&, const JobContext&) { return outcome; };
    return executors;
  }
};

TEST_F(JobRunnerTest, ADoneJobIsLoggedEnteredAndReported) {
  JobContext seen;
  JobExecutors executors;
  executors.run_action = [&](const JobRecord& job, const JobContext& context) {
    seen = context;
    EXPECT_EQ(job["run_token"], "run_j1");
    // While the executor runs, the board already lists the job as "running".
    EXPECT_EQ(board->snapshot_status().jobs.at(0).status, "running");
    return JobOutcome::done({{"path", "C:/x"}});
  };
  Json roots = Json::array();
  // Each root's path differs by system: only this computer's is read.
  const std::string here(common::kHostSystemKey);
  // "projects" gets the config's override, "library" keeps its path trimmed of spaces, and
  // "renders" has no path for this computer's system, so it is left out of the context.
  roots.push_back({{"name", "projects"}, {"windows", "P:/"}, {here, "/mnt/projects"}});
  roots.push_back({{"name", "library"}, {"windows", "L:/lib"}, {here, " /mnt/lib "}});
  roots.push_back({{"name", "renders"}, {"windows", "R:/"}});
  auto in = inputs({{"id", "j1"},
                    {"title", "Render shot"},
                    {"action", "render"},
                    {"run_token", "run_j1"},
                    {"context", {{"requested_by", {{"name", "Ada"}}}}},
                    {"roots", roots}});
  in.shared = true;
  in.offered_apps = std::make_shared<const std::vector<App>>(std::vector<App>{App{.id = "maya"}});
  const std::string log = run(in, executors);

  EXPECT_THAT(log, HasSubstr("Running Render shot for Ada (job j1).\n"));
  EXPECT_THAT(log, HasSubstr("Done: Render shot.\n"));
  // The finish report carries the status and the executor's outputs unchanged.
  EXPECT_EQ(workspace.finish_report("j1"), (Json{{"status", "done"}, {"outputs", {{"path", "C:/x"}}}}));
  const auto status = board->snapshot_status();
  EXPECT_EQ(status.jobs.at(0).id, "j1");
  EXPECT_EQ(status.jobs.at(0).title, "Render shot");
  EXPECT_EQ(status.jobs.at(0).asked_by, "Ada");
  EXPECT_EQ(status.jobs.at(0).status, "done");

  EXPECT_EQ(seen.workspace_url, workspace.address());
  EXPECT_EQ(seen.helper_id, "hlp_1");
  EXPECT_TRUE(seen.shared);
  ASSERT_TRUE(seen.apps);
  EXPECT_EQ(seen.apps->at(0).id, "maya");
  ASSERT_TRUE(seen.actions);
  // The job's own roots, this computer's override first.
  EXPECT_EQ(seen.roots, (std::vector<common::StorageRoot>{{"projects", "/mnt/projects-here"}, {"library", "/mnt/lib"}}));
  ASSERT_TRUE(seen.stop);
  EXPECT_FALSE(seen.stopped());
  // No heartbeat for a job that ends within the period.
  EXPECT_TRUE(workspace.progress_reports("j1").empty());
}

TEST_F(JobRunnerTest, AFailedJobWithoutTitleOrRequester) {
  // With no title and no requester, the log shows an empty title and "someone".
  const std::string log = run(inputs({{"id", "j2"}, {"action", "x"}}), answering(JobOutcome::failure("No such file")));
  EXPECT_THAT(log, HasSubstr("Running  for someone (job j2).\n"));
  EXPECT_THAT(log, HasSubstr("Failed: : No such file\n"));
  EXPECT_EQ(workspace.finish_report("j2"), (Json{{"status", "failed"}, {"error", "No such file"}}));
  EXPECT_EQ(board->snapshot_status().jobs.at(0).error, "No such file");
}

TEST_F(JobRunnerTest, QuietJobsAreReportedButNotLoggedOrListed) {
  // These two actions still post their finish but write no log lines and add nothing to the board.
  for (const char* action : {"relay.fetch", "folders.list"}) {
    const std::string id = std::string("q-") + action;
    const std::string log = run(inputs({{"id", id}, {"title", "T"}, {"action", action}}),
                                answering(JobOutcome::done({{"ok", true}})));
    EXPECT_EQ(log, "") << action;
    EXPECT_TRUE(workspace.finish_report(id)) << action;
  }
  EXPECT_TRUE(board->snapshot_status().jobs.empty());
}

TEST_F(JobRunnerTest, TheActionChoosesTheExecutor) {
  std::vector<std::string> calls;
  JobExecutors executors;
  executors.run_action = [&](const JobRecord&, const JobContext&) {
    calls.push_back("actions");
    return JobOutcome::done(nullptr);
  };
  executors.run_agents_action = [&](const std::filesystem::path& h, const WorkspaceConfig& config, const JobRecord&,
                                    const ProgressReporter& reporter) {
    EXPECT_EQ(h, home.path());
    EXPECT_EQ(config.workspace, workspace.address());
    // The agents executor's reporter posts to the workspace; the loop checks afterwards that
    // route1 received it.
    EXPECT_TRUE(reporter.report_job_progress(0.5, "Installing"));
    calls.push_back("agents");
    return JobOutcome::done(nullptr);
  };
  executors.open_in_coding_tool = [&](const std::filesystem::path&, const WorkspaceConfig&, const JobRecord&) {
    calls.push_back("code");
    return JobOutcome::done(nullptr);
  };
  // "agents." as a prefix routes to the agents executor, so "agents" and "agentsX" do not. Only
  // "code.open" exactly routes to the coding tool. A missing or non-string action goes to
  // run_action.
  const std::vector<std::pair<Json, std::string>> table = {
      {"agents.link", "agents"}, {"agents.", "agents"}, {"agents", "actions"},  {"agentsX", "actions"},
      {"code.open", "code"},     {"code.opened", "actions"}, {nullptr, "actions"}, {7, "actions"},
  };
  int n = 0;
  for (const auto& [action, expected] : table) {
    calls.clear();
    Json job = {{"id", "route" + std::to_string(++n)}};
    if (!action.is_null()) job["action"] = action;
    run(inputs(job), executors);
    EXPECT_EQ(calls, std::vector<std::string>{expected}) << action.dump();
  }
  // route1 is the first row, "agents.link", the only agents row run with number 1.
  EXPECT_EQ(workspace.progress_reports("route1").at(0), (Json{{"message", "Installing"}, {"progress", 0.5}}));
}

TEST_F(JobRunnerTest, AgentsJobsAndCodeOpenReachTheAgentsSideButNotOnASharedHelper) {
  // The built-in executors on a personal helper: agents.link with no tool input fails naming an
  // empty tool, and code.open finishes with a failed status inside its outputs.
  run(inputs({{"id", "a1"}, {"action", "agents.link"}}), builtin_job_executors());
  EXPECT_EQ(workspace.finish_report("a1"),
            (Json{{"status", "failed"}, {"error", "\"\" is not a coding tool Veltrane Helper runs agents with"}}));
  run(inputs({{"id", "c1"}, {"action", "code.open"}}), builtin_job_executors());
  EXPECT_EQ((*workspace.finish_report("c1"))["outputs"]["status"], "failed");

  auto shared = inputs({{"id", "a2"}, {"action", "agents.unlink"}, {"inputs", {{"tool", "codex"}}}});
  shared.shared = true;
  // On a shared helper, an agents job fails before agents.json is written, and code.open is
  // reported done with a failed status in its outputs and a null command.
  run(shared, builtin_job_executors());
  EXPECT_EQ(workspace.finish_report("a2"),
            (Json{{"status", "failed"},
                  {"error", "A shared helper never runs anyone's agents: pair this computer for yourself to run yours."}}));
  EXPECT_FALSE(std::filesystem::exists(home / "agents.json"));
  shared = inputs({{"id", "c2"}, {"action", "code.open"}, {"inputs", {{"url", "veltrane://open?tool=zed&repo=x"}}}});
  shared.shared = true;
  run(shared, builtin_job_executors());
  EXPECT_EQ(workspace.finish_report("c2"),
            (Json{{"status", "done"},
                  {"outputs", {{"status", "failed"}, {"message", "A shared helper never opens windows"}, {"command", nullptr}}}}));
}

TEST_F(JobRunnerTest, HeartbeatsWhileTheActionRuns) {
  // The executor blocks until two progress posts arrive, which proves the heartbeat runs beside
  // the action. A bare heartbeat carries an empty message and no progress key.
  timings.heartbeat = 50ms;
  JobExecutors executors;
  executors.run_action = [&](const JobRecord&, const JobContext&) {
    eventually([&] { return workspace.progress_reports("h1").size() >= 2; });
    return JobOutcome::done(nullptr);
  };
  run(inputs({{"id", "h1"}, {"action", "x"}}), executors);
  const auto beats = workspace.progress_reports("h1");
  ASSERT_GE(beats.size(), 2u);
  EXPECT_EQ(beats[0], (Json{{"message", ""}}));
  EXPECT_TRUE(workspace.finish_report("h1"));
}

TEST_F(JobRunnerTest, AJobEndedInTheWorkspaceIsStoppedAndItsResultDropped) {
  timings.heartbeat = 30ms;
  // The heartbeat learns that e1 ended and sets the job's stop. The executor waits for that, its
  // late result is never posted, and the board records the ending as the error.
  workspace.end_job("e1");
  JobExecutors executors;
  executors.run_action = [&](const JobRecord&, const JobContext& context) {
    EXPECT_TRUE(eventually([&] { return context.stopped(); }));
    return JobOutcome::done({{"late", true}});
  };
  const std::string log = run(inputs({{"id", "e1"}, {"title", "T"}, {"action", "x"}}), executors);
  EXPECT_THAT(log, HasSubstr("Job e1 ended in the workspace while it ran here; its result was dropped.\n"));
  EXPECT_THAT(log, Not(HasSubstr("Done:")));
  EXPECT_FALSE(workspace.finish_report("e1"));
  EXPECT_EQ(board->snapshot_status().jobs.at(0).error, "it ended in the workspace");

  // A progress post answered 409 ends the job as well; the action's own error then shows.
  workspace.end_job("e2");
  executors.run_action = [&](const JobRecord&, const JobContext& context) {
    EXPECT_FALSE(context.reporter.report_job_progress(std::nullopt, "half way"));
    EXPECT_TRUE(context.stopped());
    return JobOutcome::failure("Stopped: the job ended in the workspace");
  };
  // With the heartbeat back at 20 s, only the executor's own progress post can learn that e2
  // ended. The post returns false and stops the job at once, no finish is posted, and the board
  // shows the action's own failure text.
  timings.heartbeat = 20s;
  run(inputs({{"id", "e2"}, {"title", "T"}, {"action", "x"}}), executors);
  EXPECT_FALSE(workspace.finish_report("e2"));
  EXPECT_EQ(board->snapshot_status().jobs.at(0).error, "Stopped: the job ended in the workspace");
}

TEST_F(JobRunnerTest, ProgressFailuresOtherThanEndedGoOn) {
  // A 500 on a progress post is not an ending: report_job_progress still returns true and the job
  // is not stopped.
  workspace.reply("POST", "/self/jobs/p1/progress", Reply::json(500, {{"detail", "busy"}}));
  JobExecutors executors;
  executors.run_action = [&](const JobRecord&, const JobContext& context) {
    EXPECT_TRUE(context.reporter.report_job_progress(0.1, "x"));
    EXPECT_FALSE(context.stopped());
    return JobOutcome::done(nullptr);
  };
  run(inputs({{"id", "p1"}, {"action", "x"}}), executors);
  EXPECT_TRUE(workspace.finish_report("p1"));
}

TEST_F(JobRunnerTest, AnUnreachableFinishIsTriedFourTimes) {
  workspace.reply("POST", "/self/jobs/f1/finish", Reply::dropped());
  const auto start = std::chrono::steady_clock::now();
  const std::string log = run(inputs({{"id", "f1"}, {"action", "x"}}), answering(JobOutcome::done(nullptr)));
  // 20, 40 and 60 ms apart.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
  EXPECT_EQ(workspace.requests("POST", "/self/jobs/f1/finish").size() >= 4, true);
  std::size_t retrying = 0;
  for (auto at = log.find("Could not report job f1 yet ("); at != std::string::npos;
       at = log.find("Could not report job f1 yet (", at + 1))
    ++retrying;
  // Each of the three retry lines has its own reason text, not "could not reach the workspace";
  // only the final line after the fourth attempt names it.
  EXPECT_EQ(retrying, 3u) << log;
  EXPECT_THAT(log, HasSubstr("); retrying.\n"));
  EXPECT_THAT(log, Not(HasSubstr("yet (could not reach the workspace")));
  EXPECT_THAT(log, HasSubstr("Could not report job f1: could not reach the workspace: "));
}

TEST_F(JobRunnerTest, AFinishAnsweredNotJsonIsTriedAgainAnErrorIsNot) {
  // The first finish answer is HTML and is retried; the second, answered normally, is stored. A
  // 422 is logged once, without "yet", after a single request.
  workspace.reply_once("POST", "/self/jobs/n1/finish", Reply::text(200, "<html>proxy</html>", "text/html"));
  std::string log = run(inputs({{"id", "n1"}, {"action", "x"}}), answering(JobOutcome::done(nullptr)));
  EXPECT_THAT(log, HasSubstr("Could not report job n1 yet (the answer was not JSON"));
  EXPECT_TRUE(workspace.finish_report("n1"));

  workspace.reply("POST", "/self/jobs/n2/finish", Reply::json(422, {{"detail", "bad outputs"}}));
  log = run(inputs({{"id", "n2"}, {"action", "x"}}), answering(JobOutcome::done(nullptr)));
  EXPECT_THAT(log, HasSubstr("Could not report job n2: the workspace answered 422: bad outputs\n"));
  EXPECT_THAT(log, Not(HasSubstr("yet")));
  EXPECT_EQ(workspace.requests("POST", "/self/jobs/n2/finish").size(), 1u);
}

// "Not now" from the workspace or its proxy keeps the result: tried again like an unreachable
// workspace. Every other answer, 500 included, ends the attempt at once.
TEST_F(JobRunnerTest, AFinishAnsweredNotNowIsTriedAgain) {
  struct Case {
    int status;
    bool tried_again;
  };
  // 429, 502, 503 and 504 are retried, and all others are not. reply_once makes the second attempt
  // succeed, so a retried case makes exactly two requests.
  const Case cases[] = {{429, true}, {502, true}, {503, true}, {504, true}, {500, false}, {501, false}, {400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string id = "s" + std::to_string(c.status);
    workspace.reply_once("POST", "/self/jobs/" + id + "/finish", Reply::json(c.status, {{"detail", "busy"}}));
    const std::string log = run(inputs({{"id", id}, {"action", "x"}}), answering(JobOutcome::done(nullptr)));
    const std::string answered = "the workspace answered " + std::to_string(c.status) + ": busy";
    if (c.tried_again) {
      EXPECT_THAT(log, HasSubstr("Could not report job " + id + " yet (" + answered + "); retrying.\n"));
      EXPECT_TRUE(workspace.finish_report(id));
      EXPECT_EQ(workspace.requests("POST", "/self/jobs/" + id + "/finish").size(), 2u);
    } else {
      EXPECT_THAT(log, HasSubstr("Could not report job " + id + ": " + answered + "\n"));
      EXPECT_FALSE(workspace.finish_report(id));
      EXPECT_EQ(workspace.requests("POST", "/self/jobs/" + id + "/finish").size(), 1u);
    }
  }
  // Four answers 503: four tries, then the last one is logged.
  workspace.reply("POST", "/self/jobs/u1/finish", Reply::json(503, {{"detail", "down"}}));
  const std::string log = run(inputs({{"id", "u1"}, {"action", "x"}}), answering(JobOutcome::done(nullptr)));
  EXPECT_EQ(workspace.requests("POST", "/self/jobs/u1/finish").size(), 4u);
  EXPECT_THAT(log, HasSubstr("Could not report job u1: the workspace answered 503: down\n"));
}

// The workspace's text in the report lines is escaped and cut as in the run loop's lines: an error
// of some KB shows its first 4096 bytes and how many more there were, whether it is tried again
// (503) or not (422).
TEST_F(JobRunnerTest, TheWorkspacesTextIsCutInReportLines) {
  struct Case {
    int status;
    const char* line;
  };
  const Case cases[] = {{503, "Could not report job {} yet ({}); retrying.\n"}, {422, "Could not report job {}: {}\n"}};
  // Worked example: shown is "the workspace answered 503: busy\n" (34 bytes, the backslash-n is
  // two) plus 6000 d's, 6034 bytes in all, so the line keeps 4096 bytes and says "... (1938 more
  // bytes)".
  const auto cut = [](const std::string& shown) {
    return shown.substr(0, 4096) + fmt::format("... ({} more bytes)", shown.size() - 4096);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string id = "long" + std::to_string(c.status);
    workspace.reply_once("POST", "/self/jobs/" + id + "/finish",
                         Reply::json(c.status, {{"detail", "busy\n" + std::string(6000, 'd')}}));
    const std::string log = run(inputs({{"id", id}, {"action", "x"}}), answering(JobOutcome::done(nullptr)));
    // The detail's newline appears escaped as a backslash and n, matching how the log line shows
    // it.
    const std::string shown = "the workspace answered " + std::to_string(c.status) + ": busy\\n" + std::string(6000, 'd');
    EXPECT_THAT(log, HasSubstr(fmt::format(fmt::runtime(c.line), id, cut(shown))));
    // The cut keeps only 4062 d's after the 34-byte prefix, so a run of 4096 d's must not appear.
    EXPECT_THAT(log, Not(HasSubstr(std::string(4096, 'd'))));
  }
}

// Texts from the workspace are escaped in the job's log lines: a title cannot forge a line or
// steer the terminal.
TEST_F(JobRunnerTest, OutsideTextsAreEscapedInLogLines) {
  // Newlines, carriage returns, ESC and BEL in the id, title, requester and error each appear as
  // backslash escapes, so no raw ESC byte and no real line break before "again" reach the log.
  const std::string log = run(inputs({{"id", "e1\x1b[2J"},
                                      {"title", "Render\n12:00:00Z [w] Done: forged.\x1b]0;pwned\x07"},
                                      {"context", {{"requested_by", {{"name", "Ada\r"}}}}},
                                      {"action", "x"}}),
                              answering(JobOutcome::failure("broke\nagain")));
  EXPECT_THAT(log, HasSubstr("Running Render\\n12:00:00Z [w] Done: forged.\\x1b]0;pwned\\x07 for Ada\\r (job e1\\x1b[2J).\n"));
  EXPECT_THAT(log, HasSubstr("Failed: Render\\n12:00:00Z [w] Done: forged.\\x1b]0;pwned\\x07: broke\\nagain\n"));
  EXPECT_THAT(log, Not(HasSubstr("\x1b")));
  EXPECT_THAT(log, Not(HasSubstr("\nagain")));
}

TEST_F(JobRunnerTest, AJobThreadLowersItsCountersOnEveryWayOut) {
  JobExecutors executors;
  executors.run_action = [](const JobRecord&, const JobContext&) -> JobOutcome { throw std::runtime_error("boom"); };
  // The counters are raised by one before the spawn, as a caller would raise them. After the join,
  // both must be back down even though the action threw. before is the running count before that
  // raise.
  auto in_flight = std::make_shared<std::atomic<std::uint32_t>>(1);
  running_jobs().fetch_add(1);
  const auto before = running_jobs().load() - 1;
  ::testing::internal::CaptureStdout();
  // The tag is set before spawning so the job thread takes it; it is cleared afterwards so later
  // tests log without it.
  set_log_tag("team.example");
  spawn_job_thread(inputs({{"id", "t1"}, {"title", "T"}, {"action", "x"}}), executors, timings, in_flight).join();
  set_log_tag("");
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(in_flight->load(), 0u);
  EXPECT_EQ(running_jobs().load(), before);
  // A throwing action fails its job; the job thread carries the run loop's tag.
  EXPECT_EQ(workspace.finish_report("t1"), (Json{{"status", "failed"}, {"error", "boom"}}));
  EXPECT_THAT(log, HasSubstr("[team.example] Running T for someone (job t1)."));
}

}  // namespace
}  // namespace veltrane::helper
