#include "agent-host/src/agent/sessions_routing.hpp"

#include <optional>

#include "base/json.hpp"

namespace veltrane::host {

namespace {

// The state of a `subagent_update`: a text `state`, or the text `state` of an object there.
std::string_view reported_state(const Json& update) {
  const Json& state = base::json_member(update, "state");
  if (state.is_string()) return state.get_ref<const std::string&>();
  return base::text_at(state, "state");
}

// Sets `key` of an object: in place when present, else appended last.
void put_member(Json& object, std::string_view key, std::string value) {
  if (Json* present = base::find_key(object, key)) {
    *present = std::move(value);
  } else {
    object[std::string(key)] = std::move(value);
  }
}

}  // namespace

Json dispatch_session_update(AgentPool& pool, Json params) {
  if (!params.is_object()) return params;
  if (Json* id = base::find_key(params, "sessionId"); id != nullptr && id->is_string()) {
    std::optional<std::string> key = pool.session_aliases.read(
        [&](const auto& aliases) -> std::optional<std::string> {
          auto found = aliases.find(id->get_ref<const std::string&>());
          if (found == aliases.end()) return std::nullopt;
          return found->second;
        });
    if (key) *id = std::move(*key);
  }
  const std::string_view sender = base::text_at(params, "sessionId");
  if (sender.empty()) return params;
  const std::string session(sender);

  std::optional<std::string> root = pool.child_sessions.update([&](auto& children) -> std::optional<std::string> {
    std::optional<std::string> parent;
    if (auto known = children.find(session); known != children.end()) parent = known->second.parent;

    const Json& update = base::json_member(params, "update");
    if (base::text_at(update, "sessionUpdate") == "subagent_update") {
      const std::string_view child = base::text_at(update, "sessionId");
      if (!child.empty() && child != session) {
        const std::string_view state = reported_state(update);
        auto [entry, added] = children.try_emplace(std::string(child), ChildSession{parent.value_or(session), true});
        if (state == "running" || state == "requires_action") {
          entry->second.active = true;
        } else if (state == "idle" || state == "unknown") {
          entry->second.active = false;
        }
        if (children.size() > kMaxChildSessions) {
          std::erase_if(children, [](const auto& item) { return !item.second.active; });
        }
      }
    }
    return parent;
  });

  if (root) {
    put_member(params, "childSessionId", session);
    put_member(params, "sessionId", std::move(*root));
  }
  return params;
}

std::vector<std::string> running_child_sessions(AgentPool& pool, std::string_view session_key) {
  return pool.child_sessions.read([&](const auto& children) {
    std::vector<std::string> ids;
    for (const auto& [id, child] : children)
      if (child.active && child.parent == session_key) ids.push_back(id);
    return ids;
  });
}

boost::asio::awaitable<std::expected<LiveSession, std::string>> resolve_live_session(
    std::shared_ptr<AgentPool> pool, std::string session_key) {
  auto guard = co_await pool->lock.async_lock();
  AgentPoolState& state = pool->state;
  auto found = state.sessions.find(session_key);
  if (found == state.sessions.end()) co_return std::unexpected(std::string("unknown agent session"));
  const AgentSession& session = found->second;
  const AgentAdapter* adapter = find_adapter(state.adapters, session.agent_key);
  // A parked session, or one opened on an earlier process of the adapter, is not open where the
  // adapter runs now: its id there means nothing, or another session.
  if (adapter == nullptr || !adapter->runtime || !is_runtime_alive(*adapter->runtime) ||
      session.adapter_generation == 0 || session.adapter_generation != adapter->id) {
    co_return std::unexpected(std::string("agent is not running"));
  }
  co_return LiveSession{adapter->runtime, session.session_id};
}

}  // namespace veltrane::host
