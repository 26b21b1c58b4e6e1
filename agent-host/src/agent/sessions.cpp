/*
 * Tracks agent sessions in an AgentPool and decides when each is live in its adapter. The pool's
 * state is read and changed only while `pool.lock` is held, and functions that take an
 * AgentMutexGuard expect it held on entry and return with it held. The lock is let go around each
 * adapter request and taken back afterwards, so records are looked up again after every wait. A
 * SessionExchange claim, kept in `session_exchanges`, lets only one park, reopen or close run per
 * session at a time. `ensure_session` makes a session live by claiming it, starting its adapter,
 * parking idle sessions to make room, reopening it with `recover_session` and restoring its mode.
 */
#include "agent-host/src/agent/sessions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent-host/src/agent/adapter_start.hpp"
#include "agent-host/src/agent/sessions_routing.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/orderings.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "agent-host/src/tools/checks.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The gap is clamped at zero when `last_used` is later than `now`: last_used at 5 s and now at 3 s
// gives 0, not a negative idle time.
std::chrono::nanoseconds idle_since(Clock::time_point last_used, Clock::time_point now) {
  return last_used > now ? std::chrono::nanoseconds{0} : now - last_used;
}

// A path as text, invalid sequences replaced.
std::string path_text(const fs::path& path) { return base::to_valid_utf8(path.string()); }

}  // namespace

// ---- One exchange at a time per session ----

SessionExchange::SessionExchange(SessionExchange&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), key_(std::move(other.key_)) {}

