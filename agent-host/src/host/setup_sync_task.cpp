/*
 * Runs the worktree clean-up once for each distinct session folder. distinct_session_folders sorts
 * the pool's folders and drops neighbours that name the same path; run_setup_sync_once awaits
 * run_setup_sync for each folder in turn; the ticker repeats that pass every period.
 */
#include "agent-host/src/host/setup_sync_task.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agent-host/src/agent/sessions.hpp"
#include "agent-host/src/setup/lane_setup.hpp"
#include "base/async/interval.hpp"
#include "common/path_rules.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

std::vector<fs::path> distinct_session_folders(std::vector<fs::path> folders) {
  std::ranges::stable_sort(folders, [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
  std::vector<fs::path> distinct;
  for (fs::path& folder : folders) {
    // Only the last kept folder is compared, which finds duplicates because the sort has put equal
    // paths next to each other; the first of each run is kept.
    if (!distinct.empty() &&
        common::same_path(distinct.back().string(), folder.string(), common::kHostPathStyle))
      continue;
    distinct.push_back(std::move(folder));
  }
  return distinct;
}

boost::asio::awaitable<void> run_setup_sync_once(const HostServices& services) {
  auto folders = distinct_session_folders(co_await list_session_folders(services.pool));
  for (fs::path& folder : folders) {
    co_await run_setup_sync(std::move(folder), services.pool, *services.backend);
  }
}

boost::asio::awaitable<void> run_setup_sync_ticker(std::shared_ptr<const HostServices> services) {
  base::async::IntervalTimer timer(co_await boost::asio::this_coro::executor,
                                   services->task_timings.setup_sync_period);
  for (;;) {
    co_await run_setup_sync_once(*services);
    co_await timer.tick();
  }
}

}  // namespace veltrane::host
