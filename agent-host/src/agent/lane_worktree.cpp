/*
 * Manages a warm lane's git worktree through its life. create_lane_worktree makes or finds the
 * worktree detached at the main checkout's branch tip, and switch_lane_to_task_branch moves it
 * onto a task branch and cleans up the branch before. lane_ready_for_next_task decides whether it
 * may be reused, and remove_lane_worktree retires it. Each function asks list_worktrees afresh and
 * takes its first entry as the main checkout, so the lane folder and the repository path lead to
 * the same main branch. Paths are compared canonically where the folder should exist, and
 * lexically where it may already be gone.
 */
#include "agent-host/src/agent/lane_worktree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "base/files.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

namespace {

// Canonical form of `path`, or nullopt when it cannot be resolved (for instance because it no
// longer exists), so callers never match a vanished folder.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::canonical(path, error);
  if (error) return std::nullopt;
  return out;
}

// The first linked worktree (the main checkout skipped) whose resolved path is `target`.
const WorktreeEntry* find_worktree_at(std::span<const WorktreeEntry> worktrees,
                                      const std::optional<fs::path>& target) {
  // A null target never matches; the subspan needs at least one entry, hence the empty check.
  if (!target || worktrees.empty()) return nullptr;
  for (const WorktreeEntry& entry : worktrees.subspan(1)) {
    if (auto path = resolved(entry.path); path && *path == *target) return &entry;
  }
  return nullptr;
}

// Whether a worktree other than the lane's own (the main checkout included) is on `branch`.
bool branch_checked_out_elsewhere(std::span<const WorktreeEntry> worktrees, std::string_view branch,
                                  const fs::path& lane) {
  return std::any_of(worktrees.begin(), worktrees.end(), [&](const WorktreeEntry& entry) {
    if (entry.branch != branch) return false;
    // A worktree whose path no longer resolves counts as elsewhere, so a stale registration on the
    // branch also refuses the switch.
    auto path = resolved(entry.path);
    return !path || *path != lane;
  });
}

// Precondition: `status` holds a value; callers check it first. With --untracked-files=no the
// porcelain output lists only tracked changes, so whitespace alone means clean.
bool has_tracked_changes(const std::expected<std::string, std::string>& status) {
  return !base::trim_white_space(*status).empty();
}

// Best effort: the landed record of `branch` in the repository of `main_checkout`.
void delete_landed_record(const fs::path& main_checkout, std::string_view branch) {
  // Without a common git dir there is no record to delete, and the caller is not told.
  auto common = git_common_dir(main_checkout);
  if (!common) return;
  std::error_code error;
  fs::remove(landed_record_path(*common, branch), error);
}

std::string detached_head_text(const WorktreeEntry& main) {
  return fmt::format("{} is on a detached HEAD, so there is no branch to work from",
                     base::path_text(main.path));
}

}  // namespace

std::expected<WorktreeRecord, std::string> create_lane_worktree(const fs::path& repository,
                                                                std::string_view lane) {
  // The "/" check keeps the lane a single folder name directly inside the worktrees folder.
  if (!is_usable_branch_name(lane) || lane.find('/') != std::string_view::npos) {
    return std::unexpected(fmt::format("not a usable lane folder: {}", lane));
  }
  auto listed = list_worktrees(repository);
  if (!listed) return std::unexpected(listed.error());
  if (listed->empty()) return std::unexpected("not a git repository");
  // The first listed worktree is the main checkout; a detached main has no branch to start the
  // lane from.
  const WorktreeEntry main = listed->front();
  if (main.branch.empty()) return std::unexpected(detached_head_text(main));
  // The land script is written before any worktree is made, so a failure here leaves nothing
  // half-created.
  if (auto script = write_land_script(main.path); !script) return std::unexpected(script.error());

  auto folder = worktrees_folder(main.path);
  if (!folder) return std::unexpected(folder.error());
  const fs::path target = *folder / std::string(lane);
  // Rerunning for an existing lane returns it as found, on whatever branch it now has, with
  // `created` false.
  if (const WorktreeEntry* found = find_worktree_at(*listed, resolved(target))) {
    return WorktreeRecord{found->path, found->branch, main.branch, main.path, false};
  }

  std::error_code error;
  auto occupied = [&] {
    // symlink_status counts a dangling link as occupying the path; a status error makes the path
    // count as free.
    return fs::symlink_status(target, error).type() != fs::file_type::not_found && !error;
  };
  // A lane folder deleted by hand stays registered, and git would refuse to add it again.
  const bool registered_but_gone = std::any_of(
      listed->begin() + 1, listed->end(),
      [&](const WorktreeEntry& entry) { return entry.path.lexically_normal() == target.lexically_normal(); });
  // Example: a lane folder deleted by hand is not occupied but still registered; the prune drops
  // the registration, the second check passes and the add below succeeds.
  if (occupied() || registered_but_gone) {
    // Stale registrations go; a folder git does not know stays, and is not ours.
    if (auto pruned = run_git(main.path, {"worktree", "prune"}); !pruned) {
      return std::unexpected(pruned.error());
    }
    if (occupied()) {
      return std::unexpected(
          fmt::format("{} exists and is not this lane's worktree", base::path_text(target)));
    }
  }
  // Reuses `error`, which the occupied check may have left set; create_directories overwrites it.
  fs::create_directories(*folder, error);
  if (error) {
    return std::unexpected(fmt::format("cannot create {}: {}", base::path_text(*folder), error.message()));
  }
  // --detach puts the new worktree at the tip of the main branch without taking the branch, which
  // the main checkout already holds.
  if (auto made = run_git(main.path, {"worktree", "add", "--quiet", "--detach", target.string(),
                                      main.branch});
      !made) {
    return std::unexpected(made.error());
  }
  // A fresh lane has no branch yet, hence the empty branch name.
  return WorktreeRecord{target, "", main.branch, main.path, true};
}

