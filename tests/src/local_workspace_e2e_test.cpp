// The local workspace with the built helper, on the road `./run.sh` takes without arguments (the
// same script, with the test build's programs): pairing, the manifest, both sample jobs claimed
// once with their progress and exact finish reports. Then the job command's refusals, and a
// Ctrl-C that leaves no state file behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>

#include "base/json.hpp"
#include "base/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/process_result.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::HasSubstr;

using test::Ran;

// The child reads nothing from stdin and inherits this process's environment minus every VELTRANE_
// variable. TMPDIR points at tmp, so its scratch files land where the test can inspect them.
base::SpawnOptions spawn_options(std::string program, std::vector<std::string> args, const std::filesystem::path& tmp) {
  base::SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.stdin_mode = base::StdioMode::null;
  auto environment = base::current_environment();
  std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("VELTRANE_"); });
  base::set_environment_variable(environment, "TMPDIR", tmp.string());
  options.environment = environment;
  return options;
}

Ran run(const base::SpawnOptions& options) {
  base::RunOptions limits;
  limits.timeout = 280s;
  auto result = base::run_process(options, limits);
  if (!result) return Ran{-1, "", "could not start: " + result.error().text()};
  // When the process exited, its exit code is used; otherwise the code is 128 plus the signal, as
  // shells report it, so SIGINT gives 130. A process that could not start gives -1.
  return Ran{result->status.exited() ? result->status.code : 128 + result->status.signal, result->out, result->err};
}

Ran local_workspace(std::vector<std::string> args, const std::filesystem::path& tmp) {
  return run(spawn_options(VELTRANE_LOCAL_WORKSPACE_EXE, std::move(args), tmp));
}

// Only reports that carry a progress value are kept, as (fraction, message) pairs in recorded
// order.
std::vector<std::pair<double, std::string>> progress_of(const Json& job) {
  std::vector<std::pair<double, std::string>> seen;
  for (const auto& report : job["progress"]) {
    if (report.contains("progress")) seen.emplace_back(report["progress"].get<double>(), report["message"]);
  }
  return seen;
}

