#include "agent-host/src/agent/sessions_routing.hpp"

#include <optional>

#include <fmt/format.h>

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

Json dispatch_session_update(AgentPool& pool, std::uint64_t serial, Json params) {
  if (!params.is_object()) return params;
  const std::string session(base::text_at(params, "sessionId"));
  if (session.empty()) return params;
  const AdapterSessionId sender{serial, session};

  // The sender's session key: the pool's own messages carry it already; an adapter's is looked up
  // with the adapter, so that an id another adapter also uses never reaches that one's session.
  std::optional<std::string> key;
  if (serial == 0) {
    key = session;
  } else {
    key = pool.session_aliases.read([&](const auto& aliases) -> std::optional<std::string> {
      auto found = aliases.find(sender);
      if (found == aliases.end()) return std::nullopt;
      return found->second;
    });
  }

  std::optional<std::string> root = pool.child_sessions.update([&](auto& children) -> std::optional<std::string> {
    std::optional<std::string> parent;
    if (auto known = children.find(sender); known != children.end()) parent = known->second.parent;
    if (!parent && !key) return parent;

    const Json& update = base::json_member(params, "update");
    if (base::text_at(update, "sessionUpdate") == "subagent_update") {
      const std::string_view child = base::text_at(update, "sessionId");
      if (!child.empty() && child != session) {
        const std::string_view state = reported_state(update);
        auto [entry, added] = children.try_emplace(AdapterSessionId{serial, std::string(child)},
                                                   ChildSession{parent ? *parent : *key, true});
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
  } else {
    // A session of no chat here (one not yet recorded, or closed): no session key at all, rather
    // than an id that may be another session's key.
    put_member(params, "sessionId", key.value_or(std::string()));
  }
  return params;
}

std::vector<std::string> running_child_sessions(AgentPool& pool, std::string_view session_key) {
  return pool.child_sessions.read([&](const auto& children) {
    std::vector<std::string> ids;
    for (const auto& [id, child] : children)
      if (child.active && child.parent == session_key) ids.push_back(id.session_id);
    return ids;
  });
}

void bind_session_route(AgentPool& pool, std::uint64_t adapter, std::string session_id,
                        const std::string& session_key) {
  pool.session_aliases.update([&](auto& aliases) {
    std::erase_if(aliases, [&](const auto& entry) { return entry.second == session_key; });
    aliases.insert_or_assign(AdapterSessionId{adapter, std::move(session_id)}, session_key);
  });
}

std::string unused_session_key(const AgentPoolState& state, const std::string& session_id) {
  if (!state.sessions.contains(session_id)) return session_id;
  for (std::uint64_t n = 2;; ++n) {
    std::string key = fmt::format("{}~{}", session_id, n);
    if (!state.sessions.contains(key)) return key;
  }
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
