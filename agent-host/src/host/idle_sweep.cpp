/*
 * Frees idle resources in a fixed order: lanes taken as idle are retired one by one, then the pool
 * is locked twice in turn to park sessions idle too long and then those over the live limit. A
 * third hold moves idle adapters out of the pool's table, and their exits are awaited and logged
 * after it ends. The loop runs one sweep per timer tick and reuses one setup service for every
 * sweep.
 */
#include "agent-host/src/host/idle_sweep.hpp"

#include <fmt/format.h>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "agent-host/src/agent/sessions.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/setup/lane_setup.hpp"
#include "agent-host/src/setup/service.hpp"
#include "base/async/interval.hpp"

namespace veltrane::host {

boost::asio::awaitable<void> run_idle_sweep_once(AgentSetupService& setup, const HostServices& services) {
  const HostTaskTimings& timings = services.task_timings;
  AgentPool& pool = *services.pool;

  for (WarmLane& lane : take_idle_lanes(*services.setup->lanes, timings.lane_idle)) {
    co_await retire_lane(setup, std::move(lane));
  }

  {
    // Each step takes the pool lock afresh, so other pool users may run between the parking steps.
    auto guard = co_await pool.lock.async_lock();
    co_await park_idle_sessions(pool, guard, timings.session_idle);
  }

  {
    auto guard = co_await pool.lock.async_lock();
    co_await park_idle_sessions_over_limit(pool, guard, std::nullopt, kMaxIdleLiveSessions);
  }

  // The adapters leave the table under the lock; their processes end after it is released, so a
  // slow exit does not hold the pool up.
  std::vector<std::pair<std::string, AgentAdapter>> closing;
  {
    auto guard = co_await pool.lock.async_lock();
    const auto spared = closable_adapter_key(pool.state);
    const auto entries = list_idle_adapter_keys(pool.state, pool.options.clock->steady_now());
    for (const AgentKey& key : adapters_to_evict(entries, spared, std::nullopt, timings.adapter_idle)) {
      auto found = pool.state.adapters.find(key);
      if (found == pool.state.adapters.end()) continue;
      // The brand is kept beside the moved adapter only for the log line after the lock is
      // released.
      closing.emplace_back(key.brand, std::move(found->second));
      pool.state.adapters.erase(found);
    }
  }
  for (auto& [brand, adapter] : closing) {
    log_agent_line(fmt::format("[veltrane agent] closing the idle {} adapter", brand));
    co_await wait_adapter_exit(std::move(adapter));
  }
}

boost::asio::awaitable<void> run_idle_sweep(std::shared_ptr<const HostServices> services) {
  AgentSetupService setup(services->pool, services->backend, services->host);
  base::async::IntervalTimer timer(co_await boost::asio::this_coro::executor, services->task_timings.sweep_period);
  for (;;) {
    co_await timer.tick();
    co_await run_idle_sweep_once(setup, *services);
  }
}

}  // namespace veltrane::host