// Any claim this object already holds is given back before it takes over the other's, so no key
// stays in the set with no owner.
SessionExchange& SessionExchange::operator=(SessionExchange&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::exchange(other.pool_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

// Ending the object ends the claim, so a claim lasts exactly as long as the SessionExchange that
// holds it.
SessionExchange::~SessionExchange() { give_back(); }

// Clearing `pool_` first makes a second call, or a call on a moved-from object, do nothing.
// Removing the key and then waking every waiter lets each waiting `claim_session` try again.
void SessionExchange::give_back() {
  AgentPool* pool = std::exchange(pool_, nullptr);
  if (pool == nullptr) return;
  pool->session_exchanges.update([&](auto& under_way) { under_way.erase(key_); });
  pool->session_exchange_ended.notify_all();
}

// The set's insert decides the claim. When the key is already there, a default SessionExchange
// comes back, which `claim_session` tests as false.
SessionExchange SessionExchange::try_claim(AgentPool& pool, std::string key) {
  const bool claimed = pool.session_exchanges.update([&](auto& under_way) { return under_way.insert(key).second; });
  if (!claimed) return {};
  return SessionExchange(&pool, std::move(key));
}

// Reports whether a claim on the key is held, without taking it.
bool session_exchange_under_way(const AgentPool& pool, const std::string& key) {
  return pool.session_exchanges.read([&](const auto& under_way) { return under_way.contains(key); });
}

// The lock is released only while waiting, so the exchange under way can finish. After the lock is
// taken back, the loop tries again, because another waiter may have claimed the key first.
boost::asio::awaitable<SessionExchange> claim_session(AgentPool& pool, AgentMutexGuard& guard, std::string key) {
  for (;;) {
    // Register before looking, so that an end between the look and the wait is not missed.
    const std::uint64_t epoch = pool.session_exchange_ended.epoch();
    if (SessionExchange claim = SessionExchange::try_claim(pool, key)) co_return claim;
    guard.release();
    // Returns once an end has been signalled after the epoch read above, even if that end came
    // before this wait began.
    co_await pool.session_exchange_ended.async_wait_after(epoch);
    guard = co_await pool.lock.async_lock();
  }
}

// ---- Parking and closing ----

bool supports_session_close(const Json& init_result) {
  // Only an object counts as support: {"agentCapabilities":{"sessionCapabilities":{"close":{}}}}
  // gives true, while a `close` of true or a missing member gives false.
  const Json& close =
      base::json_member(base::json_member(base::json_member(init_result, "agentCapabilities"), "sessionCapabilities"),
                        "close");
  return close.is_object();
}

// A close is only worth sending to the adapter the session was bound to. A missing or zero id
// means unbound, and a different adapter id means the adapter was replaced since. The runtime must
// also still be alive and advertise close support. Pool state is not changed here.
std::optional<SessionClose> session_close_for(AgentPoolState& state, const AgentKey& key, std::string session_id,
                                              std::optional<std::uint64_t> adapter_id) {
  if (state.adapters.empty()) return std::nullopt;
  AgentAdapter* adapter = find_adapter(state.adapters, key);
  if (adapter == nullptr || !adapter_id || *adapter_id == 0 || adapter->id != *adapter_id) return std::nullopt;
  if (!adapter->runtime || !is_runtime_alive(*adapter->runtime)) return std::nullopt;
  if (!supports_session_close(adapter->init_result)) return std::nullopt;
  return SessionClose{adapter->runtime, std::move(session_id)};
}

// A failed or timed-out close is only logged; callers go on as if it had been sent.
boost::asio::awaitable<void> send_session_close(const AgentPool& pool, SessionClose close) {
  Json params = Json::object();
  params["sessionId"] = close.session_id;
  std::string method = "session/close";
  const auto timeout = std::optional{pool.options.timings.session_close};
  auto outcome = co_await send_agent_request(std::move(close.runtime), std::move(method), std::move(params), timeout);
  if (!outcome) {
    log_agent_line(fmt::format("[veltrane agent] could not close session {} in its adapter: {}", close.session_id,
                               outcome.error()));
  }
}

// Unlike a close, parking keeps the session's record so it can be reopened later. The claim keeps
// `ensure_session` from reopening it while the close is in flight, and it is given back only after
// the lock has been retaken.
boost::asio::awaitable<void> park_session(AgentPool& pool, AgentMutexGuard& guard, std::string key) {
  SessionExchange exchange = co_await claim_session(pool, guard, key);
  AgentPoolState& state = pool.state;
  auto found = state.sessions.find(key);
  if (found == state.sessions.end()) co_return;
  // The generation is cleared even when no close is sent, so the next `ensure_session` sees a
  // mismatch and reopens the session. The old id is kept only to check that the adapter is still
  // the same one.
  const std::uint64_t adapter_id = std::exchange(found->second.adapter_generation, 0);
  std::optional<std::uint64_t> bound;
  if (adapter_id != 0) bound = adapter_id;
  auto close = session_close_for(state, found->second.agent_key, found->second.session_id, bound);
  if (!close) co_return;
  // Unbound already, and claimed until the adapter has answered (the lock taken back first): a
  // reopen waits for the close, never overtakes it.
  guard.release();
  co_await send_session_close(pool, std::move(*close));
  guard = co_await pool.lock.async_lock();
}

// Removes the record, every alias that points at it and every child session whose parent it is.
// The close is worked out from the adapter map, so the record need not stay. The caller must hold
// the lock.
std::optional<SessionClose> take_session_for_close(AgentPool& pool, AgentPoolState& state, const std::string& key) {
  auto node = state.sessions.extract(key);
  if (node.empty()) return std::nullopt;
  AgentSession session = std::move(node.mapped());
  std::optional<std::uint64_t> bound;
  if (session.adapter_generation != 0) bound = session.adapter_generation;
  auto close = session_close_for(state, session.agent_key, session.session_id, bound);
  pool.session_aliases.update([&](auto& aliases) {
    std::erase_if(aliases, [&](const auto& entry) { return entry.second == key; });
  });
  pool.child_sessions.update([&](auto& children) {
    std::erase_if(children, [&](const auto& entry) { return entry.second.parent == key; });
  });
  return close;
}

// No claim is taken here. The record is already gone before the lock is released, so a later
// lookup finds the session unknown rather than reopening it.
boost::asio::awaitable<void> close_session_in_adapter(AgentPool& pool, AgentMutexGuard& guard, std::string key) {
  auto close = take_session_for_close(pool, pool.state, key);
  if (!close) co_return;
  guard.release();
  co_await send_session_close(pool, std::move(*close));
  guard = co_await pool.lock.async_lock();
}

// Takes the lock on its own, for callers that do not hold it.
boost::asio::awaitable<void> close_session(std::shared_ptr<AgentPool> pool, std::string key) {
  auto guard = co_await pool->lock.async_lock();
  co_await close_session_in_adapter(*pool, guard, std::move(key));
}

// The folders are read under the lock, so the list is a snapshot of the sessions at that moment.
boost::asio::awaitable<std::vector<fs::path>> list_session_folders(std::shared_ptr<AgentPool> pool) {
  auto guard = co_await pool->lock.async_lock();
  co_return session_folders(pool->state);
}

// ---- Limits and idle lists ----

std::vector<LiveSessionEntry> collect_session_map_entries(const AgentPool& pool, const AgentPoolState& state,
                                                          const std::optional<std::string>& leave_out,
                                                          Clock::time_point now) {
  // Only sessions bound to their adapter's current generation with a live runtime are counted. A
  // session counts as busy when it is prompting, holds its lane or has an exchange claimed.
  // `leave_out` keeps the session being made live out of the list.
  std::vector<LiveSessionEntry> entries;
  // One copy of the claim set serves the whole loop.
  const auto under_way = pool.session_exchanges.get();
  for (const auto& [key, session] : state.sessions) {
    if (leave_out && *leave_out == session.key) continue;
    if (session.adapter_generation == 0) continue;
    auto adapter = state.adapters.find(session.agent_key);
    if (adapter == state.adapters.end() || adapter->second.id != session.adapter_generation) continue;
    if (!adapter->second.runtime || !is_runtime_alive(*adapter->second.runtime)) continue;
    const bool exchanging = !under_way.empty() && under_way.contains(session.key);
    entries.push_back({session.key, idle_since(session.last_used, now), session.busy || session.lane_held || exchanging});
  }
  return entries;
}

// Busy entries are neither counted against the limit nor returned. With 5 idle entries and a limit
// of 3, the two entries that sort first by descending `idle_time_of` are returned.
std::vector<std::string> sessions_over_limit(const std::vector<LiveSessionEntry>& entries, std::size_t limit) {
  std::vector<const LiveSessionEntry*> idle;
  for (const auto& entry : entries) {
    if (!entry.busy) idle.push_back(&entry);
  }
  if (idle.size() <= limit) return {};
  sort_by_two_counts_desc(std::span(idle), [](const LiveSessionEntry* entry) { return idle_time_of(entry->idle); });
  std::vector<std::string> keys;
  // The size was checked above to be greater than `limit`, so the subtraction cannot wrap.
  for (std::size_t i = 0; i < idle.size() - limit; ++i) keys.push_back(idle[i]->session_key);
  return keys;
}

// Each park lets the lock go while the adapter answers, so the list is taken again after each:
// a session that began a prompt meanwhile is no longer idle, and a parked one no longer live.
boost::asio::awaitable<void> park_idle_sessions_over_limit(AgentPool& pool, AgentMutexGuard& guard,
                                                           std::optional<std::string> leave_out,
                                                           std::size_t limit) {
  // Only the front key is used each round. The park unbinds that session, so it drops out of the
  // next list and the loop ends once the idle count is within the limit.
  for (;;) {
    const auto keys = sessions_over_limit(collect_session_map_entries(pool, pool.state, leave_out, pool.now()), limit);
    if (keys.empty()) co_return;
    log_agent_line(fmt::format("[veltrane agent] {} idle sessions live, parking the longest-idle one ({})",
                               kMaxIdleLiveSessions, keys.front()));
    co_await park_session(pool, guard, keys.front());
  }
}

// Parks every live, non-busy session idle for at least `min_idle`, one at a time, listing them
// again after each park. A `min_idle` of zero parks every session that is not busy.
boost::asio::awaitable<void> park_idle_sessions(AgentPool& pool, AgentMutexGuard& guard,
                                                std::chrono::nanoseconds min_idle) {
  for (;;) {
    const auto keys = collect_idle_sessions(collect_session_map_entries(pool, pool.state, std::nullopt, pool.now()),
                                            min_idle);
    if (keys.empty()) co_return;
    log_agent_line(fmt::format("[veltrane agent] parking the idle session {}", keys.front()));
    co_await park_session(pool, guard, keys.front());
  }
}

// This session is left out, so the limit counts only the other sessions and never parks the one
// being made live.
boost::asio::awaitable<void> enforce_session_limit(AgentPool& pool, AgentMutexGuard& guard,
                                                   std::optional<std::string> leave_out) {
  co_await park_idle_sessions_over_limit(pool, guard, std::move(leave_out), kSessionsKeptWhenMakingRoom);
}

// The bound is inclusive, and the keys come back in the order of the entries, not by idle time.
std::vector<std::string> collect_idle_sessions(const std::vector<LiveSessionEntry>& entries,
                                               std::chrono::nanoseconds min_idle) {
  std::vector<std::string> keys;
  for (const auto& entry : entries) {
    if (!entry.busy && entry.idle >= min_idle) keys.push_back(entry.session_key);
  }
  return keys;
}

// Unlike the live lists, this looks at every record, bound or not, and skips only busy or
// lane-holding ones. Ties keep the first one met, and an empty or all-busy map gives nullopt.
std::optional<std::string> longest_idle_session(const std::unordered_map<std::string, AgentSession>& sessions) {
  const AgentSession* oldest = nullptr;
  for (const auto& [key, session] : sessions) {
    if (session.busy || session.lane_held) continue;
    if (oldest == nullptr || session.last_used < oldest->last_used) oldest = &session;
  }
  if (oldest == nullptr) return std::nullopt;
  return oldest->key;
}

boost::asio::awaitable<void> shutdown_adapters(std::shared_ptr<AgentPool> pool) {
  // After a start under way, which would otherwise record its adapter once everything is gone.
  auto start_guard = co_await pool->start_lock.async_lock();
  // The start lock is taken before the pool lock; taking them in the other order here could block
  // against a start that holds the start lock while it waits for the pool lock.
  auto guard = co_await pool->lock.async_lock();
  std::vector<AgentAdapter> taken;
  // Adapters are moved out of the map first, so nothing looks them up while their exits are
  // awaited, which happens one after another with the lock still held.
  while (!pool->state.adapters.empty()) {
    auto node = pool->state.adapters.extract(pool->state.adapters.begin());
    taken.push_back(std::move(node.mapped()));
  }
  for (AgentAdapter& adapter : taken) {
    AgentAdapter ending = std::move(adapter);
    co_await wait_adapter_exit(std::move(ending));
  }
  // Records and aliases are dropped after every adapter has exited, since no session can be live
  // without one.
  pool->state.sessions.clear();
  pool->session_aliases.update([](auto& aliases) { aliases.clear(); });
}

// ---- Making a session live ----

Json build_session_new_params(const AgentSession& session) {
  // The folder goes to the agent as valid UTF-8 text, with invalid sequences replaced.
  return session_new_params(path_text(session.cwd), session.mcp_servers, session.denied_mcp_servers,
                            session.session_token);
}

// Callers treat the resulting text as empty when no current mode is known.
std::string current_mode_id_of(const Json& modes) { return std::string(base::text_at(modes, "currentModeId")); }

// Modes that are not an object, such as the null from `build_session_modes`, are left unchanged.
void set_current_mode_id(Json& modes, std::string_view mode_id) {
  if (modes.is_object()) modes["currentModeId"] = std::string(mode_id);
}

// Gives null for brands without levels or without a surface in the registry. Otherwise the
// registry's current mode and mode list are copied into the shape an agent's `modes` answer has.
Json build_session_modes(std::string_view brand) {
  if (!brand_uses_levels(brand)) return nullptr;
  const Json& surface = base::json_member(base::json_member(brand_registry(), "mode_surfaces"), brand);
  if (!surface.is_object()) return nullptr;
  Json modes = Json::object();
  modes["currentModeId"] = base::json_member(surface, "mode_current");
  modes["availableModes"] = base::json_member(surface, "modes");
  return modes;
}

// The documents come in a fixed order: the folder's `.mcp.json`, then the whole Claude config,
// then that config's entry for this folder. A missing or unparsable `.mcp.json` is skipped without
// notice.
std::vector<Json> read_project_mcp_servers(const fs::path& cwd) {
  std::vector<Json> documents;
  if (auto bytes = base::read_whole_file(cwd / ".mcp.json")) {
    if (auto parsed = base::parse_json(*bytes)) documents.push_back(std::move(*parsed));
  }
  if (auto config = read_claude_config()) {
    const Json& projects = base::json_member(*config, "projects");
    std::optional<Json> project;
    if (const Json* entry = projects.is_object() ? base::find_key(projects, path_text(cwd)) : nullptr) {
      // The project entry is copied out because it points into `*config`, which is moved away
      // next.
      project = *entry;
    }
    documents.push_back(std::move(*config));
    if (project) documents.push_back(std::move(*project));
  }
  return documents;
}

// Runs without the pool lock and changes only the caller's copy of the session. The modes in the
// reopen's answer replace the stored ones, and if the remembered mode differs, it is asked for
// again.
boost::asio::awaitable<void> restore_session_mode(const AgentPool& pool, std::shared_ptr<AgentRuntime> runtime,
                                                  AgentSession& session, std::string remembered,
                                                  Json answer) {
  if (!session.agent_modes) co_return;
  const Json& modes = base::json_member(answer, "modes");
  std::string agent_mode = current_mode_id_of(modes);
  if (modes.is_object()) session.modes = modes;
  if (remembered.empty() || remembered == agent_mode) co_return;
  // The adapter's serial is read now, because `runtime` is moved into the request below.
  const std::uint64_t adapter = runtime->serial;
  Json params = Json::object();
  params["sessionId"] = session.session_id;
  params["modeId"] = remembered;
  std::string method = "session/set_mode";
  const auto timeout = std::optional{pool.options.timings.set_mode};
  auto outcome = co_await send_agent_request(std::move(runtime), std::move(method), std::move(params), timeout);
  // Only a set_mode the agent accepted changes the recorded current mode.
  if (outcome) {
    set_current_mode_id(session.modes, remembered);
    co_return;
  }
  log_agent_line(fmt::format("[veltrane agent] could not put session {} back in {} mode: {}", session.key,
                             remembered, outcome.error()));
  // With no mode reported by the agent there is nothing to correct: for example, remembered
  // "plan", agent "default" and a failed set_mode send "default" to the host, but an empty agent
  // mode sends nothing.
  if (agent_mode.empty()) co_return;
  // The host still believes the remembered mode; tell it the agent's, as the agent itself would:
  // under the adapter's number and its own session id, so that it is applied in its place among
  // the adapter's updates, never after a newer one of them.
  Json update = Json::object();
  update["sessionUpdate"] = "current_mode_update";
  update["currentModeId"] = std::move(agent_mode);
  Json mode_update = Json::object();
  mode_update["sessionId"] = session.session_id;
  mode_update["update"] = std::move(update);
  pool.events.send(AgentUpdateEvent{std::move(mode_update), adapter});
}

// The caller holds the lock and the session's claim. A copy of the record is reopened with
// `session/load` when the agent supports it, and with `session/new` otherwise or when the load
// fails; only the answer is merged back after the lock is retaken. A session that no longer exists
// counts as success.
boost::asio::awaitable<std::expected<void, std::string>> recover_session(AgentPool& pool, AgentMutexGuard& guard,
                                                                         std::string session_key,
                                                                         AgentKey key) {
  AgentPoolState& state = pool.state;
  auto stored = state.sessions.find(session_key);
  if (stored == state.sessions.end()) co_return std::expected<void, std::string>{};
  // A copy, because the map entry may change or vanish while the lock is let go below.
  AgentSession record = stored->second;
  AgentAdapter* adapter = find_adapter(state.adapters, key);
  if (adapter == nullptr) co_return std::unexpected(std::string("agent is not running"));
  std::shared_ptr<AgentRuntime> runtime = adapter->runtime;
  const std::uint64_t adapter_id = adapter->id;
  // Load support counts only when the capability is exactly true.
  const bool can_load =
      base::json_member(base::json_member(adapter->init_result, "agentCapabilities"), "loadSession") == Json(true);
  const bool can_close = supports_session_close(adapter->init_result);
  // Read before the reopen replaces the record's modes, so the remembered mode can be asked for
  // again.
  std::string remembered = current_mode_id_of(record.modes);
  const auto open_timeout = std::optional{pool.options.timings.session_open};

  // The adapter's answers come through its lane, whose handlers take the pool's lock: it is let go
  // until the last answer. The caller's claim keeps every other reopen or park of this session out.
  guard.release();
  std::optional<Json> answer;
  if (can_load) {
    Json params = build_session_new_params(record);
    params["sessionId"] = record.session_id;
    // Updates for this session id stay muted until the load request has ended, and are unmuted
    // whether or not it succeeded.
    mute_session_updates(*runtime, record.session_id);
    forget_mcp_ready(*runtime, record.session_id);
    std::string method = "session/load";
    auto loaded = co_await send_agent_request(runtime, std::move(method), std::move(params), open_timeout);
    unmute_session_updates(*runtime, record.session_id);
    if (loaded) {
      std::string brand = key.brand;
      std::string session_id = record.session_id;
      co_await wait_for_grok_mcp(runtime, std::move(brand), std::move(session_id));
      record.last_used = pool.now();
      record.adapter_generation = adapter_id;
      // The route is bound before the lock is retaken, so updates that arrive under the restored
      // id reach this session.
      bind_session_route(pool, adapter_id, record.session_id, record.key);
      answer = std::move(*loaded);
    }
  }
  // A failed load falls back to a new session without reporting the load's error.
  if (!answer) {
    Json params = build_session_new_params(record);
    std::string method = "session/new";
    auto opened = co_await send_agent_request(runtime, std::move(method), std::move(params), open_timeout);
    if (!opened) {
      // The lock is taken back before each error return, since callers expect the guard held.
      guard = co_await pool.lock.async_lock();
      co_return std::unexpected(std::move(opened.error()));
    }
    const Json& id = base::json_member(*opened, "sessionId");
    if (!id.is_string()) {
      guard = co_await pool.lock.async_lock();
      co_return std::unexpected(std::string("agent returned no sessionId on recovery"));
    }
    std::string new_id = id.get<std::string>();
    std::string brand = key.brand;
    std::string waited_id = new_id;
    co_await wait_for_grok_mcp(runtime, std::move(brand), std::move(waited_id));
    bind_session_route(pool, adapter_id, new_id, record.key);
    // The new id and models replace the old ones. On the load path the record keeps its id and its
    // stored models.
    record.session_id = new_id;
    record.models = base::json_member(*opened, "models");
    record.last_used = pool.now();
    record.adapter_generation = adapter_id;
    answer = std::move(*opened);
  }
  Json restored_from = std::move(*answer);
  co_await restore_session_mode(pool, runtime, record, remembered, std::move(restored_from));
  guard = co_await pool.lock.async_lock();

  // Looked up again, since the old iterator may have been invalidated while the lock was released.
  stored = state.sessions.find(session_key);
  if (stored == state.sessions.end()) {
    // Closed while the adapter answered: it stays closed, and so does what was opened for it.
    pool.session_aliases.update([&](auto& aliases) {
      std::erase_if(aliases, [&](const auto& entry) { return entry.second == session_key; });
    });
    // The session opened for a record that has since been closed is closed too, when the adapter
    // allows it and is still running.
    if (can_close && is_runtime_alive(*runtime)) {
      guard.release();
      // Named: g++ 12 destroys temporaries of a co_await expression twice.
      SessionClose close{runtime, record.session_id};
      co_await send_session_close(pool, std::move(close));
      guard = co_await pool.lock.async_lock();
    }
    co_return std::expected<void, std::string>{};
  }
  // Only what the reopen sets: the busy and lane flags and the rest may have changed meanwhile. A
  // mode the agent reported meanwhile is newer than the one the reopen saw.
  AgentSession& kept = stored->second;
  // With remembered "plan", a reopen that set "plan" and an agent report of "code" made meanwhile,
  // the stored current mode becomes "code".
  if (record.agent_modes) {
    const std::string reported = current_mode_id_of(kept.modes);
    if (reported != remembered && !reported.empty()) set_current_mode_id(record.modes, reported);
    kept.modes = std::move(record.modes);
  }
  // Only these fields are written back, so flags changed while the lock was let go keep their new
  // values.
  kept.session_id = std::move(record.session_id);
  kept.models = std::move(record.models);
  kept.last_used = record.last_used;
  kept.adapter_generation = record.adapter_generation;
  co_return std::expected<void, std::string>{};
}

// Returns the adapter's runtime and the agent's session id. The session is claimed, its adapter
// started, room made by parking others, and the session reopened when it is not bound to the
// running generation.
boost::asio::awaitable<std::expected<LiveSession, std::string>> ensure_session(std::shared_ptr<AgentPool> pool,
                                                                               std::string session_key) {
  static constexpr std::string_view kUnknown = "unknown agent session - open the chat again";
  auto guard = co_await pool->lock.async_lock();
  AgentPoolState& state = pool->state;
  // Checked before claiming, so an unknown key fails at once instead of waiting for a claim.
  if (!state.sessions.contains(session_key)) co_return std::unexpected(std::string(kUnknown));
  // One caller at a time makes this session live; a second one waits and then finds it live.
  SessionExchange exchange = co_await claim_session(*pool, guard, session_key);
  auto found = state.sessions.find(session_key);
  // Claiming may have let the lock go, so the record is looked up again.
  if (found == state.sessions.end()) co_return std::unexpected(std::string(kUnknown));
  // Copied because the record may be gone after `ensure_adapter` releases the lock.
  AgentKey key = clone_agent_key(found->second.agent_key);
  std::optional<std::string> excluded = session_key;
  AgentKey started_key = key;
  // This session's key is passed as the one to exclude, the same way `enforce_session_limit`
  // leaves it out.
  auto started = co_await ensure_adapter(std::move(excluded), *pool, guard, std::move(started_key));
  if (!started) co_return std::unexpected(std::move(started.error()));
  const AgentAdapter* adapter = find_adapter(state.adapters, key);
  const std::uint64_t adapter_id = adapter != nullptr ? adapter->id : 0;
  found = state.sessions.find(session_key);
  // A zero generation means parked and a different one means bound to a replaced adapter; either
  // way room is made first, then the session is reopened.
  if (found != state.sessions.end() && found->second.adapter_generation != adapter_id) {
    co_await enforce_session_limit(*pool, guard, session_key);
    auto recovered = co_await recover_session(*pool, guard, session_key, key);
    if (!recovered) co_return std::unexpected(std::move(recovered.error()));
  }
  AgentAdapter* resident = find_adapter(state.adapters, key);
  found = state.sessions.find(session_key);
  if (resident == nullptr || found == state.sessions.end()) co_return std::unexpected(std::string(kUnknown));
  // The lock was let go while the adapter answered: the one that reopened the session may be gone.
  if (found->second.adapter_generation != resident->id) co_return std::unexpected(std::string("agent is not running"));
  // Marking the adapter as used keeps its idle time at zero for this exchange.
  resident->last_used = pool->now();
  co_return std::pair{resident->runtime, found->second.session_id};
}

// Sets whether the session holds its lane and refreshes its idle time. An unknown key is ignored.
boost::asio::awaitable<void> touch_session(std::shared_ptr<AgentPool> pool, std::string session_key, bool lane) {
  auto guard = co_await pool->lock.async_lock();
  auto found = pool->state.sessions.find(session_key);
  if (found == pool->state.sessions.end()) co_return;
  found->second.lane_held = lane;
  found->second.last_used = pool->now();
}

// Reports only whether the pool holds a record for the key, not whether it is live.
boost::asio::awaitable<bool> holds_session(std::shared_ptr<AgentPool> pool, std::string session_key) {
  auto guard = co_await pool->lock.async_lock();
  co_return pool->state.sessions.contains(session_key);
}

// ---- Modes ----

boost::asio::awaitable<void> record_session_mode(std::shared_ptr<AgentPool> pool, std::string session_key,
                                                 std::string mode_id) {
  // Records the mode in the host's copy only; nothing is sent to the agent.
  auto guard = co_await pool->lock.async_lock();
  auto found = pool->state.sessions.find(session_key);
  if (found != pool->state.sessions.end()) set_current_mode_id(found->second.modes, mode_id);
}

// When the agent handles modes, the session is made live, sent `session/set_mode` and the mode
// recorded; otherwise the mode is only recorded and an empty object returned.
boost::asio::awaitable<std::expected<Json, std::string>> set_session_mode(std::shared_ptr<AgentPool> pool,
                                                                          std::string session_key,
                                                                          std::string mode_id) {
  bool agent_modes = true;
  {
    // The lock is held only in this scope, because `ensure_session` and `record_session_mode` take
    // it themselves.
    auto guard = co_await pool->lock.async_lock();
    auto found = pool->state.sessions.find(session_key);
    // An unknown session leaves `agent_modes` true, so `ensure_session` reports it as unknown.
    if (found != pool->state.sessions.end()) agent_modes = found->second.agent_modes;
  }
  if (!agent_modes) {
    co_await record_session_mode(pool, session_key, mode_id);
    co_return Json::object();
  }
  auto live = co_await ensure_session(pool, session_key);
  if (!live) co_return std::unexpected(std::move(live.error()));
  Json params = Json::object();
  params["sessionId"] = std::move(live->second);
  params["modeId"] = mode_id;
  std::string method = "session/set_mode";
  const auto timeout = std::optional{pool->options.timings.set_mode};
  auto answer = co_await send_agent_request(std::move(live->first), std::move(method), std::move(params), timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The mode is recorded only after the agent has accepted it, so a refused mode leaves the stored
  // one unchanged.
  co_await record_session_mode(pool, session_key, mode_id);
  co_return std::move(*answer);
}

}  // namespace veltrane::host
