// The agent inventory the host publishes with the computer's presence: the pool's status document
// with the task limit, and what each coding tool has here (can it run, is its program found, who is
// signed in, what it still lacks), and how the computer stays available while its user is away.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/pool.hpp"
#include "agent-host/src/host_interface.hpp"
#include "platform/runtime_traits.hpp"

namespace veltrane::host {

// {"autostart","keeps_running","keep_awake","holding"}, each a boolean.
Json build_away_object(const AgentHostSettings& settings, bool holding);

// Builds the inventory; `fresh` forgets the cached tool checks first. Never waits for the pool's
// lock (see build_agent_status); the sign-in checks run on the blocking pool. `traits` names the
// computer's Node.js download.
boost::asio::awaitable<Json> build_agent_inventory(
    const HostInterface& host, std::shared_ptr<AgentPool> pool, bool fresh,
    const platform::RuntimeTraits& traits = platform::kHostRuntimeTraits);

}  // namespace veltrane::host
