// The changes report: what a card task changed, for the workspace's change requests. The task's
// repositories are found from its folders and from the request's places; its changes are looked
// for, per key and repository, in a live task worktree, the land script's landing history, a
// branch named for the task, and finally the main checkout's recent commits. The first match is
// the report. Synchronous and blocking (a blocking task of the agent host); never fails: every
// problem becomes a status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent-host/src/agent/diffs.hpp"
#include "base/json.hpp"

namespace veltrane::host {

// At most this many of a request's places are looked at.
inline constexpr std::size_t kMaxChangePlaces = 12;

// The main checkout of a repository: its path as git lists it, its branch (empty when detached)
// and the commit its branch (or HEAD) names (empty when there is none yet).
struct MainCheckout {
  std::filesystem::path path;
  std::string branch;
  std::string head;
};

// One landing of the history: the main checkout's commit before it and the landed commit.
struct CommitRange {
  std::string base;
  std::string head;

  bool operator==(const CommitRange&) const = default;
};

// A source's answer: found, an error text, or nothing found (monostate).
using ChangeSearch = std::variant<std::monostate, ChangeSet, std::string>;

// The keys a branch name yields: the name itself, then each "<letters+digits>-<digits>" pair of
// neighbouring pieces (split at "-", "/", "_", "."), upper-cased ("fix/abc-12-login" gives
// "fix/abc-12-login" and "ABC-12").
std::vector<std::string> derive_task_keys(std::string_view branch);

// Whether `name` mentions `key` as a whole word: ASCII letters compared without case, "/" read as
// "-", and no ASCII letter or digit right before or after the occurrence.
bool name_mentions_key(std::string_view name, std::string_view key);

// The main checkout of the repository that `folder` belongs to, or nothing.
std::optional<MainCheckout> main_checkout(const std::filesystem::path& folder);

// The landings recorded for a key: the newest history file whose name mentions the key, read in
// order, with consecutive landings joined. Empty when there is none or a commit is unknown.
std::vector<CommitRange> read_landing_history(const std::filesystem::path& main_path,
                                              std::string_view key);

// The worktree, landed and branch sources for one repository and key.
ChangeSearch find_task_changes(const std::filesystem::path& repository, std::string_view key);
// The commits source: the largest first-parent commit whose subject mentions the key.
ChangeSearch find_task_commits(const std::filesystem::path& repository, std::string_view key);

// The report. `folders`: the task's own folders (taken as given). `places`: further folders from
// the request, of which the first 12 are looked at, and only those that lie (or, for a removed
// worktree, whose nearest existing ancestor lies) inside one of `allowed` or inside the
// ".worktrees" folder beside a repository that does. `keys`: the texts naming the task.
base::Json build_changes_report(const std::vector<std::filesystem::path>& folders,
                                const std::vector<std::string>& keys,
                                const std::vector<std::filesystem::path>& places,
                                const std::vector<std::filesystem::path>& allowed);

// Whether a place may be looked at, by the rule above.
bool place_is_allowed(const std::filesystem::path& place,
                      const std::vector<std::filesystem::path>& allowed);

}  // namespace veltrane::host
