// The user's agents on this computer, as the relay sees them: the agent cache (the last list of
// the user's agents read from the workspace, with when it was read), the lookups over it, and the
// relay registry that admits relayed chats up to the computer's capacity.
//
// Both the cache and the registry are built once when the agent host starts and shared by its
// tasks. The cache's lock is held only to copy the list in or out, never across a wait; every
// lookup works on its own copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/host_backend.hpp"
#include "base/async/gate.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"

namespace veltrane::host {

// ---- The agent cache ----

// One successful read of the user's agents (JSON objects as /api/user/agents gives them).
struct CachedAgents {
  std::chrono::steady_clock::time_point read_at;
  std::vector<base::Json> agents;
};

// None until the first successful read.
using AgentCache = base::Locked<std::optional<CachedAgents>>;

// Reads the user's agents and, on success, stores them with the clock's monotonic now. A failed
// read leaves the cache as it was and is not reported.
boost::asio::awaitable<void> refresh_user_agents(AgentCache& cache, HostBackend& backend, const base::Clock& clock);

// Whether the cache was never filled or was read more than `max_age` ago (exactly `max_age` is
// still fresh).
bool agent_cache_is_stale(const AgentCache& cache, const base::Clock& clock, std::chrono::milliseconds max_age);

// A copy of the cached list; none before the first read.
std::optional<std::vector<base::Json>> cached_user_agents(const AgentCache& cache);

// A copy of the first cached agent whose `id` is the text `agent_id`.
std::optional<base::Json> find_user_agent(const AgentCache& cache, std::string_view agent_id);

// The agent's `name` when it is a non-empty text, else its `username` text; empty otherwise and
// for an agent not in the cache.
std::string agent_display_name(const AgentCache& cache, std::string_view agent_id);

// What the relay reads of one cached agent, read in place (no copy of the agent or the list).
struct CachedAgentPick {
  bool listed = false;  // the cache holds a list
  bool found = false;   // the list holds the agent
  std::string name;     // as agent_display_name
  std::string brand;    // choose_agent_brand(agent, model); empty when not found
};
CachedAgentPick pick_cached_agent(const AgentCache& cache, std::string_view agent_id, std::string_view model);

// The ids of the cached agents that may run on this computer, in list order: the agent's
// `agent_local_access` when it is a boolean, else a truthy `has_token`; its brand linked here
// (is_agent_brand_linked with the backend's linked_brands); its `id` a text. None before the
// cache was first filled.
std::optional<std::vector<std::string>> local_agent_ids(const AgentCache& cache, const HostBackend& backend);

// The same with the backend's linked_brands already read: each read of them reads the agents file,
// so a pass over many chats reads them once.
std::optional<std::vector<std::string>> local_agent_ids(const AgentCache& cache, const base::Json& linked);

// The brands a session's agent may run (allowed_brands of its cache entry); empty when the agent
// is not in the cache.
std::vector<std::string> session_agent_brands(const AgentCache& cache, std::string_view agent_id);

// The brand's model names: the list the host last kept for it, else the brand registry's.
std::vector<std::string> brand_models(const HostBackend& backend, std::string_view brand);

// Whether the chat session whose `backend` is given may start here as a fresh kickoff: its agent
// is a local one; or, when it names an agent this computer does not know and the cache is older
// than `refresh_after` (or never filled), once more after one refresh of the cache.
boost::asio::awaitable<bool> fresh_kickoff_targets_here(AgentCache& cache, HostBackend& backend,
                                                        const base::Clock& clock, const base::Json& session_backend,
                                                        std::chrono::milliseconds refresh_after);

// ---- The relay registry ----

// What the computer may run and runs: the workspace's task limit (0: no limit), the agent runs of
// this host, and the agent tasks of the helper's other workspaces on this computer.
struct CapacityReport {
  double task_limit = 0;
  double running = 0;
  double running_elsewhere = 0;
};

// Called any number of times, also concurrently.
using CapacityCallback = std::function<boost::asio::awaitable<CapacityReport>()>;

inline constexpr std::string_view kComputerCap = "computer_cap";

// The chats (by the cid of their kickoff message) whose relay runs on this computer, admitted
// one at a time against the capacity.
struct RelayRegistry {
  explicit RelayRegistry(CapacityCallback callback) : capacity(std::move(callback)) {}

  CapacityCallback capacity;
  // Makes the capacity check and the entry of a chat one step.
  base::async::Gate admission;
  base::Locked<std::unordered_set<std::string>> relayed;
};

std::unique_ptr<RelayRegistry> new_relay_registry(CapacityCallback capacity);

// Admits the chat unless the computer is at its limit: a positive limit reached by the larger of
// this host's runs and the admitted chats, plus the other workspaces' tasks. Refused with
// kComputerCap. Admissions wait for each other.
boost::asio::awaitable<std::expected<void, std::string>> admit_relayed_chat(RelayRegistry& registry, std::string key);

// Removes the chat (nothing when it is not there).
void release_relayed_chat(RelayRegistry& registry, std::string_view key);

}  // namespace veltrane::host
