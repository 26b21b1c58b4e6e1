/*
 * Tests build_launch_plan, which turns an open link, a repository lookup, the configured programs
 * and an optional prompt into a LaunchPlan or a LaunchError. A plan holds the program, its
 * arguments, the working folder, the environment and the tool. Agent tools get "--" and then the
 * trimmed prompt, while editor tools get only the repository folder. The refusal table also pins
 * which check fails first.
 */
#include "common/launch_plans.hpp"

#include <gtest/gtest.h>

namespace veltrane::common {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// One program per tool, used in the order of this list; the spaces around the first entry must be
// trimmed away.
const LaunchPrograms kPrograms{{" codex ", "claude", "cursor", "/opt/code/bin/code", "zed"}};
// A lookup that found the local checkout; its path becomes both the working folder and
// VELTRANE_REPO_PATH.
const RepoLookup kFound = RepoFound{"/src/acme/app", "git@github.com:acme/app.git", "main", {}};

// The remote stays fixed, and branch, sha and prompt id default to empty, so only the given ones
// should reach the environment.
OpenLink link_for(LaunchTool tool, std::optional<std::string> branch = {},
                  std::optional<std::string> sha = {}, std::optional<std::string> prompt_id = {}) {
  return {"https://github.com/acme/app", std::move(branch), std::move(sha), std::move(prompt_id),
          tool};
}

TEST(BuildLaunchPlan, AgentsStartWithThePromptAndEditorsWithTheFolder) {
  // The prompt is trimmed at both ends but keeps its inner newline, and the same trimmed text goes
  // into the arguments and VELTRANE_PROMPT_TEXT. Tool, remote and path are always set, while
  // branch and prompt id appear only because they were given.
  auto agent = build_launch_plan(link_for(LaunchTool::claude_code, "feat/x", {}, "p-1"), kFound,
                                 kPrograms, "  fix the login\nthen the tests \n");
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  EXPECT_EQ(*agent, (LaunchPlan{"claude",
                                {"--", "fix the login\nthen the tests"},
                                "/src/acme/app",
                                Env{{"VELTRANE_TOOL", "claude_code"},
                                    {"VELTRANE_REPO_REMOTE", "https://github.com/acme/app"},
                                    {"VELTRANE_REPO_PATH", "/src/acme/app"},
                                    {"VELTRANE_BRANCH", "feat/x"},
                                    {"VELTRANE_PROMPT_ID", "p-1"},
                                    {"VELTRANE_PROMPT_TEXT", "fix the login\nthen the tests"}},
                                LaunchTool::claude_code}));

  auto codex = build_launch_plan(link_for(LaunchTool::codex_cli), kFound, kPrograms, "go");
  ASSERT_TRUE(codex.has_value());
  EXPECT_EQ(codex->program, "codex");

  // An editor plan gets VELTRANE_SHA from the link but no prompt variable, even though a prompt is
  // passed.
  auto editor = build_launch_plan(link_for(LaunchTool::vscode, {}, "abcdef0"), kFound, kPrograms,
                                  "a prompt that editors ignore");
  ASSERT_TRUE(editor.has_value()) << editor.error().message();
  EXPECT_EQ(*editor, (LaunchPlan{"/opt/code/bin/code",
                                 {"/src/acme/app"},
                                 "/src/acme/app",
                                 Env{{"VELTRANE_TOOL", "vscode"},
                                     {"VELTRANE_REPO_REMOTE", "https://github.com/acme/app"},
                                     {"VELTRANE_REPO_PATH", "/src/acme/app"},
                                     {"VELTRANE_SHA", "abcdef0"}},
                                 LaunchTool::vscode}));
}

// Whatever the prompt looks like, an agent reads it as its prompt: "--" ends the options before
// it. An editor's one argument is the folder.
TEST(BuildLaunchPlan, APromptIsNeverReadAsAnOption) {
  struct Row {
    const char* name;
    LaunchTool tool;
    std::string prompt;
    std::vector<std::string> args;
  };
  // "--" comes before the prompt even when the prompt is itself "--" or looks like an option, so
  // the agent sees a positional argument. The editors drop option-like prompts and receive only
  // the folder.
  const std::vector<Row> rows = {
      {"claude, an option as the prompt", LaunchTool::claude_code, "--dangerously-skip-permissions",
       {"--", "--dangerously-skip-permissions"}},
      {"claude, a short option", LaunchTool::claude_code, " -p ", {"--", "-p"}},
      {"claude, a plain prompt", LaunchTool::claude_code, "fix it", {"--", "fix it"}},
      {"codex, an option as the prompt", LaunchTool::codex_cli, "--full-auto", {"--", "--full-auto"}},
      {"codex, a lone double dash", LaunchTool::codex_cli, "--", {"--", "--"}},
      {"codex, a plain prompt", LaunchTool::codex_cli, "go", {"--", "go"}},
      {"cursor", LaunchTool::cursor, "--new-window", {"/src/acme/app"}},
      {"vscode", LaunchTool::vscode, "--new-window", {"/src/acme/app"}},
      {"zed", LaunchTool::zed, "--new", {"/src/acme/app"}},
  };
  for (const Row& row : rows) {
    auto plan = build_launch_plan(link_for(row.tool), kFound, kPrograms, row.prompt);
    ASSERT_TRUE(plan.has_value()) << row.name << ": " << plan.error().message();
    EXPECT_EQ(plan->args, row.args) << row.name;
  }
}

TEST(BuildLaunchPlan, Refusals) {
  // A lookup saying the repository is absent locally and must be cloned into the named folder.
  const RepoLookup clone = RepoCloneRequired{"https://github.com/acme/app", "/src/acme/app", {}, {}};
  LaunchPrograms blank = kPrograms;
  // Every program becomes blank, which is empty after trimming.
  for (std::string& program : blank.programs) program = "  ";
  LaunchPrograms tabbed = kPrograms;
  tabbed.programs[1] = " clau\tde ";
  tabbed.programs[4] = "zed\xC2\x85x";  // U+0085, a C1 control

  struct Case {
    const char* name;
    LaunchTool tool;
    const RepoLookup& lookup;
    const LaunchPrograms& programs;
    std::optional<std::string> prompt;
    std::string error;
  };
  // The rows fix the order of checks. Clone-required wins even with blank programs and no prompt,
  // and a missing agent prompt is reported before the empty program. An editor with no prompt
  // fails only on its program. The NUL message is 28 characters of prefix plus the three trimmed
  // bytes, 31 in all.
  const Case cases[] = {
      {"clone first, agent", LaunchTool::claude_code, clone, blank, std::nullopt,
       "repository must be cloned first into /src/acme/app"},
      {"clone first, editor", LaunchTool::zed, clone, kPrograms, "x",
       "repository must be cloned first into /src/acme/app"},
      {"no prompt, before the empty program", LaunchTool::claude_code, kFound, blank, std::nullopt,
       "prompt text is required for claude_code"},
      {"blank prompt", LaunchTool::codex_cli, kFound, kPrograms, " \n\t\n ",
       "prompt text is required for codex_cli"},
      {"empty program", LaunchTool::claude_code, kFound, blank, "go", "launch program is invalid: "},
      {"program with a tab", LaunchTool::claude_code, kFound, tabbed, "go",
       "launch program is invalid: clau\tde"},
      {"program with a C1 control", LaunchTool::zed, kFound, tabbed, {},
       "launch program is invalid: zed\xC2\x85x"},
      {"prompt with NUL", LaunchTool::claude_code, kFound, kPrograms,
       std::string(" a\0b ", 5), std::string("launch argument is invalid: a\0b", 31)},
  };
  for (const Case& c : cases) {
    auto plan = build_launch_plan(link_for(c.tool), c.lookup, c.programs, c.prompt);
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error().message(), c.error) << c.name;
  }

  // A clone refusal carries kind CloneRequired and the lookup's RepoCloneRequired record, equal to
  // the one passed in.
  auto refused = build_launch_plan(link_for(LaunchTool::cursor), clone, kPrograms, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, LaunchError::Kind::CloneRequired);
  EXPECT_EQ(refused.error().clone, std::get<RepoCloneRequired>(clone));
}

// The program is returned trimmed, and an empty program or one with a control byte such as DEL
// gives an empty result.
TEST(CheckLaunchProgram, TrimsAndRefusesControls) {
  EXPECT_EQ(check_launch_program("  /usr/bin/zed "), "/usr/bin/zed");
  EXPECT_FALSE(check_launch_program("").has_value());
  EXPECT_FALSE(check_launch_program("a\x7f").has_value());
}

}  // namespace
}  // namespace veltrane::common
