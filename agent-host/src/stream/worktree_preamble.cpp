/*
 * Builds the text that tells a task's agent about its git worktree, and picks how a user message
 * that reaches a busy agent is handled. Both functions only read fields of the JSON record they
 * are given and share no state, so they can be called in any order.
 */
#include "agent-host/src/stream/worktree_preamble.hpp"

#include <fmt/format.h>

namespace veltrane::host {

std::string build_worktree_preamble(const base::Json& worktree, std::string_view error) {
  const std::string_view path = base::text_at(worktree, "path");
  // A non-empty `path` alone selects the full instructions; a missing `branch`, `base` or `main`
  // is filled in as empty text rather than falling back to the warning.
  if (!path.empty()) {
    const std::string_view branch = base::text_at(worktree, "branch");
    const std::string_view base_branch = base::text_at(worktree, "base");
    const std::string_view main = base::text_at(worktree, "main");
    // The placeholders are numbered because `{2}` (the base branch) and `{3}` (the main checkout)
    // each appear several times in the text.
    return fmt::format(
        "\n\n"
        "TASK WORKTREE (Veltrane opened this task in its own git worktree. This overrides any "
        "workflow step about creating, merging or removing a worktree):\n"
        "- You are in {0}, on branch {1}, made from {2}. Do ALL the work here: edits, builds, "
        "tests and commits. Never edit files in {3}: people work there, and every task lands "
        "there.\n"
        "- Other tasks run in their own worktrees at the same time. When the project needs "
        "services to test against (a database, an API, a dev server), run your own for this "
        "worktree as the project instructs, never the ones another checkout runs.\n"
        "- When the work is verified, commit only the files the task touched, then land it from "
        "here:\n"
        "    sh \"$(git rev-parse --git-common-dir)/veltrane/land.sh\"\n"
        "  Exit 0: landed on {2}. 2: {2} moved; rebase here (git rebase {2}), resolve any "
        "conflicts (you know this change), re-run the checks it needs, commit and land again. 3: "
        "commit first. 4: someone's uncommitted work in {3} conflicts with this change or is in "
        "its way; nothing was touched: ask a person with cards_ask_question naming the files, and "
        "land again once they answer. 5: read the message.\n"
        "- When the task goes through a pull request instead (a linked repository whose contract "
        "says so), push this branch and open the pull request; do not land it.\n"
        "- Never remove this worktree or delete its branch: Veltrane removes it once the task has "
        "landed.",
        path, branch, base_branch, main);
  }
  // The error warning is used only when no worktree path was given; with neither, the empty text
  // is answered. Both non-empty texts begin with a blank line.
  if (!error.empty()) {
    return fmt::format(
        "\n\nTASK WORKTREE: Veltrane could not open this task in its own git worktree ({}), so "
        "this session runs in the shared checkout. Before changing any file, create a worktree "
        "for the task yourself and work only there.",
        error);
  }
  return {};
}

std::string_view choose_busy_handling(const base::Json& message) {
  // Kickoff and automation messages always queue as follow-ups, whatever `when_busy` or `steer`
  // say.
  if (base::truthy(base::find_key(message, "kickoff"))) return "follow_up";
  if (base::truthy(base::find_key(message, "automation"))) return "follow_up";
  const std::string_view when_busy = base::text_at(message, "when_busy");
  // Returning the matching literal rather than `when_busy` keeps the returned view pointing at
  // static text, not at storage owned by the message record. An unknown value falls through to the
  // checks below.
  for (const std::string_view known : {"refuse", "steer", "write", "follow_up"}) {
    if (when_busy == known) return known;
  }
  const base::Json* refs = base::find_key(message, "context_refs");
  // For example {"steer": true, "context_refs": ["a"]} gives "follow_up"; the same message with an
  // empty or non-array `context_refs` gives "steer".
  const bool has_refs = refs && refs->is_array() && !refs->empty();
  if (!has_refs && base::truthy(base::find_key(message, "steer"))) return "steer";
  return "follow_up";
}

}  // namespace veltrane::host
