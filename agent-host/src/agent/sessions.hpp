// The pool's session side: making a session live again after its adapter went away
// (`ensure_session`, `recover_session` with `session/load` or `session/new` and the mode put back),
// parking and closing sessions (`session/close` only where the adapter can take it), the limit on
// idle live sessions with the lists the idle sweep uses, session modes, and the shutdown of every
// adapter. Opening sessions: sessions_open.hpp; routing their messages: sessions_routing.hpp.
//
// Functions that take an `AgentPoolState&` run under the pool's lock, which their caller holds
// for the whole call. Those that take the caller's `AgentMutexGuard` hold the lock on entry and on
// return but let it go while the adapter answers: whatever the caller looked up before must be
// looked up anew. The others take it themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/adapter_start.hpp"
#include "agent-host/src/agent/pool.hpp"

namespace veltrane::host {

// Live sessions that are neither busy nor in a lane beyond this many are parked; the parking line
// prints it.
inline constexpr std::size_t kMaxIdleLiveSessions = 4;

// ---- One exchange at a time per session ----

// A session's claim on an exchange with its adapter (see AgentPool::session_exchanges): taken with
// the pool's lock held, given back when it goes (also when its task is abandoned), which wakes
// whoever waits for the session.
class SessionExchange {
 public:
  SessionExchange() = default;
  SessionExchange(SessionExchange&& other) noexcept;
  SessionExchange& operator=(SessionExchange&& other) noexcept;
  SessionExchange(const SessionExchange&) = delete;
  SessionExchange& operator=(const SessionExchange&) = delete;
  ~SessionExchange();
  explicit operator bool() const { return pool_ != nullptr; }

  // Claims `key` when no exchange of it is under way; an empty claim otherwise.
  static SessionExchange try_claim(AgentPool& pool, std::string key);

