/*
 * Tests launch_task_in_tool and its helpers. A launch parses the link, checks the repository
 * folders, asks a RepositoryLookup and, with approval, clones with git. It then finds the tool's
 * program through ProgramFinder. Editors are started directly. Agents get a launcher script and a
 * separate prompt file in a private folder, and the script is handed to a terminal launcher. The
 * TaskLaunch fixture puts stub programs in an extra folder, and each stub records its run as JSON
 * for the test to read back. TaskLaunchClone adds a real bare repository reached through a URL
 * rewrite in a global git configuration of the test's own.
 */
#include "agent-host/src/tools/task_launch.hpp"

#include "agent-host/src/agent/discovery.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "base/text.hpp"
#include "platform/temp_folder.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_environment.hpp"
#include "tests/support/fake_program_locator.hpp"
#include "tests/support/fake_terminal_launcher.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {

namespace {

namespace fs = std::filesystem;
using common::LaunchPlan;
using common::LaunchTool;
using common::RepoError;
using common::RepoLookup;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The shared tail of every message about a missing program.
constexpr std::string_view kHint = "or set its path under Program paths on this computer's row in Veltrane.";

// ---- quoting and texts ----

TEST(PosixQuote, PlainWordsStayOthersAreQuoted) {
  // posix_quote leaves a word alone when it has only the characters shown in the first two cases:
  // letters, digits and / - _ . : @. Anything else, the empty word included, is wrapped in single
  // quotes, and each inner ' becomes '\''. For example, it's becomes 'it'\''s'.
  const struct {
    std::string_view word;
    std::string_view quoted;
  } cases[] = {
      {"codex", "codex"},
      {"/usr/bin/claude-code_2.1:x@y", "/usr/bin/claude-code_2.1:x@y"},
      {"", "''"},
      {"fix the bug", "'fix the bug'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"a\nb", "'a\nb'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(posix_quote(c.word), c.quoted) << c.word;
  const std::vector<std::string> args{"fix it's bug", "--yes"};
  // manual_command_line joins the program and the quoted arguments with single spaces.
  EXPECT_EQ(manual_command_line("codex", args), "codex 'fix it'\\''s bug' --yes");
}

// Every text is wrapped in single quotes. Each quote character that ends a PowerShell
// single-quoted text, the ASCII ' and the four listed code points, is doubled. Double quotes, $
// and backticks are left as they are, since they are literal inside single quotes.
TEST(PowershellQuote, DoublesEveryQuotePowershellEndsATextAt) {
  const struct {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"", "''"},
      {"main", "'main'"},
      {"it's", "'it''s'"},
      {"a\xE2\x80\x98" "b", "'a\xE2\x80\x98\xE2\x80\x98" "b'"},  // U+2018
      {"a\xE2\x80\x99" "b", "'a\xE2\x80\x99\xE2\x80\x99" "b'"},  // U+2019
      {"a\xE2\x80\x9A" "b", "'a\xE2\x80\x9A\xE2\x80\x9A" "b'"},  // U+201A
      {"a\xE2\x80\x9B" "b", "'a\xE2\x80\x9B\xE2\x80\x9B" "b'"},  // U+201B
      {"x\xE2\x80\x99; Remove-Item C:\\", "'x\xE2\x80\x99\xE2\x80\x99; Remove-Item C:\\'"},
      {"\"$env:X\" `n \xE2\x80\x9C", "'\"$env:X\" `n \xE2\x80\x9C'"},  // double quotes need nothing
  };
  for (const auto& c : cases) EXPECT_EQ(powershell_quote(c.text), c.quoted) << c.text;
}

// The branch holds both an ASCII quote and a typographic one, so the variable lines exercise both
// quoting rules. The arguments are "--" and then the prompt.
LaunchPlan agent_plan(LaunchTool tool = LaunchTool::codex_cli, std::string program = "codex",
                      std::string prompt = "Fix the bug") {
  return LaunchPlan{std::move(program),
                    {"--", prompt},
                    "/src/app",
                    {{"VELTRANE_TOOL", std::string(common::launch_tool_id(tool))},
                     {"VELTRANE_REPO_REMOTE", "https://git.example.test/team/app.git"},
                     {"VELTRANE_REPO_PATH", "/src/app"},
                     {"VELTRANE_BRANCH", "it's\xE2\x80\x99"},
                     {"VELTRANE_PROMPT_TEXT", prompt}},
                    tool};
}

// The prompt never appears in the script. Both the variable and the last argument are read with
// Get-Content -Raw from the prompt file. Variables are set in plan order, and the program is run
// with the & call operator.
TEST(Launcher, PowershellScriptReadsThePromptFromItsFile) {
  const LaunchPlan plan = agent_plan(LaunchTool::codex_cli, "codex", "never 'in' the script");
  EXPECT_EQ(build_powershell_launcher(plan, "C:\\Tools\\codex.cmd", "C:\\Temp\\veltrane-launch\\codex_cli-prompt.txt"),
            "$env:VELTRANE_TOOL = 'codex_cli'\n"
            "$env:VELTRANE_REPO_REMOTE = 'https://git.example.test/team/app.git'\n"
            "$env:VELTRANE_REPO_PATH = '/src/app'\n"
            "$env:VELTRANE_BRANCH = 'it''s\xE2\x80\x99\xE2\x80\x99'\n"
            "$env:VELTRANE_PROMPT_TEXT = Get-Content -Raw 'C:\\Temp\\veltrane-launch\\codex_cli-prompt.txt'\n"
            "Set-Location -LiteralPath '/src/app'\n"
            "& 'C:\\Tools\\codex.cmd' '--' (Get-Content -Raw 'C:\\Temp\\veltrane-launch\\codex_cli-prompt.txt')\n");
}

// Plain values are written unquoted. The prompt is read with cat inside a double-quoted command
// substitution, so it stays one argument however many spaces or lines it has. The "cd ... || exit
// 1" line stops the program from running in the wrong folder if the cd fails.
TEST(Launcher, PosixScriptText) {
  const LaunchPlan plan = agent_plan(LaunchTool::claude_code, "claude", "never 'in' the script");
  EXPECT_EQ(build_posix_launcher(plan, "/opt/claude code/claude", "/run/veltrane-launch/claude_code-ab-prompt.txt"),
            "export VELTRANE_TOOL=claude_code\n"
            "export VELTRANE_REPO_REMOTE=https://git.example.test/team/app.git\n"
            "export VELTRANE_REPO_PATH=/src/app\n"
            "export VELTRANE_BRANCH='it'\\''s\xE2\x80\x99'\n"
            "VELTRANE_PROMPT_TEXT=\"$(cat -- /run/veltrane-launch/claude_code-ab-prompt.txt)\"\n"
            "export VELTRANE_PROMPT_TEXT\n"
            "cd -- /src/app || exit 1\n"
            "'/opt/claude code/claude' -- \"$(cat -- /run/veltrane-launch/claude_code-ab-prompt.txt)\"\n");
}

// Editors that install their own shell command name that command. Every other tool gets the
// generic text. The program from the plan is shown verbatim in backticks, full path included, and
// kHint always follows.
TEST(ToolMissingMessage, PerTool) {
  const struct {
    LaunchTool tool;
    std::string program;
    std::string message;
  } cases[] = {
      {LaunchTool::cursor, "cursor",
       "Cursor's `cursor` command was not found. In Cursor run \"Shell Command: Install 'cursor' command in PATH\", "},
      {LaunchTool::vscode, "code",
       "VS Code's `code` command was not found. In VS Code run \"Shell Command: Install 'code' command in PATH\", "},
      {LaunchTool::zed, "zed", "`zed` was not found on this computer. Install Zed, "},
      {LaunchTool::codex_cli, "codex", "`codex` was not found on this computer. Install Codex, "},
      {LaunchTool::claude_code, "/opt/claude", "`/opt/claude` was not found on this computer. Install Claude Code, "},
  };
  for (const auto& c : cases) {
    LaunchPlan plan = agent_plan(c.tool, c.program);
    EXPECT_EQ(tool_missing_message(plan), c.message + std::string(kHint));
  }
}

// ---- launching ----

// Writes a program that records, as one JSON file per run in `records`, its arguments, folder,
// VELTRANE_* variables, GIT_TERMINAL_PROMPT and whether it leads a session of its own.
fs::path write_recorder(const fs::path& file, const fs::path& records) {
  // The records folder is written as a JSON string, which Python reads as a string literal. Each
  // run writes a .tmp file first and then renames it, so a reader never sees half a record. The
  // file name holds the program name and the pid, so concurrent runs do not collide. own_session
  // is true when the process leads its own session.
  test::write_text(file, "#!/usr/bin/python3\n"
                         "import json, os, sys\n"
                         "record = {'argv': sys.argv[1:], 'cwd': os.getcwd(),\n"
                         "  'env': {k: v for k, v in sorted(os.environ.items()) if k.startswith('VELTRANE_')},\n"
                         "  'terminal_prompt': os.environ.get('GIT_TERMINAL_PROMPT'),\n"
                         "  'own_session': os.getsid(0) == os.getpid()}\n"
                         "path = os.path.join(" + json(records.string()).dump() +
                             ", os.path.basename(sys.argv[0]) + '-' + str(os.getpid()) + '.json')\n"
                         "open(path + '.tmp', 'w').write(json.dumps(record))\n"
                         "os.rename(path + '.tmp', path)\n");
  // Owner read, write and execute, so the finder accepts the recorder as runnable.
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

// Skips .tmp files, so only finished records are read. The error_code overload makes a missing
// folder give an empty list. Records are sorted by write time, and the stable sort keeps iteration
// order for equal times.
std::vector<json> read_records(const fs::path& records) {
  std::vector<std::pair<fs::file_time_type, json>> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(records, error)) {
    if (entry.path().extension() != ".json") continue;
    found.emplace_back(entry.last_write_time(), json::parse(test::read_text(entry.path())));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<json> out;
  for (auto& [time, record] : found) out.push_back(std::move(record));
  return out;
}

// A repository lookup that answers from a script and counts its calls.
struct ScriptedLookup {
  // Answer i goes to call i. Calls past the end repeat the last answer, so with two answers, calls
  // 0, 1 and 2 get answers 0, 1 and 1.
  std::vector<std::expected<RepoLookup, RepoError>> answers;
  int calls = 0;
  // The returned function captures this, so the ScriptedLookup must outlive every launch that uses
  // it.
  RepositoryLookup fn() {
    return [this](const common::OpenLink&, const common::CloneSettings&) -> std::expected<RepoLookup, RepoError> {
      const auto& answer = answers.at(std::min<std::size_t>(calls, answers.size() - 1));
      ++calls;
      return answer;
    };
  }
};

class TaskLaunch : public ::testing::Test {
 protected:
  // dir is declared first, so the PATH, records and repo paths built from it are valid.
  // environment is built before finder for the same reason. The repo name holds a space, an
  // apostrophe and typographic quotes, so quoting is tested through the whole launch.
  TaskLaunch()
      : environment{{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}},
        finder(environment, locator, clock, common::PathStyle::Posix) {
    fs::create_directories(dir / "bin");
    fs::create_directories(records);
    fs::create_directories(repo);
    fs::create_directories(dir / "tmp");
    // Sets the temporary folder to exactly 0700, whatever the umask.
    fs::permissions(dir / "tmp", fs::perms::owner_all, fs::perm_options::replace);
    // Index 0 is codex_cli's program and index 4 is zed's; later tests edit those slots.
    programs.programs = {"codex", "claude", "cursor", "code", "zed"};
    // The stub tools are found in the extra program folder.
    finder.set_extra_program_dir(dir / "bin");
  }

  // Launcher files go under dir/tmp, so the tests can inspect them.
  LaunchServices services(RepositoryLookup lookup) {
    return LaunchServices{finder, terminal, std::move(lookup),
                          [this]() -> std::expected<fs::path, std::error_code> { return dir / "tmp"; }};
  }

  // The settings list one repository folder, dir/roots, and allow cloning. clone is this launch's
  // own approval to clone.
  LaunchOutcome launch(std::string_view url, std::optional<std::string> prompt, bool clone,
                       RepositoryLookup lookup) {
    return launch_task_in_tool(url, prompt, clone, common::CloneSettings{{dir / "roots"}, true}, programs,
                               services(std::move(lookup)));
  }

  // An answer saying the repository is already in place at repo.
  RepoLookup found() const { return common::RepoFound{repo, "https://git.example.test/team/app.git", {}, {}}; }

  test::TempFolder dir;
  fs::path records = dir / "records";
  fs::path repo = dir / "src" / "my repo's \xE2\x80\x98x\xE2\x80\x99";
  test::FakeEnvironment environment;
  test::FakeProgramLocator locator;
  base::TestClock clock;
  ProgramFinder finder;
  test::FakeTerminalLauncher terminal;
  common::LaunchPrograms programs;
};

constexpr std::string_view kCodexLink = "veltrane://open?tool=codex_cli&repo=https%3A%2F%2Fgit.example.test%2Fteam%2Fapp.git";
constexpr std::string_view kZedLink = "veltrane://open?tool=zed&repo=https%3A%2F%2Fgit.example.test%2Fteam%2Fapp.git";

// An unknown tool in the link fails before the folders are checked. The second launch fails on an
// empty folder list. lookup.calls staying 0 shows the lookup is never reached in either case.
TEST_F(TaskLaunch, FailuresBeforeAnythingRuns) {
  ScriptedLookup lookup{{common::RepoCloneRequired{"r", "/t", {}, {}}}};
  // The link is judged before the folders.
  auto outcome = launch_task_in_tool("veltrane://open?tool=vim&repo=x", "p", false, common::CloneSettings{},
                                     programs, services(lookup.fn()));
  ASSERT_TRUE(std::holds_alternative<LaunchFailed>(outcome));
  EXPECT_THAT(std::get<LaunchFailed>(outcome).message, StartsWith("Invalid Veltrane link: "));
  EXPECT_EQ(std::get<LaunchFailed>(outcome).command, std::nullopt);

  outcome = launch_task_in_tool(kZedLink, std::nullopt, false, common::CloneSettings{{}, true}, programs,
                                services(lookup.fn()));
  EXPECT_EQ(outcome, LaunchOutcome(LaunchFailed{
                         "No folders hold your repositories on this computer yet: add them on its row in Veltrane.",
                         std::nullopt}));
  EXPECT_EQ(lookup.calls, 0);
}

// CloneNotApproved points the user at the setting. Other lookup errors are prefixed with "Could
// not find the repository: ". A required clone without approval becomes CloneRequired, which
// carries the remote and the target so the user can approve it.
TEST_F(TaskLaunch, LookupAnswers) {
  const struct {
    const char* name;
    std::expected<RepoLookup, RepoError> answer;
    bool clone;
    LaunchOutcome outcome;
  } cases[] = {
      {"cloning not allowed", std::unexpected(RepoError{RepoError::Kind::CloneNotApproved, "", ""}), true,
       LaunchFailed{"The repository is not in the folders that hold your repositories here: clone it there, or turn "
                    "on Clone missing repositories on this computer's row in Veltrane.",
                    std::nullopt}},
      {"other lookup error", std::unexpected(RepoError{RepoError::Kind::BranchNotFound, "dev", "/src/app"}), false,
       LaunchFailed{"Could not find the repository: branch dev was not found in /src/app", std::nullopt}},
      {"clone not approved yet",
       common::RepoCloneRequired{"https://git.example.test/team/app.git", dir / "roots" / "team" / "app", {}, {}},
       false, CloneRequired{"https://git.example.test/team/app.git", (dir / "roots" / "team" / "app").string()}},
  };
  for (const auto& c : cases) {
    ScriptedLookup lookup{{c.answer}};
    EXPECT_EQ(launch(kZedLink, std::nullopt, c.clone, lookup.fn()), c.outcome) << c.name;
  }
  // Nothing was cloned or started.
  EXPECT_FALSE(fs::exists(dir / "roots"));
  EXPECT_TRUE(terminal.scripts().empty());
}

// An agent needs a prompt that is not blank; an editor may have none. A control byte in the
// program name fails while the launch is planned.
TEST_F(TaskLaunch, PromptAndProgramChecks) {
  ScriptedLookup lookup{{found()}};
  for (std::optional<std::string> prompt : {std::optional<std::string>(), std::optional<std::string>(" \n\t")}) {
    EXPECT_EQ(launch(kCodexLink, prompt, false, lookup.fn()),
              LaunchOutcome(LaunchFailed{"codex_cli needs the task's prompt to start.", std::nullopt}));
  }
  programs.programs[0] = "co\x01" "dex";
  EXPECT_EQ(launch(kCodexLink, "go", false, lookup.fn()),
            LaunchOutcome(LaunchFailed{"Could not plan the launch: launch program is invalid: co\x01" "dex", std::nullopt}));

  // Missing programs: an agent gets a command to type, an editor only the message.
  programs.programs[0] = "codex";
  // A missing agent program still yields a command line for the user to type, quoted as in
  // manual_command_line.
  EXPECT_EQ(launch(kCodexLink, "fix it's bug", false, lookup.fn()),
            LaunchOutcome(LaunchFailed{"`codex` was not found on this computer. Install Codex, " + std::string(kHint),
                                       "codex -- 'fix it'\\''s bug'"}));
  EXPECT_EQ(launch(kZedLink, std::nullopt, false, lookup.fn()),
            LaunchOutcome(LaunchFailed{"`zed` was not found on this computer. Install Zed, " + std::string(kHint),
                                       std::nullopt}));
  // A full path counts only when it is a runnable file.
  test::write_text(dir / "plain-zed", "#!/bin/sh\n");
  programs.programs[4] = (dir / "plain-zed").string();
  auto outcome = launch(kZedLink, std::nullopt, false, lookup.fn());
  ASSERT_TRUE(std::holds_alternative<LaunchFailed>(outcome));
  EXPECT_THAT(std::get<LaunchFailed>(outcome).message, StartsWith("`" + (dir / "plain-zed").string() + "` was not found"));
  EXPECT_TRUE(terminal.scripts().empty());
}

// An editor is started directly. Its only argument is the repository, and its working folder is
// the repository too. The branch is decoded from %2F, and prompt_id becomes VELTRANE_PROMPT_ID. No
// launch folder is made and the terminal is unused. The record is polled for because the editor
// runs on its own.
TEST_F(TaskLaunch, EditorOpensTheCloneWithItsVariablesAndWritesNoFiles) {
  write_recorder(dir / "bin" / "zed", records);
  ScriptedLookup lookup{{found()}};
  const std::string link = std::string(kZedLink) + "&branch=feature%2Fx-1&prompt_id=p-1";
  EXPECT_EQ(launch(link, std::nullopt, false, lookup.fn()), LaunchOutcome(Launched{}));
  ASSERT_TRUE(test::eventually([&] { return !read_records(records).empty(); }));
  const json record = read_records(records).front();
  EXPECT_EQ(record["argv"], json::array({repo.string()}));
  EXPECT_EQ(record["cwd"], repo.string());
  EXPECT_EQ(record["env"], (json{{"VELTRANE_BRANCH", "feature/x-1"},
                                 {"VELTRANE_PROMPT_ID", "p-1"},
                                 {"VELTRANE_REPO_PATH", repo.string()},
                                 {"VELTRANE_REPO_REMOTE", "https://git.example.test/team/app.git"},
                                 {"VELTRANE_TOOL", "zed"}}));
  EXPECT_FALSE(fs::exists(dir / "tmp" / "veltrane-launch"));
  EXPECT_TRUE(terminal.scripts().empty());
}

// The prompt carries shell syntax, quotes, a literal backslash-n and a trailing quote. The link's
// surrounding spaces and newline are trimmed, and the trim stops at that final quote. The fake
// terminal runs the script at once, so the record already exists when the launch returns.
TEST_F(TaskLaunch, AgentGetsThePromptAsOneArgumentThroughItsFile) {
  write_recorder(dir / "bin" / "codex", records);
  ScriptedLookup lookup{{found()}};
  const std::string prompt =
      "Fix \"it\" and it's `bad` $(touch pwned) \xE2\x80\x99; exit 1\n  second line\\n \t'";
  const std::string link = std::string(kCodexLink) + "&branch=feature%2Fx&sha=abc1234";
  EXPECT_EQ(launch(link, "  " + prompt + "\n", false, lookup.fn()), LaunchOutcome(Launched{}));

  const auto records_seen = read_records(records);
  ASSERT_EQ(records_seen.size(), 1u);
  const json& record = records_seen.front();
  EXPECT_EQ(record["argv"], json::array({"--", prompt}));
  EXPECT_EQ(record["cwd"], repo.string());
  EXPECT_EQ(record["env"], (json{{"VELTRANE_BRANCH", "feature/x"},
                                 {"VELTRANE_PROMPT_TEXT", prompt},
                                 {"VELTRANE_REPO_PATH", repo.string()},
                                 {"VELTRANE_REPO_REMOTE", "https://git.example.test/team/app.git"},
                                 {"VELTRANE_SHA", "abc1234"},
                                 {"VELTRANE_TOOL", "codex_cli"}}));
  // The command substitution in the prompt was never run.
  EXPECT_FALSE(fs::exists(repo / "pwned"));

  // The script and the prompt file sit in the private launch folder, readable by us alone, and the
  // prompt is never part of the script.
  ASSERT_EQ(terminal.scripts().size(), 1u);
  const fs::path script = terminal.scripts().front();
  EXPECT_EQ(script.parent_path(), dir / "tmp" / "veltrane-launch");
  EXPECT_THAT(script.filename().string(), StartsWith("codex_cli-"));
  EXPECT_THAT(test::read_text(script), ::testing::Not(HasSubstr("touch pwned")));
  struct stat info {};
  ASSERT_EQ(::stat(script.c_str(), &info), 0);
  // The script is readable and writable by the owner only, and the launch folder at 0700 admits
  // only the owner.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "tmp" / "veltrane-launch").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(TaskLaunch, TwoQuickLaunchesKeepTheirOwnPrompts) {
  write_recorder(dir / "bin" / "claude", records);
  // Both launches finish before either script runs, so each needs its own script and prompt file.
  // The two script paths differ.
  terminal.run_at_once = false;  // both scripts are written before either runs
  ScriptedLookup lookup{{found()}};
  const std::string link = "veltrane://open?tool=claude_code&repo=https%3A%2F%2Fgit.example.test%2Fteam%2Fapp.git";
  EXPECT_EQ(launch(link, "first task", false, lookup.fn()), LaunchOutcome(Launched{}));
  EXPECT_EQ(launch(link, "second task", false, lookup.fn()), LaunchOutcome(Launched{}));
  const auto scripts = terminal.scripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0], scripts[1]);
  terminal.run_pending();
  const auto seen = read_records(records);
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> prompts;
  for (const json& record : seen) prompts.push_back(record["argv"][1]);
  // Sorted because the order in which the runs finish is not fixed. Each record's prompt variable
  // must match its own argument.
  std::sort(prompts.begin(), prompts.end());
  EXPECT_THAT(prompts, ElementsAre("first task", "second task"));
  for (const json& record : seen) EXPECT_EQ(record["env"]["VELTRANE_PROMPT_TEXT"], record["argv"][1]);
}

TEST_F(TaskLaunch, AgentLaunchFailures) {
  write_recorder(dir / "bin" / "codex", records);
  ScriptedLookup lookup{{found()}};

  // An error from the terminal is reported as "could not open a terminal: " followed by the
  // system's message.
  terminal.failure = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(launch(kCodexLink, "go", false, lookup.fn()),
            LaunchOutcome(LaunchFailed{"could not open a terminal: No such file or directory", std::nullopt}));
  terminal.failure.reset();

  // A launch folder that others could enter is not used.
  fs::permissions(dir / "tmp" / "veltrane-launch", fs::perms::others_exec, fs::perm_options::add);
  // The folder already exists because the failed launch above had prepared it before the terminal
  // was asked.
  EXPECT_EQ(launch(kCodexLink, "go", false, lookup.fn()),
            LaunchOutcome(LaunchFailed{"could not prepare launcher: Permission denied", std::nullopt}));

  // A failing temporary folder callback is reported as "could not prepare launcher: " followed by
  // its error.
  auto no_temp = services(lookup.fn());
  no_temp.temp_folder = []() -> std::expected<fs::path, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  };
  EXPECT_EQ(launch_task_in_tool(kCodexLink, "go", false, common::CloneSettings{{dir / "roots"}, true}, programs, no_temp),
            LaunchOutcome(LaunchFailed{"could not prepare launcher: Not a directory", std::nullopt}));
  // No recorder ran in any of the three failures.
  EXPECT_TRUE(read_records(records).empty());
}

