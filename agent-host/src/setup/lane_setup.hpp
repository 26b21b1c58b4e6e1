// Warm lanes on disk and the clean-up after landed work.
//
// - The setup sync (lane_sync.cpp): once a task's branch has landed, its worktree, the branch
//   (unless the workspace keeps task branches), the sessions still working inside it and the
//   compose stacks started there are cleared away.
// - After a kickoff's turn (lane_release.cpp): the task's warm lane takes its agent session back
//   for the next task, is given up (the task keeps the session), or retires; a retiring lane's
//   session is closed and its worktree removed when nothing of it is left to land.
// - A task on a warm lane (lane_task.cpp): the lane's kept session and worktree are handed to the
//   next task, with the opening text the agent is given.
//
// No lock is held across a wait: the registry and the pool lock only inside each of their calls
// (except the pool's lock while sessions in removed worktrees close). Git runs on the pool for
// blocking work.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/worktree.hpp"
#include "agent-host/src/setup/agent_setup.hpp"
#include "agent-host/src/setup/lanes.hpp"

namespace veltrane::host {

struct AgentPool;
class PbClient;
class AgentSetupService;

// ---- Setup sync ----

// Clears landed (or abandoned) task worktrees of the repository of `folder` that no session works
// in, once the workspace setting can be read; then closes the sessions inside the removed
// worktrees and takes their compose stacks down. Ends quietly when the folder is in no
// repository, nothing has landed, or the setting is unreadable. Never fails.
boost::asio::awaitable<void> run_setup_sync(std::filesystem::path folder, std::shared_ptr<AgentPool> pool,
                                            const PbClient& backend);

// Closes the sessions working in or below the removed worktrees (holding the pool's lock until
// the last `session/close` ended), then starts the take-down of their compose stacks in the
// pool's task group without waiting for it. Nothing for an empty list.
boost::asio::awaitable<void> close_removed_worktree_sessions(std::shared_ptr<AgentPool> pool,
                                                             std::vector<std::filesystem::path> removed);

// ---- After a kickoff's turn ----

// Settles the warm lane held by the request's card: true exactly when the lane took the agent
// session back (released, or released for the last time and retired). `end_turn`: the task's last
// prompt ended with "end_turn". Never fails.
boost::asio::awaitable<bool> run_warm_lane(AgentSetupService& setup, LaneRegistry& lanes,
                                           SetupRequest request, bool end_turn);

// Winds down a lane that has left the registry: its session unmarked and closed, and for a
// worktree lane the worktree removed when it is detached or its branch merged (the branch kept
// when the workspace says so or cannot say).
boost::asio::awaitable<void> retire_lane(AgentSetupService& setup, WarmLane lane);

// Blocking. The task's worktree: the warm lane's (a folder named `lane_id`, made or found and
// switched to the task's branch) when there is a lane id and that works, else one of the task's
// own (`create_task_worktree`). A lane worktree made by this call that could not take the task
// is removed again.
std::expected<WorktreeRecord, std::string> open_lane_task_worktree(const std::filesystem::path& checkout,
                                                                   std::string_view key,
                                                                   std::string_view branch,
                                                                   std::string_view lane_id);

// ---- A task on a warm lane ----

// Hands the claimed `lane` to the task of `request`: the workspace is told ("lane_next"), the
// lane's worktree goes onto the task's branch, the thread is replayed, the session's mode set for
// the task's level. None when the lane cannot take the task; it has then left the registry and
// retired, and the task opens a session of its own. `model`: the model the set-up settled on, for
// the replay.
boost::asio::awaitable<std::optional<LaneTaskSetup>> set_up_task_on_lane(
    AgentSetupService& setup, LaneRegistry& lanes, WarmLane lane, SetupRequest request,
    std::string language, base::Json runtime, ReplayHistory history, std::string model);

}  // namespace veltrane::host