 private:
  SessionExchange(AgentPool* pool, std::string key) : pool_(pool), key_(std::move(key)) {}
  void give_back();
  AgentPool* pool_ = nullptr;
  std::string key_;
};

// Whether an exchange of the session `key` is under way.
bool session_exchange_under_way(const AgentPool& pool, const std::string& key);

// Claims the session `key`, first waiting (the pool's lock let go) while another exchange of it is
// under way. `guard` holds the pool's lock on entry and on return.
boost::asio::awaitable<SessionExchange> claim_session(AgentPool& pool, AgentMutexGuard& guard, std::string key);

// ---- Parking and closing ----

// The ACP session that a `session/close` would end: sent only where the adapter can take it.
struct SessionClose {
  std::shared_ptr<AgentRuntime> runtime;
  std::string session_id;
};

// Whether an initialize result has an object (of any content) at
// agentCapabilities.sessionCapabilities.close.
bool supports_session_close(const Json& init_result);

// The `session/close` for `session_id` when the adapter under `key` is resident, is the one with
// id `adapter_id`, is alive and can close sessions; nothing otherwise. Under the pool's lock.
std::optional<SessionClose> session_close_for(AgentPoolState& state, const AgentKey& key,
                                              std::string session_id, std::optional<std::uint64_t> adapter_id);

// Sends the `session/close` (no pool lock held); a failed request is logged.
boost::asio::awaitable<void> send_session_close(const AgentPool& pool, SessionClose close);

// Parks the session: unbinds it (adapter id 0; the record stays), then closes its ACP session in
// its adapter without the pool's lock, the session claimed meanwhile (waits for an exchange of it
// under way first). An unknown key does nothing.
boost::asio::awaitable<void> park_session(AgentPool& pool, AgentMutexGuard& guard, std::string key);

// Takes the session out of the table and forgets its aliases and child sessions; the
// `session/close` of its ACP session that the caller sends once the lock is let go.
std::optional<SessionClose> take_session_for_close(AgentPool& pool, AgentPoolState& state, const std::string& key);

// Removes the session (take_session_for_close), then closes its ACP session without the lock.
boost::asio::awaitable<void> close_session_in_adapter(AgentPool& pool, AgentMutexGuard& guard, std::string key);

// Takes the pool's lock and closes the session.
boost::asio::awaitable<void> close_session(std::shared_ptr<AgentPool> pool, std::string key);

// The working folders of every session (takes the pool's lock).
boost::asio::awaitable<std::vector<std::filesystem::path>> list_session_folders(
    std::shared_ptr<AgentPool> pool);

// ---- Limits and idle lists ----

// One live session as the selections see it.
struct LiveSessionEntry {
  std::string session_key;
  std::chrono::nanoseconds idle{0};  // now minus last_used, never negative
  bool busy = false;                 // busy or in a lane
};

// The live sessions (bound to the resident, alive adapter of their key), in the table's order,
// without `leave_out`. A session with an exchange under way counts as busy. The idle sweep's
// session list too.
std::vector<LiveSessionEntry> collect_session_map_entries(const AgentPool& pool, const AgentPoolState& state,
                                                          const std::optional<std::string>& leave_out,
                                                          std::chrono::steady_clock::time_point now);

// The keys to park so that at most `limit` entries that are not busy remain: longest idle first
// (a stable sort).
std::vector<std::string> sessions_over_limit(const std::vector<LiveSessionEntry>& entries,
                                             std::size_t limit);

// Parks the live sessions over `limit`, without `leave_out`, logging the parking line before each.
// The list is taken again after each park, which lets the lock go while the adapter answers.
boost::asio::awaitable<void> park_idle_sessions_over_limit(AgentPool& pool, AgentMutexGuard& guard,
                                                           std::optional<std::string> leave_out,
                                                           std::size_t limit);

// Parks the live sessions idle for at least `min_idle`, logging "parking the idle session {}"
// before each; the list taken again after each park.
boost::asio::awaitable<void> park_idle_sessions(AgentPool& pool, AgentMutexGuard& guard,
                                                std::chrono::nanoseconds min_idle);

// Unpinned live sessions other than the one being opened or reopened that may stay live.
inline constexpr std::size_t kSessionsKeptWhenMakingRoom = 3;

// Makes room for one more live session: parks the live sessions that are neither busy nor in a
// lane beyond three, longest idle first, leaving `leave_out` (the session being reopened) out of
// the count. The caller holds the pool's lock through `guard`.
boost::asio::awaitable<void> enforce_session_limit(AgentPool& pool, AgentMutexGuard& guard,
                                                   std::optional<std::string> leave_out);

// The keys of the entries that are not busy and idle for at least `min_idle`, in list order.
std::vector<std::string> collect_idle_sessions(const std::vector<LiveSessionEntry>& entries,
                                               std::chrono::nanoseconds min_idle);

// The session (live or not) with the earliest last use that is neither busy nor in a lane.
std::optional<std::string> longest_idle_session(
    const std::unordered_map<std::string, AgentSession>& sessions);

// Takes the pool's lock and ends every adapter in turn, then forgets every session and alias.
boost::asio::awaitable<void> shutdown_adapters(std::shared_ptr<AgentPool> pool);

// ---- Making a session live ----

// The session's `session/new` params.
Json build_session_new_params(const AgentSession& session);

// The text at `currentModeId` of an object; empty otherwise.
std::string current_mode_id_of(const Json& modes);
// Sets `currentModeId` of an object (in place when present, else last); anything else unchanged.
void set_current_mode_id(Json& modes, std::string_view mode_id);

// The brand's modes object from the brand registry, or null when the brand does not use levels or
// has no mode surface.
Json build_session_modes(std::string_view brand);

// The MCP server sources of a working folder: its `.mcp.json`, Claude Code's configuration, and
// that configuration's `projects` entry for the folder (exact text), those present, in order.
std::vector<Json> read_project_mcp_servers(const std::filesystem::path& cwd);

// Takes the answer's modes into the record (agent modes only) and puts the remembered mode back
// with session/set_mode when the answer reports another. A refusal is logged, never returned, and
// the agent's own current mode, when it named one, goes to the host as a `current_mode_update` so
// that the rest of the host follows the agent: sent as the adapter's own (its number, the session's
// id there; the route to the session is bound first), so that it keeps its place among the
// adapter's updates.
boost::asio::awaitable<void> restore_session_mode(const AgentPool& pool,
                                                  std::shared_ptr<AgentRuntime> runtime,
                                                  AgentSession& session, std::string remembered,
                                                  Json answer);

// Reopens the session on the adapter under `key` (which the caller made resident): `session/load`
// when the adapter can load sessions (its history muted), else or after a failed load
// `session/new` (a new id, aliased). The caller holds the session's claim (claim_session) and the
// pool's lock through `guard`, which is let go from the first request to the last answer. The
// record changes only on success, and only the fields the reopen sets; a session closed meanwhile
// stays closed, and what was opened for it is closed in the adapter.
boost::asio::awaitable<std::expected<void, std::string>> recover_session(AgentPool& pool,
                                                                         AgentMutexGuard& guard,
                                                                         std::string session_key,
                                                                         AgentKey key);

// A session's adapter runtime and the ACP session id that adapter knows it by.
using LiveSession = std::pair<std::shared_ptr<AgentRuntime>, std::string>;

// Makes the session live (its adapter running, its ACP session open there) and gives the runtime
// and the session's ACP session id. Takes the pool's lock, and the session's claim for the whole
// call; the lock is let go while the adapter starts and while it answers the reopen. "agent is not
// running" when the adapter that reopened the session has gone meanwhile.
boost::asio::awaitable<std::expected<LiveSession, std::string>> ensure_session(std::shared_ptr<AgentPool> pool,
                                                                               std::string session_key);

// Takes the lock; sets the session's lane flag and last use. Unknown keys do nothing.
boost::asio::awaitable<void> touch_session(std::shared_ptr<AgentPool> pool, std::string session_key,
                                           bool lane);

// Whether the pool holds a session under the key (live, parked or on a stopped adapter).
boost::asio::awaitable<bool> holds_session(std::shared_ptr<AgentPool> pool, std::string session_key);

// ---- Modes ----

// Puts the session into `mode_id` (not checked against its modes). A session whose modes came
// from the brand registry only records it and answers {}; otherwise the session is made live and
// `session/set_mode` sent without the pool's lock: its result, recorded once the agent accepted
// it, or the failure of ensure_session or of the request (the recorded mode unchanged).
boost::asio::awaitable<std::expected<Json, std::string>> set_session_mode(std::shared_ptr<AgentPool> pool,
                                                                          std::string session_key,
                                                                          std::string mode_id);

// Sets the recorded current mode of the session (when its modes are an object). Unknown keys do
// nothing.
boost::asio::awaitable<void> record_session_mode(std::shared_ptr<AgentPool> pool, std::string session_key,
                                                 std::string mode_id);

}  // namespace veltrane::host
