// The agent status document: which agent the pool is set to, its sessions and resident adapters,
// how many sessions are busy, what the main adapter said of itself, its latest standard-error lines
// and the agents' unanswered requests. Built without waiting: while the pool's lock is taken
// elsewhere the last built document comes back, marked busy.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "agent-host/src/agent/pool.hpp"

namespace veltrane::host {

// The document of one session of the pool.
Json session_status_entries(const std::string& session_key, const AgentSession& session);

// The document of one resident adapter, with the counts of its key's sessions.
Json agent_status_entries(const AgentKey& key, const AgentAdapter& adapter,
                          const std::unordered_map<std::string, AgentSession>& sessions);

// Only tries the pool's lock: with it, removes the adapters whose runtime has ended, builds the
// document and keeps a copy as the pool's last status; without it, that copy with "busy": true.
Json build_agent_status(AgentPool& pool);

}  // namespace veltrane::host