TEST(LocalWorkspace, TheTryRoadRunsBothSampleJobs) {
  test::TempFolder tmp;  // the script's scratch folder goes in here, and must be gone at the end
  test::TempFolder out;
  const auto record_file = out.path() / "record.json";
  const Ran ran = run(spawn_options("/bin/bash",
                                    {std::string(VELTRANE_SOURCE_DIR) + "/tools/local-workspace/try.sh",
                                     VELTRANE_HELPER_EXE, VELTRANE_LOCAL_WORKSPACE_EXE, record_file.string()},
                                    tmp.path()));
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  // The script's scratch folder under TMPDIR must be gone by the time it exits.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  EXPECT_THAT(ran.out, HasSubstr("workspace | Pairing request from "));
  EXPECT_THAT(ran.out, HasSubstr("helper | Paired with http://127.0.0.1:"));
  EXPECT_THAT(ran.out, ::testing::ContainsRegex("workspace \\| Manifest published by .*: [0-9]+ apps, [0-9]+ actions "
                                                "\\(.*count_words, publish_shot.*\\), 0 roots\\."));
  // The two jobs are queued at once, so either may be job_1.
  EXPECT_THAT(ran.out, ::testing::ContainsRegex("workspace \\| job_[12] progress 10% \"Reading\"\\.\n"));
  EXPECT_THAT(ran.out, HasSubstr("count_words |    10% Reading\n"));
  EXPECT_THAT(ran.out, ::testing::ContainsRegex("workspace \\| job_[12] finished ok with outputs "
                                                "\\{\"words\":11,\"distinct\":7,\"most_common\":\"the\"\\}\\.\n"));
  EXPECT_THAT(ran.out, ::testing::ContainsRegex(
                           "workspace \\| job_[12] failed: Shot sh040 has no approved take to publish\\.\n"));
  EXPECT_THAT(ran.out, HasSubstr("count_words | Done: {\"words\":11,\"distinct\":7,\"most_common\":\"the\"}\n"));
  EXPECT_THAT(ran.out, HasSubstr("publish_shot | Failed: Shot sh040 has no approved take to publish.\n"));
  EXPECT_THAT(ran.out, HasSubstr("workspace | Local workspace stopped.\n"));

  const auto record = base::parse_json(test::read_text(record_file));
  ASSERT_TRUE(record) << test::read_text(record_file);
  const Json& jobs = (*record)["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  // The jobs may be recorded in either order, so each one is picked by its action.
  const Json& counted = jobs[0]["action"] == "count_words" ? jobs[0] : jobs[1];
  const Json& refused = jobs[0]["action"] == "count_words" ? jobs[1] : jobs[0];
  // Each job was claimed exactly once.
  EXPECT_EQ(counted["claims"], 1);
  EXPECT_EQ(refused["claims"], 1);
  using Seen = std::vector<std::pair<double, std::string>>;
  // The helper passes on at most one report a second (the latest), and the action's steps are
  // 1.2 seconds apart: a stalled machine may merge two, never reorder or invent one.
  const Seen all{{0.1, "Reading"}, {0.4, "Counting"}, {0.8, "Sorting"}};
  const Seen seen = progress_of(counted);
  ASSERT_FALSE(seen.empty());
  // The first report always arrives; later ones must follow the order of all, with gaps allowed.
  EXPECT_EQ(seen.front(), all.front());
  auto next = all.begin();
  for (const auto& report : seen) {
    // Each search starts just past the last match, which enforces order. For example, {0.1, 0.8}
    // passes, while {0.4, 0.1} fails at 0.1.
    next = std::find(next, all.end(), report);
    ASSERT_NE(next, all.end()) << ::testing::PrintToString(seen);
    ++next;
  }
  EXPECT_EQ(progress_of(refused), (Seen{{0.2, "Looking for the approved take"}}));
  EXPECT_EQ(counted["finish"], (Json{{"status", "done"}, {"outputs", {{"words", 11}, {"distinct", 7}, {"most_common", "the"}}}}));
  EXPECT_EQ(refused["finish"], (Json{{"status", "failed"}, {"error", "Shot sh040 has no approved take to publish."}}));
}

TEST(LocalWorkspace, JobIsRefusedWithoutTheRunningWorkspacesKey) {
  test::TempFolder tmp;
  const auto state = tmp.path() / "state.json";

  // With no state file, the job command refuses with code 1.
  Ran ran = local_workspace({"job", "--state", state.string(), "count_words", "{}"}, tmp.path());
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "No local workspace is running (" + state.string() +
                         " is missing): start one with local-workspace.\n");

  // Inputs that are not an object give code 2 even though the state file is still absent, so
  // inputs are checked first.
  ran = local_workspace({"job", "--state", state.string(), "count_words", "[1]"}, tmp.path());
  EXPECT_EQ(ran.code, 2);
  EXPECT_THAT(ran.err, HasSubstr("INPUTS must be a JSON object"));

  // Serving, stopped by Ctrl-C: through a shell that notes its process id and becomes it.
  const auto pid_file = tmp.path() / "serve.pid";
  auto serving = std::async(std::launch::async, [&] {
    // The shell writes its own pid and then execs the workspace, which keeps that pid, so the
    // SIGINT below reaches the workspace itself. Its address is read later from the state file.
    return run(spawn_options("/bin/sh",
                             {"-c", "echo $$ > '" + pid_file.string() + "'; exec \"$0\" \"$@\"",
                              VELTRANE_LOCAL_WORKSPACE_EXE, "--port", "0", "--state", state.string()},
                             tmp.path()));
  });
  // The loop waits until the state file parses as complete JSON.
  ASSERT_TRUE(test::eventually([&] { return base::parse_json(test::read_text(state)).has_value(); }));
  const Json written = *base::parse_json(test::read_text(state));
  // Only the state file's owner may read or write it.
  EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Another account's guess at the key gets nowhere, and nothing is queued.
  Json forged = written;
  forged["key"] = std::string(written["key"].get<std::string>().size(), '0');
  const auto forged_state = tmp.path() / "forged.json";
  test::write_text(forged_state, forged.dump());
  // A copy of the state with its key replaced is refused with code 1, and the served output is
  // checked below for no queued job.
  ran = local_workspace({"job", "--state", forged_state.string(), "count_words", "{}"}, tmp.path());
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "This is not the local workspace's control key.\n");

  ::kill(static_cast<pid_t>(std::atoi(test::read_text(pid_file).c_str())), SIGINT);
  // The wait gives up after 120s rather than hang.
  ASSERT_EQ(serving.wait_for(120s), std::future_status::ready);
  const Ran served = serving.get();
  // Ctrl-C is a clean stop: code 0, the address announced, nothing queued, and the state file
  // removed.
  EXPECT_EQ(served.code, 0) << served.err;
  EXPECT_THAT(served.out, HasSubstr("Local workspace at " + written["address"].get<std::string>()));
  EXPECT_THAT(served.out, ::testing::Not(HasSubstr("queued")));
  EXPECT_THAT(served.out, HasSubstr("Local workspace stopped.\n"));
  EXPECT_FALSE(std::filesystem::exists(state));
}

}  // namespace
}  // namespace veltrane::helper