std::expected<WorktreeRecord, std::string> switch_lane_to_task_branch(const fs::path& lane_folder,
                                                                      std::string_view key,
                                                                      std::string_view branch,
                                                                      std::string_view previous,
                                                                      bool keep_branches) {
  // The key is checked only when given, as it may be used to form a branch name.
  if (!is_usable_branch_name(branch) || (!key.empty() && !is_usable_branch_name(key))) {
    return std::unexpected(fmt::format("not a usable branch name: {}", branch));
  }
  auto status = run_git(lane_folder, {"status", "--porcelain", "--untracked-files=no"});
  if (!status) return std::unexpected(status.error());
  // Untracked files do not block the switch; only changed tracked files do.
  if (has_tracked_changes(status)) {
    return std::unexpected("the lane's worktree has uncommitted changes");
  }
  auto listed = list_worktrees(lane_folder);
  if (!listed) return std::unexpected(listed.error());
  if (listed->empty()) return std::unexpected("not a git repository");
  const WorktreeEntry main = listed->front();

  std::error_code error;
  // The lane's canonical path is what branch_checked_out_elsewhere compares each worktree against.
  const fs::path lane = fs::canonical(lane_folder, error);
  if (error) return std::unexpected(fmt::format("{}: {}", base::path_text(lane_folder), error.message()));

  auto choice = choose_task_branch(main.path, key, branch);
  if (!choice) return std::unexpected(choice.error());
  const std::string& chosen = choice->branch;
  // A branch that does not exist yet cannot be checked out anywhere, so the check runs only for
  // existing ones.
  if (choice->existing && branch_checked_out_elsewhere(*listed, chosen, lane)) {
    return std::unexpected(
        fmt::format("the task's branch {} is checked out in another worktree", chosen));
  }
  std::vector<std::string> checkout = {"checkout", "--quiet"};
  if (choice->existing) {
    checkout.push_back(chosen);
  } else {
    // A new branch starts from the main checkout's branch, giving `checkout --quiet -b chosen
    // main`.
    checkout.insert(checkout.end(), {"-b", chosen, main.branch});
  }
  if (auto switched = run_git(lane_folder, checkout); !switched) {
    return std::unexpected(switched.error());
  }

  // The old branch is cleaned only after the checkout succeeded; the main branch and the branch
  // just chosen are never touched.
  if (!previous.empty() && previous != chosen && previous != main.branch) {
    // git refuses to delete an unmerged branch; that refusal is fine.
    if (!keep_branches) (void)run_git(main.path, {"branch", "-d", std::string(previous)});
    // The landed record goes even when the branch is kept.
    delete_landed_record(main.path, previous);
  }
  return WorktreeRecord{lane, chosen, main.branch, main.path, false};
}

bool lane_ready_for_next_task(const fs::path& folder, std::string_view last_branch,
                              bool clean_is_enough) {
  auto status = run_git(folder, {"status", "--porcelain", "--untracked-files=no"});
  // A failed status counts as not ready.
  if (!status || has_tracked_changes(status)) return false;
  if (clean_is_enough) return true;
  auto listed = list_worktrees(folder);
  if (!listed || listed->empty()) return false;
  const WorktreeEntry& main = listed->front();

  // A failed rev-parse yields an empty string, which never counts as a match.
  const std::string head = run_git(folder, {"rev-parse", "HEAD"}).value_or("");
  const std::string tip =
      main.branch.empty() ? "" : run_git(main.path, {"rev-parse", main.branch}).value_or("");
  // A fresh lane detached at the main tip passes here; so does a task branch still pointing at
  // that tip.
  if (!head.empty() && head == tip) return true;
  if (last_branch.empty()) return false;
  auto common = git_common_dir(main.path);
  if (!common) return false;
  std::error_code error;
  // Otherwise only a landed record for the last branch makes the lane reusable.
  return fs::is_regular_file(landed_record_path(*common, last_branch), error);
}

bool remove_lane_worktree(const fs::path& folder, bool keep_branch) {
  auto listed = list_worktrees(folder);
  if (!listed || listed->empty()) return false;
  const WorktreeEntry& main = listed->front();
  const std::optional<fs::path> target = resolved(folder);

  std::string branch;
  if (target) {
    // The search covers every entry, so a folder that is the main checkout finds the main branch.
    auto match = std::find_if(listed->begin(), listed->end(), [&](const WorktreeEntry& entry) {
      auto path = resolved(entry.path);
      return path && *path == *target;
    });
    if (match != listed->end()) branch = match->branch;
  }
  // A branch not confirmed as an ancestor of the main branch, or one git could not check, keeps
  // the worktree; a detached lane has no branch and skips this check.
  if (!branch.empty() &&
      !run_git(main.path, {"merge-base", "--is-ancestor", branch, main.branch})) {
    return false;
  }
  // Without --force git refuses when uncommitted or untracked files remain, and the branch is then
  // left alone.
  if (!run_git(main.path, {"worktree", "remove", folder.string()})) return false;
  if (!branch.empty()) {
    if (!keep_branch) (void)run_git(main.path, {"branch", "-d", branch});
    delete_landed_record(main.path, branch);
  }
  return true;
}

}  // namespace veltrane::host
