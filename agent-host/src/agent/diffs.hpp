// The git side of a task's changes: git run in the changes report's fixed way, commits resolved,
// diffs between commits or from a commit to a worktree's files (untracked files included, the
// worktree's own index never written), the size of a range, and a unified diff cut into a
// ChangeSet within fixed size limits. Synchronous; runs on the report's blocking task.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace veltrane::host {

// One file section of a diff.
struct ChangeEntry {
  std::string path;  // the new path of a rename, the old path of a deletion
  std::uint64_t added = 0;    // "+" lines after the first hunk header (the whole section, cut or not)
  std::uint64_t removed = 0;  // "-" lines likewise
  bool binary = false;        // "Binary files " before the first hunk header
  bool cut = false;           // too large: only its header lines are in the diff text

  bool operator==(const ChangeEntry&) const = default;
};

// What a source of the changes report found.
struct ChangeSet {
  std::string source;  // "worktree", "landed", "branch" or "commits"
  std::string branch;
  std::string base;
  std::string base_sha;
  std::string head_sha;  // empty when the end is a worktree's files
  std::string diff;
  std::vector<ChangeEntry> files;
  std::uint64_t earlier = 0;

  bool operator==(const ChangeSet&) const = default;
};

// A section longer than this is cut to its header lines.
inline constexpr std::size_t kMaxDiffSectionBytes = 0x80000;
// Whole sections are appended only while the diff text stays within this.
inline constexpr std::size_t kMaxDiffBytes = 0x400000;

// git -C folder -c core.quotepath=off -c diff.noprefix=false -c diff.mnemonicPrefix=false
// args..., with LC_ALL=C and GIT_INDEX_FILE=index when given, no time limit. Its standard output
// untrimmed (lossy UTF-8), or "git is not available: {}" / "git {} failed: {}" (the caller's
// arguments, then git's trimmed standard error).
std::expected<std::string, std::string> run_changes_git(const std::filesystem::path& folder,
                                                        const std::vector<std::string>& args,
                                                        const std::filesystem::path& index = {});

// The full hash of the commit `revision` names, or nothing.
std::optional<std::string> resolve_commit(const std::filesystem::path& folder,
                                          std::string_view revision);

// The unified diff from `base` to `head` (renames found, a/ and b/ prefixes, no colour, no
// external or text-conversion drivers).
std::expected<std::string, std::string> diff_commits(const std::filesystem::path& folder,
                                                     std::string_view base, std::string_view head);

// The unified diff from `base` to the worktree's files, untracked files (not ignored ones) shown
// as new. Works on a copy of the worktree's index in a private scratch folder that is removed
// before returning. Errors of git, or "cannot copy the index: {}".
std::expected<std::string, std::string> diff_working_tree(const std::filesystem::path& worktree,
                                                          std::string_view base);

// Inserted plus deleted lines between two commits; 0 when git fails.
std::uint64_t range_size(const std::filesystem::path& folder, std::string_view base,
                         std::string_view head);
// The same count read from `git diff --shortstat` output.
std::uint64_t parse_shortstat_size(std::string_view shortstat);

// Cuts a unified diff into its file sections, counts each, and keeps the diff text within the
// limits above (`earlier` is 0). Accepts any text. Never fails.
ChangeSet build_change_set(std::string_view source, std::string_view branch, std::string_view base,
                           std::string_view base_sha, std::string_view head_sha,
                           std::string_view diff);

base::Json change_entry_json(const ChangeEntry& entry);
base::Json change_set_json(const ChangeSet& set);

}  // namespace veltrane::host
