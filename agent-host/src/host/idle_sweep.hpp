// The idle sweep: every period it frees what the agent host holds without using it, always in
// this order: free warm lanes unused for long retire; sessions idle for long are parked; idle
// live sessions beyond four are parked, longest idle first; adapters idle for long with no
// session in use are killed (the pool's own adapter that can close sessions is spared). Each of
// them is logged.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/host/services.hpp"

namespace veltrane::host {

class AgentSetupService;

// One sweep. `setup` retires the lanes (over the same pool and backend as `services`).
boost::asio::awaitable<void> run_idle_sweep_once(AgentSetupService& setup, const HostServices& services);

// The task body: the first sweep one period after the start, then one per `sweep_period`. Ends
// only when aborted.
boost::asio::awaitable<void> run_idle_sweep(std::shared_ptr<const HostServices> services);

}  // namespace veltrane::host
