/*
 * Reads and refreshes the cached list of the user's agents and answers lookups over it. Each
 * lookup runs inside the cache's read callback, so only its result leaves the lock. Agents are
 * matched by their text `id`, and the first match wins. The relay registry admits relayed chats.
 * Admission holds a gate permit across the capacity query and the insertion, so two admissions
 * running at once cannot both pass the same check.
 */
#include "agent-host/src/relay/agents.hpp"

#include <algorithm>
#include <utility>

#include "agent-host/src/relay/core.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "agent-host/src/tools/lists.hpp"

namespace veltrane::host {
namespace {

using base::Json;

// Linear search. An agent whose `id` is missing or not a text never matches, and a null result
// means no match.
const Json* find_agent(const std::vector<Json>& agents, std::string_view agent_id) {
  auto found = std::find_if(agents.begin(), agents.end(), [&](const Json& agent) {
    const Json* id = base::find_key(agent, "id");
    return id != nullptr && id->is_string() && id->get_ref<const std::string&>() == agent_id;
  });
  return found == agents.end() ? nullptr : &*found;
}

std::string display_name_of(const Json& agent) {
  std::string_view name = base::text_at(agent, "name");
  // An empty `name` falls back to `username`. When both are empty the display name is empty.
  return std::string(name.empty() ? base::text_at(agent, "username") : name);
}

}  // namespace

boost::asio::awaitable<void> refresh_user_agents(AgentCache& cache, HostBackend& backend, const base::Clock& clock) {
  auto agents = co_await backend.list_user_agents();
  // A failed read returns before set, so the previous list and its read time stay.
  if (!agents) co_return;
  // The read is stamped with the monotonic clock, so wall-clock jumps do not change staleness.
  cache.set(CachedAgents{clock.steady_now(), std::move(*agents)});
}

bool agent_cache_is_stale(const AgentCache& cache, const base::Clock& clock, std::chrono::milliseconds max_age) {
  auto read_at = cache.read([](const std::optional<CachedAgents>& cached) {
    return cached ? std::optional(cached->read_at) : std::nullopt;
  });
  // Strictly greater: with a max_age of 30 s, a read exactly 30 s old is fresh and one 30.001 s
  // old is stale.
  return !read_at || clock.steady_now() - *read_at > max_age;
}

std::optional<std::vector<Json>> cached_user_agents(const AgentCache& cache) {
  return cache.read([](const std::optional<CachedAgents>& cached) {
    // Copies the whole vector while the lock is held, so the caller works on its own list.
    return cached ? std::optional(cached->agents) : std::nullopt;
  });
}

std::optional<Json> find_user_agent(const AgentCache& cache, std::string_view agent_id) {
  return cache.read([&](const std::optional<CachedAgents>& cached) -> std::optional<Json> {
    if (!cached) return std::nullopt;
    const Json* agent = find_agent(cached->agents, agent_id);
    return agent ? std::optional(*agent) : std::nullopt;
  });
}

std::string agent_display_name(const AgentCache& cache, std::string_view agent_id) {
  return cache.read([&](const std::optional<CachedAgents>& cached) -> std::string {
    const Json* agent = cached ? find_agent(cached->agents, agent_id) : nullptr;
    return agent ? display_name_of(*agent) : std::string();
  });
}

CachedAgentPick pick_cached_agent(const AgentCache& cache, std::string_view agent_id, std::string_view model) {
  return cache.read([&](const std::optional<CachedAgents>& cached) {
    CachedAgentPick pick;
    // `listed` and `found` tell "no list yet" apart from "agent not in the list".
    // apply_backend_agent rejects only the second case.
    pick.listed = cached.has_value();
    const Json* agent = cached ? find_agent(cached->agents, agent_id) : nullptr;
    if (!agent) return pick;
    pick.found = true;
    pick.name = display_name_of(*agent);
    pick.brand = choose_agent_brand(*agent, model);
    return pick;
  });
}

std::optional<std::vector<std::string>> local_agent_ids(const AgentCache& cache, const HostBackend& backend) {
  return local_agent_ids(cache, backend.linked_brands());
}

std::optional<std::vector<std::string>> local_agent_ids(const AgentCache& cache, const Json& linked) {
  std::optional<std::vector<Json>> agents = cached_user_agents(cache);
  if (!agents) return std::nullopt;
  std::vector<std::string> ids;
  LocalAgentWalk walk{*agents, linked};
  while (auto id = next_local_agent_id(walk)) ids.push_back(std::move(*id));
  return ids;
}

std::vector<std::string> session_agent_brands(const AgentCache& cache, std::string_view agent_id) {
  std::optional<Json> agent = find_user_agent(cache, agent_id);
  return agent ? allowed_brands(*agent) : std::vector<std::string>{};
}

std::vector<std::string> brand_models(const HostBackend& backend, std::string_view brand) {
  std::vector<std::string> kept = backend.lookup_cached_list(brand);
  // An empty kept list counts as none, so the brand registry's `models` entry for the brand is
  // used instead.
  if (!kept.empty()) return kept;
  return collect_json_strings(base::json_member(base::json_member(brand_registry(), "models"), brand));
}

boost::asio::awaitable<bool> fresh_kickoff_targets_here(AgentCache& cache, HostBackend& backend,
                                                        const base::Clock& clock, const Json& session_backend,
                                                        std::chrono::milliseconds refresh_after) {
  // An agent that is already local answers at once, without checking the cache's age.
  if (session_targets_local_agent(session_backend, local_agent_ids(cache, backend))) co_return true;
  const bool stale = agent_cache_is_stale(cache, clock, refresh_after);
  // There is no refresh when the cache is fresh enough, so the agent is simply not local, or when
  // the session names no agent.
  if (!stale || base::text_at(session_backend, "agent").empty()) co_return false;
  co_await refresh_user_agents(cache, backend, clock);
  co_return session_targets_local_agent(session_backend, local_agent_ids(cache, backend));
}

std::unique_ptr<RelayRegistry> new_relay_registry(CapacityCallback capacity) {
  return std::make_unique<RelayRegistry>(std::move(capacity));
}

boost::asio::awaitable<std::expected<void, std::string>> admit_relayed_chat(RelayRegistry& registry,
                                                                             std::string key) {
  // The permit lives until the coroutine returns, so the capacity query and the insertion both
  // happen under it.
  base::async::Gate::Permit permit = co_await registry.admission.async_acquire();
  const CapacityReport report = co_await registry.capacity();
  const auto admitted = static_cast<double>(registry.relayed.read([](const auto& keys) { return keys.size(); }));
  // A limit of 0 skips the check. Example: limit 4, running 1, admitted 3, elsewhere 1 gives
  // max(1, 3) + 1 = 4 >= 4, so the chat is refused.
  if (report.task_limit > 0 && std::max(report.running, admitted) + report.running_elsewhere >= report.task_limit) {
    co_return std::unexpected(std::string(kComputerCap));
  }
  // Inserting a key that is already present leaves the set as it was, so a repeated admission
  // succeeds and a single release removes the key.
  registry.relayed.update([&](auto& keys) { keys.insert(std::move(key)); });
  co_return std::expected<void, std::string>{};
}

void release_relayed_chat(RelayRegistry& registry, std::string_view key) {
  // Erasing a key that is not in the set changes nothing.
  registry.relayed.update([&](auto& keys) { keys.erase(std::string(key)); });
}

}  // namespace veltrane::host
