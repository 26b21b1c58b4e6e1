// How much room this computer has for agent tasks, as the relay asks before it admits a chat: the
// workspace's task limit, the agent tasks this host's pool runs, and those the helper's other
// workspaces run here.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/pool.hpp"
#include "agent-host/src/host_interface.hpp"
#include "agent-host/src/relay/agents.hpp"

namespace veltrane::host {

// One report: `running` is the pool status document's capacity.running (0 when it is missing or
// no number), `task_limit` the settings' limit, `running_elsewhere` the other workspaces' count.
boost::asio::awaitable<CapacityReport> capacity_report(std::shared_ptr<AgentPool> pool,
                                                       std::shared_ptr<HostInterface> host);

// The callback the relay registry keeps; it may be called any number of times, also at once.
CapacityCallback make_capacity_callback(std::shared_ptr<AgentPool> pool, std::shared_ptr<HostInterface> host);

}  // namespace veltrane::host
