// The worktree of a warm lane: a folder named after the lane in the main checkout's worktrees
// folder, made detached at the tip of the main checkout's branch before any task is known,
// switched from task branch to task branch, and removed when the lane retires.
//
// Synchronous and blocking like the rest of the worktree code: the agent host calls these on
// blocking tasks. Nothing here deletes uncommitted or untracked work: a lane with changed tracked
// files refuses a switch, and removal never forces.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent-host/src/agent/worktree.hpp"

namespace veltrane::host {

// Makes the lane's worktree (worktrees folder / `lane`, detached at the main checkout's branch;
// `created` true), or finds it again among the linked worktrees (`created` false, with the branch
// it is on now). `lane` must be a usable branch name without "/".
std::expected<WorktreeRecord, std::string> create_lane_worktree(const std::filesystem::path& repository,
                                                                std::string_view lane);

// Hands the lane's worktree at `lane_folder` to the task `key` on `branch` (chosen as for a task
// worktree), refusing changed tracked files and a branch checked out elsewhere. When `previous`
// differs from the new branch and from the main checkout's branch, its landed record is deleted
// and, unless `keep_branches`, the branch itself with git's safe delete.
std::expected<WorktreeRecord, std::string> switch_lane_to_task_branch(
    const std::filesystem::path& lane_folder, std::string_view key, std::string_view branch,
    std::string_view previous, bool keep_branches);

// True when the lane's worktree may take another task: no changed tracked files and, unless
// `clean_is_enough`, either sitting on the tip of the main checkout's branch or `last_branch`
// recorded as landed. Every failure answers false.
bool lane_ready_for_next_task(const std::filesystem::path& folder, std::string_view last_branch,
                              bool clean_is_enough);

// Removes the worktree at `folder` (without force: uncommitted or untracked files keep it) when
// it is detached or its branch is merged into the main checkout's branch; then deletes that
// branch unless `keep_branch`, and its landed record. True when the worktree was removed.
bool remove_lane_worktree(const std::filesystem::path& folder, bool keep_branch);

}  // namespace veltrane::host