// ---- cloning, with real git ----

// A bare repository with one commit, reached as https://git.example.test/team/app.git through a
// global git configuration of the test's own.
class TaskLaunchClone : public TaskLaunch {
 protected:
  // Saves the two git variables so TearDown can restore them, since the environment is shared by
  // the whole process. Builds a work repository with one empty commit and a bare copy under
  // remotes. The written configuration rewrites the test remote's prefix to that folder.
  // GIT_CONFIG_NOSYSTEM keeps the system configuration out.
  void SetUp() override {
    saved_global_ = getenv_copy("GIT_CONFIG_GLOBAL");
    saved_nosystem_ = getenv_copy("GIT_CONFIG_NOSYSTEM");
    const fs::path remotes = dir / "remotes";
    git({"init", "-q", (dir / "work").string()});
    git({"-C", (dir / "work").string(), "-c", "user.name=t", "-c", "user.email=t@example.test", "commit", "-q",
         "--allow-empty", "-m", "first"});
    git({"clone", "-q", "--bare", (dir / "work").string(), (remotes / "team" / "app.git").string()});
    test::write_text(dir / "gitconfig", "[url \"" + remotes.string() + "/\"]\n\tinsteadOf = https://git.example.test/\n");
    ::setenv("GIT_CONFIG_GLOBAL", (dir / "gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  void TearDown() override {
    restore("GIT_CONFIG_GLOBAL", saved_global_);
    restore("GIT_CONFIG_NOSYSTEM", saved_nosystem_);
  }

  // Copies the value, since a later setenv may overwrite the storage getenv returned.
  static std::optional<std::string> getenv_copy(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  // A variable that was unset before the test is unset again, rather than set to an empty value.
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Stdin is null, so git cannot wait for input.
  static void git(std::vector<std::string> args) {
    base::SpawnOptions options;
    options.program = "git";
    options.args = std::move(args);
    options.stdin_mode = base::StdioMode::null;
    auto result = base::run_process(options);
    ASSERT_TRUE(result && result->status.success()) << (result ? result->err : result.error().text());
  }

  fs::path target = dir / "roots" / "team" / "app";
  std::optional<std::string> saved_global_;
  std::optional<std::string> saved_nosystem_;
};

// The first lookup requires a clone and the second finds it, so calls == 2 shows the lookup runs
// again after cloning. rev-parse checks that the clone has a commit.
TEST_F(TaskLaunchClone, ApprovedCloneIsMadeThenOpened) {
  write_recorder(dir / "bin" / "zed", records);
  ScriptedLookup lookup{{common::RepoCloneRequired{"https://git.example.test/team/app.git", target, {}, {}},
                         common::RepoFound{target, "https://git.example.test/team/app.git", {}, {}}}};
  EXPECT_EQ(launch(kZedLink, std::nullopt, true, lookup.fn()), LaunchOutcome(Launched{}));
  EXPECT_EQ(lookup.calls, 2);
  git({"-C", target.string(), "rev-parse", "--verify", "HEAD"});
  ASSERT_TRUE(test::eventually([&] { return !read_records(records).empty(); }));
  EXPECT_EQ(read_records(records).front()["argv"], json::array({target.string()}));
}

TEST_F(TaskLaunchClone, ThroughTheRepositoryLookup) {
  write_recorder(dir / "bin" / "zed", records);
  fs::create_directories(dir / "roots");
  const common::CloneSettings off{{dir / "roots"}, false};
  const common::CloneSettings on{{dir / "roots"}, true};
  // The lookup's git sees the remote as the clone stores it: without the test's rewrite to a local
  // folder, which `git remote get-url` would apply.
  std::vector<std::string> plain_git = base::current_environment();
  std::erase_if(plain_git, [](const std::string& entry) { return entry.starts_with("GIT_CONFIG_GLOBAL="); });
  auto with_lookup = services([plain_git](const common::OpenLink& link, const common::CloneSettings& settings) {
    return find_git_repositories(link, settings, common::GitRunner("git", plain_git));
  });

  // Cloning is turned off in the settings, so the launch is refused even with this launch's
  // approval.
  EXPECT_EQ(launch_task_in_tool(kZedLink, std::nullopt, true, off, programs, with_lookup),
            LaunchOutcome(LaunchFailed{"The repository is not in the folders that hold your repositories here: clone "
                                       "it there, or turn on Clone missing repositories on this computer's row in "
                                       "Veltrane.",
                                       std::nullopt}));
  // Allowed but not yet approved: the launch asks for approval and nothing is cloned.
  EXPECT_EQ(launch_task_in_tool(kZedLink, std::nullopt, false, on, programs, with_lookup),
            LaunchOutcome(CloneRequired{"https://git.example.test/team/app.git", target.string()}));
  EXPECT_FALSE(fs::exists(target));

  EXPECT_EQ(launch_task_in_tool(kZedLink, std::nullopt, true, on, programs, with_lookup), LaunchOutcome(Launched{}));
  ASSERT_TRUE(test::eventually([&] { return !read_records(records).empty(); }));
  EXPECT_EQ(read_records(records).front()["cwd"], target.string());

  // Found from then on, cloning on demand or not.
  EXPECT_EQ(launch_task_in_tool(kZedLink, std::nullopt, false, off, programs, with_lookup), LaunchOutcome(Launched{}));
  const std::string missing_branch = std::string(kZedLink) + "&branch=nope";
  EXPECT_EQ(launch_task_in_tool(missing_branch, std::nullopt, false, off, programs, with_lookup),
            LaunchOutcome(LaunchFailed{"Could not find the repository: branch nope was not found in " + target.string(),
                                       std::nullopt}));
}

// Cloning a remote that does not exist fails with git's own message, trimmed. The lookup is not
// asked again.
TEST_F(TaskLaunchClone, FailuresAroundTheClone) {
  // git's own message, trimmed; nothing is looked up again.
  ScriptedLookup missing{{common::RepoCloneRequired{"https://git.example.test/team/none.git", target, {}, {}}}};
  auto outcome = launch(kZedLink, std::nullopt, true, missing.fn());
  ASSERT_TRUE(std::holds_alternative<LaunchFailed>(outcome));
  const std::string message = std::get<LaunchFailed>(outcome).message;
  EXPECT_THAT(message, StartsWith("git clone failed: Cloning into '" + target.string() + "'...\nfatal: "));
  EXPECT_THAT(message, HasSubstr("none.git' does not appear to be a git repository"));
  EXPECT_EQ(message, std::string(base::trim_white_space(message)));
  EXPECT_EQ(missing.calls, 1);

  // The clone is there, but the lookup cannot see it.
  ScriptedLookup blind{{common::RepoCloneRequired{"https://git.example.test/team/app.git", target, {}, {}},
                        std::unexpected(RepoError{RepoError::Kind::GitFailed, "git -C <repo> remote get-url origin", "boom"})}};
  // The clone succeeds but the second lookup fails, so the message is prefixed "Could not open the
  // cloned repository: ".
  EXPECT_EQ(launch(kZedLink, std::nullopt, true, blind.fn()),
            LaunchOutcome(LaunchFailed{
                "Could not open the cloned repository: git command failed: git -C <repo> remote get-url origin: boom",
                std::nullopt}));
  EXPECT_TRUE(fs::exists(target / ".git"));  // left in place

  test::write_text(dir / "file", "x");
  // The parent path is a file, so the target folder cannot be created, and the message names that
  // parent.
  auto uncreatable = clone_repository("https://git.example.test/team/app.git", dir / "file" / "app", finder);
  ASSERT_FALSE(uncreatable);
  EXPECT_EQ(uncreatable.error(), "could not create " + (dir / "file").string() + ": Not a directory");

  // The only PATH entry is an empty folder and the locator has no answer, so git cannot be
  // started.
  test::FakeEnvironment no_git{{"PATH", (dir / "empty").string()}};
  ProgramFinder without_git(no_git, locator, clock, common::PathStyle::Posix);
  auto no_start = clone_repository("https://git.example.test/team/app.git", dir / "other", without_git);
  ASSERT_FALSE(no_start);
  EXPECT_EQ(no_start.error(), "could not run git clone: No such file or directory");
}

// The remote begins with "--", but it comes after git's "--", so git reads it as a repository and
// not as an option. GIT_TERMINAL_PROMPT=0 stops git from asking for credentials, and git runs as
// the leader of its own session.
TEST_F(TaskLaunchClone, RemoteIsNeverAnOptionAndGitHasNoTerminal) {
  // A git of our own on the child PATH shows exactly what git is given.
  write_recorder(dir / "fakegit" / "git", records);
  test::FakeEnvironment fake_path{{"PATH", (dir / "fakegit").string()}};
  ProgramFinder with_fake_git(fake_path, locator, clock, common::PathStyle::Posix);
  const std::string remote = "--upload-pack=touch " + (dir / "pwned").string();
  ASSERT_TRUE(clone_repository(remote, target, with_fake_git));
  const auto seen = read_records(records);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["argv"], json::array({"clone", "--", remote, target.string()}));
  EXPECT_EQ(seen[0]["terminal_prompt"], "0");
  EXPECT_EQ(seen[0]["own_session"], true);

  // And the real git, given that remote, clones nothing and runs nothing.
  auto cloned = clone_repository(remote, dir / "real", finder);
  ASSERT_FALSE(cloned);
  EXPECT_THAT(cloned.error(), StartsWith("git clone failed: "));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

}  // namespace
}  // namespace veltrane::host
