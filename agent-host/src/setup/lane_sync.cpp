/*
 * Removes the worktrees of landed tasks and winds down what ran in them. run_setup_sync asks on
 * the blocking pool whether anything landed, reads the workspace's keep-branches setting, lists
 * the pool's session folders and busy ones, and prunes on the blocking pool. The removed paths go
 * to close_removed_worktree_sessions, which closes their sessions and then detaches the compose
 * take-down. Any failure along the way means doing less, never an error.
 */
#include <exception>

#include "agent-host/src/agent/pool.hpp"
#include "agent-host/src/agent/reap.hpp"
#include "agent-host/src/agent/sessions.hpp"
#include "agent-host/src/setup/lane_setup.hpp"
#include "agent-host/src/setup/settings.hpp"
#include "base/async/blocking.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

boost::asio::awaitable<void> run_setup_sync(fs::path folder, std::shared_ptr<AgentPool> pool,
                                            const PbClient& backend) {
  bool landed = false;
  try {
    auto ask = [folder] { return has_landed_records(folder); };
    landed = co_await base::async::run_blocking(std::move(ask));
  } catch (const std::exception&) {
    // A check that throws counts as nothing landed.
    co_return;
  }
  if (!landed) co_return;
  // Without the setting no worktree goes: whether its branch is kept is the workspace's call.
  const std::optional<bool> keep_branches = co_await read_workspace_settings(backend);
  if (!keep_branches) co_return;

  // Both lists are read before the prune; the blocking job gets them by value and holds no
  // reference to the pool.
  std::vector<fs::path> all = co_await list_session_folders(pool);
  std::vector<fs::path> busy = co_await list_busy_session_folders(pool);
  std::vector<fs::path> removed;
  try {
    auto prune = [folder, all = std::move(all), busy = std::move(busy), keep = *keep_branches] {
      return remove_landed_worktrees(folder, all, busy, keep);
    };
    removed = co_await base::async::run_blocking(std::move(prune));
  } catch (const std::exception&) {
    // A prune that throws removes nothing, so the call below returns at once.
    removed.clear();
  }
  co_await close_removed_worktree_sessions(std::move(pool), std::move(removed));
}

boost::asio::awaitable<void> close_removed_worktree_sessions(std::shared_ptr<AgentPool> pool,
                                                             std::vector<fs::path> removed) {
  if (removed.empty()) co_return;
  co_await close_sessions_in_folders(pool, removed);
  // Detached: a compose take-down may take minutes, and nothing waits for it.
  pool->tasks->spawn(reap_compose_stacks(std::move(removed)));
}

}  // namespace veltrane::host
