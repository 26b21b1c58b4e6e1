// Git worktrees of card tasks: the one git runner of the worktree code, the facts about a
// repository it needs (shared git folder, worktrees, branch names), the task worktree beside the
// main checkout, the land script in the shared git folder, and the sweep of landed or stale
// worktrees.
//
// The shared git folder holds a `veltrane` folder: `land.sh` (written here), `land.lock` (the
// script's lock while it lands), `landed/<leaf>` (the landed commit of a branch) and
// `history/<leaf>` (one "base head" line per landing), where the leaf is the branch name with
// every "/" made "-". Task worktrees live in "<checkout>.worktrees" beside the main checkout.
//
// Everything here is synchronous and blocks while git runs: the agent host calls it on blocking
// tasks. Git runs with "-C" and the folder first and LC_ALL=C, without a time limit. What reaches
// git's arguments is a checked branch name, an absolute path or a hash, never an option.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embedded_file.hpp"
#include "base/json.hpp"

namespace veltrane::host {

using base::EmbeddedFile;

// The embedded land script (generated at build time).
std::span<const EmbeddedFile> embedded_land_script();

// The land script's exact text.
std::string_view land_script_text();

// How git ended: its outputs and exit code, or the text of why it could not be started.
struct GitOutcome {
  int code = 0;
  std::string out;
  std::string err;
};

// Runs git with "-C", `folder`, `prefix`, then `args`; LC_ALL=C (and GIT_INDEX_FILE when `index`
// is not empty) added to our environment; standard input empty; both outputs collected; no time
// limit. The error is "git is not available: {}" with the system's text.
std::expected<GitOutcome, std::string> run_git_process(const std::filesystem::path& folder,
                                                       std::span<const std::string> prefix,
                                                       std::span<const std::string> args,
                                                       const std::filesystem::path& index = {});

// Calls `f` with each line of git's output: "\n" ends a line, one "\r" before it is dropped, and
// a last line without "\n" counts when it is not empty.
template <typename F>
void for_each_output_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// "git {} failed: {}": the arguments joined by blanks, then git's standard error (lossy UTF-8,
// trimmed).
std::string git_failure_text(std::span<const std::string> args, std::string_view err);

// git in `folder` with `args`: its standard output (lossy UTF-8, trailing white space cut), or
// "git is not available: {}" / "git {} failed: {}".
std::expected<std::string, std::string> run_git(const std::filesystem::path& folder,
                                                const std::vector<std::string>& args);

// The repository's shared git folder, absolute and fully resolved; errors from git, or
// "git directory not found: {}".
std::expected<std::filesystem::path, std::string> git_common_dir(const std::filesystem::path& folder);

// One worktree as git lists it: its path exactly as printed, and its local branch (empty when
// detached, bare or on another kind of ref).
struct WorktreeEntry {
  std::filesystem::path path;
  std::string branch;

  bool operator==(const WorktreeEntry&) const = default;
};

// The entries of `git worktree list --porcelain` output, in its order (main checkout first).
// Lines end at "\n" with one "\r" before it dropped; unknown lines are skipped.
std::vector<WorktreeEntry> parse_worktree_list(std::string_view porcelain);

// The worktrees of the repository that `folder` belongs to; may be empty.
std::expected<std::vector<WorktreeEntry>, std::string> list_worktrees(
    const std::filesystem::path& folder);

// True when `text` may be a branch name of ours: 1 to 120 bytes of ASCII letters, digits, "-",
// ".", "/" and "_", not beginning with "-", "." or "/", not ending with "." or "/", without ".."
// or "//", not ending with ".lock".
bool is_usable_branch_name(std::string_view text);

// The file name under which the land script records a branch: every "/" made "-".
std::string branch_leaf(std::string_view branch);

// <common>/veltrane/landed/<leaf of branch>.
std::filesystem::path landed_record_path(const std::filesystem::path& common_dir,
                                         std::string_view branch);

// "<parent>/<name>.worktrees" for the main checkout at `checkout` ("repo" when it has no name);
// "the checkout has no parent folder" at a root.
std::expected<std::filesystem::path, std::string> worktrees_folder(
    const std::filesystem::path& checkout);

// True when `inner` is `outer` or lies below it, comparing the components of their lexically
// normal forms (a trailing separator counts for nothing; "/a/t1" is not inside "/a/t10").
bool is_inside_folder(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A task's (or a lane's) worktree.
struct WorktreeRecord {
  std::filesystem::path path;
  std::string branch;
  std::string base;  // the main checkout's branch: the branch the task lands on
  std::filesystem::path main;
  bool created = false;

  bool operator==(const WorktreeRecord&) const = default;
};

// {"path", "branch", "base", "main", "created"} in that order.
base::Json worktree_record_json(const WorktreeRecord& record);

// The branch a task works on, from the local branches of the main checkout (most recently
// committed first): `branch` itself when it exists, else the newest branch that belongs to
// `key` (equal to it, or the key and "-" and more), else `branch` as a new one.
struct TaskBranchChoice {
  std::string branch;
  bool existing = false;
};
std::expected<TaskBranchChoice, std::string> choose_task_branch(
    const std::filesystem::path& main_checkout, std::string_view key, std::string_view branch);

// Makes, or finds again, the worktree of the task `key` (may be empty) on `branch` beside the
// repository's main checkout, and puts the land script in place. A name belongs to a key when it
// equals the key or begins with the key and "-".
std::expected<WorktreeRecord, std::string> create_task_worktree(const std::filesystem::path& repository,
                                                                std::string_view key,
                                                                std::string_view branch);

// Puts the land script into <common>/veltrane/land.sh of the main checkout's repository, writing
// only when the file's bytes differ (beside it, then renamed over it, so a running `sh` never
// reads half a file). The script's path, or an error text.
std::expected<std::filesystem::path, std::string> write_land_script(
    const std::filesystem::path& main_checkout);

// True when the repository's `veltrane/landed` folder holds at least one entry. Never fails.
bool has_landed_records(const std::filesystem::path& folder);

// The fully resolved forms of `folders`, leaving out those that cannot be resolved.
std::vector<std::filesystem::path> collect_worktree_paths(
    const std::vector<std::filesystem::path>& folders);

// How long an unlanded worktree's .git file may stay untouched before it is stale.
inline constexpr std::chrono::seconds kStaleWorktreeAge{86'400};

// Removes the linked worktrees whose branch landed (or that went stale in the worktrees folder),
// whose branch is merged into the main checkout's branch and in which no kept folder lies;
// deletes their branches unless `keep_branches`, and their landed records. The removed folders,
// as git lists them, in the order of removal. Never fails.
std::vector<std::filesystem::path> remove_landed_worktrees(
    const std::filesystem::path& folder, const std::vector<std::filesystem::path>& keep_for_stale,
    const std::vector<std::filesystem::path>& keep_for_landed, bool keep_branches);

}  // namespace veltrane::host
