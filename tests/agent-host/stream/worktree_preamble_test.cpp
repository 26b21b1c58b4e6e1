/*
 * Pins the prompt text that build_worktree_preamble makes from a worktree record, and the choice
 * choose_busy_handling makes for a message that arrives while a session is busy. A record with a
 * non-empty path gives the full instructions, with path, branch, base and main spliced in. An
 * empty path gives a one-paragraph warning that quotes the second argument, and no path gives
 * nothing. The busy cases form one table, checked row by row.
 */
#include "agent-host/src/stream/worktree_preamble.hpp"

#include <gtest/gtest.h>

#include <string>
#include "tests/support/json_parse.hpp"

using namespace veltrane::host;
using veltrane::base::Json;

namespace {

using veltrane::test::parse;

// The text is compared whole, so this proves the second argument never appears when a path is
// present.
TEST(WorktreePreamble, WholeTextForAWorktree) {
  const Json record = parse(
      R"({"path":"/w/t/card-7","branch":"task/card-7","base":"main","main":"/w/repo"})");
  // The result starts with two newlines, and the exact comparison holds it to them.
  const std::string expected =
      "\n"
      "\n"
      "TASK WORKTREE (Veltrane opened this task in its own git worktree. This overrides any "
      "workflow step about creating, merging or removing a worktree):\n"
      "- You are in /w/t/card-7, on branch task/card-7, made from main. Do ALL the work here: "
      "edits, builds, tests and commits. Never edit files in /w/repo: people work there, and "
      "every task lands there.\n"
      "- Other tasks run in their own worktrees at the same time. When the project needs services "
      "to test against (a database, an API, a dev server), run your own for this worktree as the "
      "project instructs, never the ones another checkout runs.\n"
      "- When the work is verified, commit only the files the task touched, then land it from "
      "here:\n"
      "    sh \"$(git rev-parse --git-common-dir)/veltrane/land.sh\"\n"
      "  Exit 0: landed on main. 2: main moved; rebase here (git rebase main), resolve any "
      "conflicts (you know this change), re-run the checks it needs, commit and land again. 3: "
      "commit first. 4: someone's uncommitted work in /w/repo conflicts with this change or is in "
      "its way; nothing was touched: ask a person with cards_ask_question naming the files, and "
      "land again once they answer. 5: read the message.\n"
      "- When the task goes through a pull request instead (a linked repository whose contract "
      "says so), push this branch and open the pull request; do not land it.\n"
      "- Never remove this worktree or delete its branch: Veltrane removes it once the task has "
      "landed.";
  EXPECT_EQ(build_worktree_preamble(record, "ignored when there is a path"), expected);
}

// A base that is not a string is written as empty text. Every spot that names the base keeps its
// sentence, including "landed on", "moved" and the rebase command, and shows a gap there.
TEST(WorktreePreamble, MissingBaseLeavesTheLinesInShape) {
  const std::string text =
      build_worktree_preamble(parse(R"({"path":"/w/t","branch":"b","main":"/m","base":7})"), "");
  EXPECT_NE(text.find("- You are in /w/t, on branch b, made from . Do ALL the work here"),
            std::string::npos);
  EXPECT_NE(text.find("  Exit 0: landed on . 2:  moved; rebase here (git rebase ), resolve"),
            std::string::npos);
}

// An empty path string gives the warning, with the second argument in parentheses. A missing path
// key or a null record gives the empty string, so appending the result then adds nothing.
TEST(WorktreePreamble, WarningAndNothing) {
  EXPECT_EQ(build_worktree_preamble(parse(R"({"path":""})"), "fatal: not a git repository"),
            "\n\nTASK WORKTREE: Veltrane could not open this task in its own git worktree (fatal: "
            "not a git repository), so this session runs in the shared checkout. Before changing "
            "any file, create a worktree for the task yourself and work only there.");
  EXPECT_EQ(build_worktree_preamble(parse("{}"), ""), "");
  EXPECT_EQ(build_worktree_preamble(Json(), ""), "");
}

// The rows form a ladder. A kickoff of true or an automation value forces follow_up before
// when_busy is read, and kickoff 0 does not count. Otherwise an exact lower-case when_busy of
// refuse, write, steer or follow_up wins. Any other spelling falls through to the steer flag,
// which gives steer only when it is true and context_refs is not a non-empty list. Everything
// else, null included, is follow_up.
TEST(BusyHandling, FirstRuleThatApplies) {
  struct Case {
    const char* message;
    const char* handling;
  };
  for (const Case& c : {
           Case{R"({"kickoff":true,"when_busy":"refuse"})", "follow_up"},
           Case{R"({"automation":"a1","when_busy":"steer"})", "follow_up"},
           Case{R"({"kickoff":0,"when_busy":"refuse"})", "refuse"},
           Case{R"({"when_busy":"write"})", "write"},
           Case{R"({"when_busy":"steer"})", "steer"},
           Case{R"({"when_busy":"follow_up","steer":true})", "follow_up"},
           Case{R"({"when_busy":"Steer"})", "follow_up"},
           Case{R"({"when_busy":"REFUSE","steer":true})", "steer"},
           Case{R"({"steer":true,"context_refs":[{"kind":"card"}]})", "follow_up"},
           Case{R"({"steer":true,"context_refs":[]})", "steer"},
           Case{R"({"steer":true,"context_refs":{"a":1}})", "steer"},
           Case{R"({"steer":""})", "follow_up"},
           Case{"{}", "follow_up"},
           Case{"null", "follow_up"},
       }) {
    // Streaming the message into the failure output makes a failing row name itself.
    EXPECT_EQ(choose_busy_handling(parse(c.message)), c.handling) << c.message;
  }
}

}  // namespace
