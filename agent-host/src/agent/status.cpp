/*
 * Builds the agent status document without ever waiting for the pool's lock. build_agent_status
 * only tries the lock. While holding it, it first drops the adapters whose runtime is gone. It
 * then adds one entry per session and one per resident adapter (with that adapter's count of
 * sessions), the main adapter's self-description and latest standard-error lines, and the pending
 * permission and question ids of every adapter. Each finished document is stored as the pool's
 * last status, and that stored copy is what comes back, flagged busy, whenever the lock is already
 * held.
 */
#include "agent-host/src/agent/status.hpp"
#include "agent-host/src/orderings.hpp"

#include <algorithm>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace {

}  // namespace

Json session_status_entries(const std::string& session_key, const AgentSession& session) {
  Json entry = Json::object();
  entry["id"] = session_key;
  entry["cwd"] = base::to_valid_utf8(session.cwd.string());
  entry["modes"] = session.modes;
  entry["models"] = session.models;
  entry["brand"] = session.agent_key.brand;
  entry["model"] = session.agent_key.model;
  entry["effort"] = session.agent_key.effort;
  entry["busy"] = session.busy;
  entry["lane"] = session.lane_held;
  return entry;
}

// Counts only the sessions whose agent key equals this adapter's key, and `running` is the busy
// ones among them. Example: three sessions on the key with one busy give sessions 3 and running 1.
Json agent_status_entries(const AgentKey& key, const AgentAdapter& adapter,
                          const std::unordered_map<std::string, AgentSession>& sessions) {
  std::uint64_t count = 0;
  std::uint64_t running = 0;
  for (const auto& [session_key, session] : sessions) {
    if (!(session.agent_key == key)) continue;
    ++count;
    if (session.busy) ++running;
  }
  Json entry = Json::object();
  entry["brand"] = key.brand;
  entry["model"] = key.model;
  entry["effort"] = key.effort;
  entry["sessions"] = count;
  entry["running"] = running;
  entry["agent_info"] = base::json_member(adapter.init_result, "agentInfo");
  return entry;
}

Json build_agent_status(AgentPool& pool) {
  // try_lock yields an empty guard when the lock is held elsewhere. The cached copy then comes
  // back with busy set, so a status poll never queues behind a long pool operation.
  auto guard = pool.lock.try_lock();
  if (!guard) {
    Json busy = pool.last_status.get();
    busy["busy"] = true;
    return busy;
  }
  AgentPoolState& state = pool.state;
  // An adapter whose stream has ended leaves the table here when its lane has not handled its end
  // yet; its process is ended and reaped beside, so that a failure of its own still gets its last
  // stderr lines logged. A closed group refuses the task: dropping the adapter still ends it.
  for (auto it = state.adapters.begin(); it != state.adapters.end();) {
    if (it->second.runtime && is_runtime_alive(*it->second.runtime)) {
      ++it;
      continue;
    }
    // The iterator is advanced before the node is extracted, so the loop stays valid. Extracting
    // moves the adapter out of the map without destroying it, and the spawned task takes ownership
    // of it.
    auto node = state.adapters.extract(it++);
    pool.tasks->spawn(wait_adapter_exit(std::move(node.mapped())));
  }

  Json sessions = Json::array();
  std::uint64_t running = 0;
  for (const auto& [key, session] : state.sessions) {
    sessions.push_back(session_status_entries(key, session));
    if (session.busy) ++running;
  }
  std::vector<Json> runtimes;
  for (const auto& [key, adapter] : state.adapters) runtimes.push_back(agent_status_entries(key, adapter, state.sessions));
  sort_models_step(runtimes);

  Json document = Json::object();
  document["brand"] = parse_brand(state.current_key.brand).value_or("claude");
  // Here `running` means that at least one adapter is resident; the number of busy sessions goes
  // under capacity instead.
  document["running"] = !state.adapters.empty();
  document["sessions"] = std::move(sessions);
  document["runtimes"] = Json(runtimes);
  document["mcp_server"] = "veltrane-session";
  Json config = Json::object();
  config["model"] = state.current_key.model;
  config["effort"] = state.current_key.effort;
  document["config"] = std::move(config);
  Json capacity = Json::object();
  capacity["running"] = running;
  document["capacity"] = std::move(capacity);

  const AgentAdapter* main = find_adapter(state.adapters, state.current_key);
  // Without an adapter for the configured key, whichever adapter the map yields first stands in as
  // the main one.
  if (main == nullptr && !state.adapters.empty()) main = &state.adapters.begin()->second;
  if (main != nullptr) {
    document["agent_info"] = base::json_member(main->init_result, "agentInfo");
    document["auth_methods"] = base::json_member(main->init_result, "authMethods");
    document["capabilities"] = base::json_member(main->init_result, "agentCapabilities");
    Json lines = Json::array();
    if (main->last_stderr) {
      main->last_stderr->read([&](const auto& tail) {
        for (const std::string& line : tail) lines.push_back(line);
      });
    }
    document["last_stderr"] = std::move(lines);
  }
  Json permissions = Json::array();
  Json questions = Json::array();
  for (auto& [key, adapter] : state.adapters) {
    if (!adapter.runtime) continue;
    for (std::string& id : pending_permission_ids(*adapter.runtime)) permissions.push_back(std::move(id));
  }
  for (auto& [key, adapter] : state.adapters) {
    if (!adapter.runtime) continue;
    for (std::string& id : pending_question_ids(*adapter.runtime)) questions.push_back(std::move(id));
  }
  document["pending_permissions"] = std::move(permissions);
  document["pending_elicitations"] = std::move(questions);
  // Storing the finished document here is what feeds the busy fallback at the top.
  pool.last_status.set(document);
  return document;
}

}  // namespace veltrane::host
