// The agents jobs (link with its progress lines, unlink, refusals) and code.open's three outputs,
// with a scripted preparation and a scripted repository lookup.
#include "src/agents/jobs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent-host/src/tools/task_launch.hpp"
#include "base/clock.hpp"
#include "src/agents/agents.hpp"
#include "tests/support/fake_environment.hpp"
#include "tests/support/fake_program_locator.hpp"
#include "tests/support/fake_terminal_launcher.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Json;
using test::TempFolder;
using test::write_text;
using ::testing::HasSubstr;

// Collects every progress message in arrival order, with the list guarded by the mutex. Each call
// must carry no fraction, so the job's progress is text only.
struct Reports {
  std::mutex mutex;
  std::vector<std::string> lines;
  ProgressReporter reporter() {
    return ProgressReporter([this](std::optional<double> fraction, std::string_view message) {
      EXPECT_EQ(fraction, std::nullopt);
      std::lock_guard lock(mutex);
      lines.emplace_back(message);
      return false;  // "the job ended already": the link goes on all the same
    });
  }
};

// Fakes the coding-tool services. prepare replays each event through the progress callback in
// order, then throws if `throws` is set, else returns `failure` (nullopt meaning the link
// succeeded). check always answers a default ToolCheck.
CodingToolServices scripted(std::vector<std::pair<std::string, Json>> events, std::optional<LinkError> failure,
                            bool throws = false) {
  CodingToolServices services;
  services.prepare = [events, failure, throws](std::shared_ptr<host::AgentPool>, std::shared_ptr<host::HostInterface>,
                                               std::string, SetupProgress progress)
      -> asio::awaitable<std::optional<LinkError>> {
    for (const auto& [phase, event] : events) progress(phase, event);
    if (throws) throw std::runtime_error("boom");
    co_return failure;
  };
  services.check = [](const Programs&, std::string_view, bool) { return ToolCheck{}; };
  return services;
}

WorkspaceConfig team() {
  WorkspaceConfig config;
  config.workspace = "https://jobs.example";
  config.name = "Test PC";
  return config;
}

TEST(AgentsJobs, ProgressLines) {
  // A size is appended only to the installing phases, and only when it is a whole number: 31 gives
  // ":31", while -1 and 1.5 leave the bare phase. starting_adapter never carries a size, even when
  // given 3.
  EXPECT_EQ(job_progress_line("installing_runtime", {{"size_mb", 31}}), "installing_runtime:31");
  EXPECT_EQ(job_progress_line("installing_adapter", {{"size_mb", -1}}), "installing_adapter");
  EXPECT_EQ(job_progress_line("installing_adapter", {{"size_mb", 1.5}}), "installing_adapter");
  EXPECT_EQ(job_progress_line("starting_adapter", {{"size_mb", 3}}), "starting_adapter");
}

// The 40 identical adapter events must all arrive, in order, so no progress line is merged or
// dropped. Clearing the changed mark first means the final check sees only this job's mark.
TEST(AgentsJobs, LinkReportsEveryLineInOrderThenLinks) {
  TempFolder home;
  Reports reports;
  std::vector<std::pair<std::string, Json>> events{{"installing_runtime", {{"size_mb", 31}}}};
  for (int i = 0; i < 40; ++i) events.emplace_back("installing_adapter", Json{{"size_mb", 12}});
  events.emplace_back("starting_adapter", Json::object());
  clear_agents_changed(team().workspace);
  ::testing::internal::CaptureStdout();
  const JobOutcome outcome = run_agents_action(home.path(), team(), Json{{"action", "agents.link"}, {"inputs", {{"tool", "codex"}}}},
                                               reports.reporter(), scripted(events, std::nullopt));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // A successful link does four things: it answers the tool with linked true, sets linked.codex in
  // agents.json, prints a line to stdout, and sets the workspace's changed mark.
  ASSERT_FALSE(outcome.failed) << outcome.error;
  EXPECT_EQ(outcome.outputs.dump(), R"({"tool":"codex","linked":true})");
  std::vector<std::string> expected{"installing_runtime:31"};
  for (int i = 0; i < 40; ++i) expected.push_back("installing_adapter:12");
  expected.push_back("starting_adapter");
  EXPECT_EQ(reports.lines, expected);
  EXPECT_TRUE(read_agents_file(home.path()).linked.codex);
  EXPECT_THAT(out, HasSubstr("Agents: Codex linked from Veltrane.\n"));
  // clear_agents_changed returns whether the mark was set, and clears it.
  EXPECT_TRUE(clear_agents_changed(team().workspace));
}

