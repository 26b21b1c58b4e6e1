// Who this agent host is, as the relay and the chats it opens read it: device, computer name,
// user, language, the backend table, the relay registry, the relay's cache of the user's agents and
// the relay operations. The host builds one at start (host/start.cpp) and never replaces it; each
// held chat keeps a pointer to it. Only the agent cache changes after start, under its own lock.
#pragma once

#include <memory>
#include <string>

#include "agent-host/src/host_backend.hpp"
#include "agent-host/src/relay/agents.hpp"
#include "agent-host/src/relay/operations.hpp"
#include "base/clock.hpp"

namespace veltrane::host {

struct HostContext {
  std::string device_id;
  // The computer's name in the workspace.
  std::string helper_name;
  // The backend user the host's client held at start (may be empty).
  std::string user_id;
  // The user's language as the backend holds it, "en" when it holds none.
  std::string locale;
  std::shared_ptr<HostBackend> host_backend;
  std::unique_ptr<RelayRegistry> relay;
  // The relay's cache of the user's agents; empty until the first successful read. The one part
  // that changes after start-up, under its own lock.
  mutable AgentCache agent_cache;
  // What the relay's records, controls and adoptions start of the relay loop and the heartbeat.
  RelayOperations relay_operations;
  // Every "now" of the host; outlives it.
  const base::Clock* clock = &base::system_clock();
};

}  // namespace veltrane::host