// The LinkError's message becomes the job's error. Its code is reported after the replayed events
// as "refused:<code>". agents.json is not written, yet the changed mark is still set.
TEST(AgentsJobs, AFailedLinkReportsItsCodeAndFails) {
  TempFolder home;
  Reports reports;
  const JobOutcome outcome =
      run_agents_action(home.path(), team(), Json{{"action", "agents.link"}, {"inputs", {{"tool", "claude"}}}},
                        reports.reporter(),
                        scripted({{"checking_auth", Json::object()}},
                                 LinkError{"auth_signed_out", "Claude Code is not signed in on this computer."}));
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.error, "Claude Code is not signed in on this computer.");
  EXPECT_EQ(reports.lines, (std::vector<std::string>{"checking_auth", "refused:auth_signed_out"}));
  EXPECT_FALSE(std::filesystem::exists(home / "agents.json"));
  EXPECT_TRUE(clear_agents_changed(team().workspace));

  // An exception thrown by prepare fails the job, and the last progress line is
  // "refused:tool_failed".
  Reports thrown;
  const JobOutcome stopped = run_agents_action(home.path(), team(),
                                               Json{{"action", "agents.link"}, {"inputs", {{"tool", "codex"}}}},
                                               thrown.reporter(), scripted({}, std::nullopt, true));
  EXPECT_TRUE(stopped.failed);
  EXPECT_EQ(thrown.lines.back(), "refused:tool_failed");
}

TEST(AgentsJobs, RefusalsAndUnlink) {
  TempFolder home;
  const auto services = scripted({}, std::nullopt);
  const struct {
    Json job;
    std::string error;  // empty: succeeds
    bool marks;
  } cases[] = {
      {{{"action", "agents.link"}, {"inputs", Json::object()}},
       "\"\" is not a coding tool Veltrane Helper runs agents with", false},
      {{{"action", "agents.link"}, {"inputs", {{"tool", "Claude"}}}},
       "\"Claude\" is not a coding tool Veltrane Helper runs agents with", false},
      {{{"action", "agents.link"}, {"inputs", {{"tool", 5}}}}, "\"\" is not a coding tool Veltrane Helper runs agents with",
       false},
      {{{"action", "agents.link"}, {"inputs", {{"tool", "co\"de\tx\x01"}}}},
       "\"co\\\"de\\tx\\u{1}\" is not a coding tool Veltrane Helper runs agents with", false},
      {{{"action", "agents.relink"}, {"inputs", {{"tool", "codex"}}}},
       "\"agents.relink\" is not something Veltrane Helper does", true},
      {{{"action", "agents.unlink"}, {"inputs", {{"tool", "codex"}}}}, "", true},
  };
  for (const auto& c : cases) {
    // Clearing the mark before each case makes the check reflect only that case's job.
    clear_agents_changed(team().workspace);
    Reports reports;
    const JobOutcome outcome = run_agents_action(home.path(), team(), c.job, reports.reporter(), services);
    EXPECT_EQ(outcome.error, c.error) << c.job.dump();
    EXPECT_EQ(outcome.failed, !c.error.empty()) << c.job.dump();
    EXPECT_EQ(clear_agents_changed(team().workspace), c.marks) << c.job.dump();
  }
  const Json unlink = {{"action", "agents.unlink"}, {"inputs", {{"tool", "codex"}}}};
  // An unlink also works with an empty reporter. It answers linked false and leaves agents.json in
  // place.
  EXPECT_EQ(run_agents_action(home.path(), team(), unlink, {}, services).outputs.dump(),
            R"({"tool":"codex","linked":false})");
  EXPECT_TRUE(std::filesystem::exists(home / "agents.json"));
  clear_agents_changed(team().workspace);
  // A shared helper always refuses code.open with status "failed" and a null command.
  EXPECT_EQ(refuse_shared_code_open().outputs.dump(),
            R"({"status":"failed","message":"A shared helper never opens windows","command":null})");
}

// code.open over a scripted repository lookup.
struct CodeOpen {
  // PATH points nowhere and the locator is faked, so no program is found. The terminal records
  // scripts instead of launching them. Each repository lookup records the CloneSettings it
  // received and returns `answer`, which starts as clone-required.
  TempFolder dir;
  test::FakeEnvironment environment{{"PATH", "/nonexistent"}};
  test::FakeProgramLocator locator;
  base::TestClock clock;
  host::ProgramFinder finder{environment, locator, clock, common::PathStyle::Posix};
  test::FakeTerminalLauncher terminal;
  std::vector<common::CloneSettings> lookups;
  std::expected<common::RepoLookup, common::RepoError> answer =
      common::RepoCloneRequired{"https://git.example.test/team/app.git", "/src/app", {}, {}};

  host::LaunchServices services() {
    return host::LaunchServices{finder, terminal,
                                [this](const common::OpenLink&, const common::CloneSettings& settings)
                                    -> std::expected<common::RepoLookup, common::RepoError> {
                                  lookups.push_back(settings);
                                  return answer;
                                },
                                [this]() -> std::expected<std::filesystem::path, std::error_code> { return dir / "tmp"; }};
  }
  // Asserts the job itself never fails: a failed launch shows up only as "failed" in the outputs'
  // status.
  Json open(const Json& job) {
    const JobOutcome outcome = open_in_coding_tool(dir / "home", team(), job, services());
    EXPECT_FALSE(outcome.failed);
    return outcome.outputs;
  }
};

constexpr const char* kCodexLink = "veltrane://open?tool=codex_cli&repo=https%3A%2F%2Fgit.example.test%2Fteam%2Fapp.git";

TEST(AgentsJobs, CodeOpenOutputs) {
  CodeOpen f;
  // No link: the launch's failure, and the job itself succeeds.
  Json out = f.open(Json{{"action", "code.open"}});
  // The outputs keep the key order status, message, command, and the command is null when no link
  // is given.
  EXPECT_EQ(out["status"], "failed");
  EXPECT_TRUE(out["command"].is_null());
  EXPECT_EQ(std::vector<std::string>({"status", "message", "command"}),
            (std::vector<std::string>{out.begin().key(), std::next(out.begin()).key(), std::next(out.begin(), 2).key()}));

  WorkspaceSettings settings;
  settings.clone_roots = {"/src", "/more"};
  settings.clone_on_demand = true;
  // A path of only spaces counts as blank, so agents.json's program is the one looked for below.
  settings.tool_paths.codex_cli = "   ";  // blank: not used
  // The workspace settings' clone roots and clone_on_demand reach the lookup unchanged. A
  // clone-required answer is passed through with its remote and target.
  write_agent_settings(f.dir / "home", team().workspace, settings);
  out = f.open(Json{{"inputs", {{"url", kCodexLink}, {"prompt", "Fix it"}, {"clone", "yes"}}}});
  EXPECT_EQ(out.dump(), R"({"status":"clone_required","remote":"https://git.example.test/team/app.git","target":"/src/app"})");
  ASSERT_EQ(f.lookups.size(), 1u);
  EXPECT_EQ(f.lookups[0].clone_roots, (std::vector<std::filesystem::path>{"/src", "/more"}));
  EXPECT_TRUE(f.lookups[0].clone_on_demand);

  // Found, but the program is not: a command to type by hand; agents.json's program is the one used.
  AgentsConfig agents;
  agents.programs.codex_cli = "/opt/none/mycodex";
  ASSERT_EQ(write_agents_file(f.dir / "home", agents), std::nullopt);
  std::filesystem::create_directories(f.dir / "repo");
  // The repository is found, but "/opt/none/mycodex" is not on the fake system. The output is
  // "failed", with a message naming that path and a command that still names the program.
  f.answer = common::RepoFound{f.dir / "repo", "https://git.example.test/team/app.git", {}, {}};
  out = f.open(Json{{"inputs", {{"url", kCodexLink}, {"prompt", "Fix it"}}}});
  EXPECT_EQ(out["status"], "failed");
  EXPECT_THAT(out["message"].get<std::string>(), HasSubstr("`/opt/none/mycodex` was not found"));
  ASSERT_TRUE(out["command"].is_string());
  EXPECT_THAT(out["command"].get<std::string>(), HasSubstr("mycodex"));
  // A prompt that is not a text counts as none: a command-line agent cannot start without it.
  out = f.open(Json{{"inputs", {{"url", kCodexLink}, {"prompt", 5}}}});
  EXPECT_EQ(out["status"], "failed");
  // An empty script list means nothing was launched in the terminal.
  EXPECT_TRUE(f.terminal.scripts().empty());
}

}  // namespace
}  // namespace veltrane::helper
