// The agent pool: the coding tools' adapter processes that one agent host runs and the ACP
// sessions open on them. `AgentPoolState` sits behind the pool's asynchronous lock, which with
// the start lock (held across one adapter's start and handshake) are the only locks of the agent
// host that may be held while waiting. The pool's lock is never held while an adapter is asked
// something (a start, `session/load`, `session/new`, `session/set_mode`, `session/close`): one
// adapter's silence must not hold up the others, nor its own lane, whose handlers take the lock.
// Every other member has a plain lock of its own, held only to copy or change a few fields and
// never together with another.
//
// This file holds the state, the pool's construction (`new_agent_pool`), the Claude adapter
// version and pins, the queries with which the start and the idle sweep choose adapters to close,
// the end of an adapter (`wait_adapter_exit`), and two rules of the ACP layer (own MCP servers,
// the Claude adapter's version failure). Starting adapters: agent/adapter_start.hpp.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent-host/src/agent/adapter_watch.hpp"
#include "agent-host/src/agent/launch.hpp"
#include "agent-host/src/agent/npm_acp.hpp"
#include "agent-host/src/agent/runtime.hpp"
#include "agent-host/src/session/agent_session.hpp"
#include "base/async/broadcast_notifier.hpp"
#include "base/async/mutex.hpp"
#include "base/async/task_group.hpp"
#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/process_async.hpp"

namespace veltrane::host {

// One resident adapter process. Move-only. Releasing it kills the process's group (the child was
// started with kill-on-drop); wait_adapter_exit also waits for the end.
struct AgentAdapter {
  // The process; its standard streams belong to the runtime and the stderr task.
  base::AsyncProcess child;
  // The `result` of the adapter's answer to `initialize`, unchanged.
  Json init_result{};
  // Set at the start and at each reuse; idle time is now minus this.
  std::chrono::steady_clock::time_point last_used{};
  std::shared_ptr<AgentRuntime> runtime{};
  std::shared_ptr<StderrTail> last_stderr{};
  // Set by the session opener once the adapter accepted `authenticate`.
  std::shared_ptr<std::atomic<bool>> authenticated{};
  // last_adapter_id + 1 at the start; ids only grow.
  std::uint64_t id = 0;
  // Grok Build: the sign-in file's last-write time when the process was started; none otherwise.
  std::optional<std::filesystem::file_time_type> grok_stamp{};
};

// What the pool keeps behind its asynchronous lock; read and changed only with the lock held.
struct AgentPoolState {
  // The pool's current agent; three empty texts at first.
  AgentKey current_key;
  std::unordered_map<AgentKey, AgentAdapter, AgentKeyHash> adapters;
  // Session key -> session. The key is the ACP id the session was opened with, unless another
  // session already had that key (one on another adapter that chose the same id).
  std::unordered_map<std::string, AgentSession> sessions;
  // The id the last start took (a failed start keeps its id taken); 0 at first.
  std::uint64_t last_adapter_id = 0;
};

// Brand -> pinned adapter version ("claude" is the only one written or read).
using AdapterPins = std::map<std::string, std::string>;

// An ACP session id as one adapter process (its id, AgentAdapter::id) knows it. Adapters choose
// their ids freely, so two of them may use the same one: only the pair names one session.
struct AdapterSessionId {
  std::uint64_t adapter = 0;
  std::string session_id;
  friend auto operator<=>(const AdapterSessionId&, const AdapterSessionId&) = default;
};

// An agent's child session, reported by its parent's `subagent_update`.
struct ChildSession {
  std::string parent;
  bool active = true;
};

// The workspace's Gemini key, when it has one that is not empty.
using GeminiKeySource = std::function<std::optional<std::string>()>;

// The pool's periods and limits.
struct PoolTimings {
  // The handshake's timer period, and the longest standard-error silence it accepts.
  std::chrono::milliseconds init_quiet_limit{120'000};
  // The handshake fails at the first timer check after this much time since the start.
  std::chrono::milliseconds init_total_limit{900'000};
  // Working folders last written longer ago than this are removed.
  std::chrono::seconds session_dir_max_age{604'800};
  // The adapters' ACP runtimes.
  AcpTimings acp;
  // `authenticate` of a session opener signing an adapter in.
  std::chrono::milliseconds authenticate{45'000};
  // `session/new` of an opened or reopened session, `session/load`; `session/set_mode`.
  std::chrono::milliseconds session_open{120'000};
  std::chrono::milliseconds set_mode{120'000};
  // Each `session/close` of parking, closing and the model probe.
  std::chrono::milliseconds session_close{10'000};
  // `npm view` asking for the newest Claude adapter.
  std::chrono::milliseconds npm_view{30'000};
};

// What a pool is built with beside its folder and event channel.
struct PoolOptions {
  PoolTimings timings;
  AdapterVersions versions;
  InstallHints hints;
  std::string token_prefix{kDefaultTokenPrefix};
  // Every "now" of the pool; must outlive the pool and its tasks.
  const base::Clock* clock = &base::system_clock();
};

// Eviction runs while this many adapters or more are resident; the eviction line prints it.
inline constexpr std::size_t kMaxResidentAdapters = 6;

// The agent host's one agent manager. Shared (std::shared_ptr) by the host, its tasks and every
// thread session; built only by new_agent_pool.
struct AgentPool {
  AgentPool(std::filesystem::path home, AgentEventSender events,
            std::shared_ptr<base::async::TaskGroup> tasks, PoolOptions options);

  // The pool's asynchronous lock and what it guards.
  base::async::AsyncMutex lock;
  AgentPoolState state;  // only with `lock` held
  // Adapter starts go one at a time on this lock, never holding `lock` across the process start
  // and handshake (agent/adapter_start.hpp); taken before `lock`, never while holding it.
  base::async::AsyncMutex start_lock;

  // The agent host's folder; never changes.
  const std::filesystem::path home;
  // Each adapter's runtime gets a copy.
  const AgentEventSender events;
  // The room in each adapter's lane, which its reader waits for (host/update_pump makes lanes).
  const std::shared_ptr<LaneRooms> lane_rooms = std::make_shared<LaneRooms>();
  // The host's task group: every task the pool starts (stderr watches, stops of evicted adapters)
  // goes through it. Its executor runs the adapters' I/O.
  const std::shared_ptr<base::async::TaskGroup> tasks;
  const PoolOptions options;

  base::Locked<GeminiKeySource> gemini_key_source;
  base::Locked<AdapterPaths> adapter_paths;
  base::Locked<AdapterPins> adapter_pins;
  base::Locked<std::string> builtin_claude_adapter_version;
  // The ACP session of each session open on an adapter -> the session's key: how the messages of
  // an adapter find their session. One entry per session, replaced when it is reopened.
  base::Locked<std::map<AdapterSessionId, std::string>> session_aliases;
  // Child ACP session (on the adapter that reported it) -> its root session.
  base::Locked<std::map<AdapterSessionId, ChildSession>> child_sessions;
  // The sessions with an exchange with their adapter under way while the pool's lock is let go
  // (reopening or parking, ensuring): one at a time per session. Claimed and released through
  // `SessionExchange` (agent/sessions.hpp); `session_exchange_ended` wakes those waiting for one.
  base::Locked<std::unordered_set<std::string>> session_exchanges;
  base::async::BroadcastNotifier session_exchange_ended;
  // The status document last built.
  base::Locked<Json> last_status;
  // The Grok Build sign-in file's path, once known.
  base::Locked<std::optional<std::filesystem::path>> grok_auth_path_cache;

  // Now, on the pool's clock.
  std::chrono::steady_clock::time_point now() const { return options.clock->steady_now(); }
};

// Builds the pool of an agent host: reads `adapter-pins.json` in `home` (a missing or unreadable
// file, or one that is not a JSON object of texts, gives no pins, silently), points program lookup
// at the installed Node.js runtime (or at no extra folder when none is installed), and starts with
// empty tables, empty adapter paths, the built-in Claude version of `options.versions`, a Gemini
// key source that gives none and the initial status document. No failure.
std::shared_ptr<AgentPool> new_agent_pool(std::filesystem::path home, AgentEventSender events,
                                          std::shared_ptr<base::async::TaskGroup> tasks,
                                          PoolOptions options = {});

// Replaces the pool's Gemini key source.
void with_gemini_key_source(AgentPool& pool, GeminiKeySource source);

// The status document of a pool with nothing running.
Json initial_agent_status();

// Stores the five adapter paths, each trimmed, at once. Adapters already running keep theirs.
void set_adapter_paths(AgentPool& pool, std::string_view claude_acp, std::string_view codex_acp,
                       std::string_view antigravity_acp, std::string_view cursor_cli,
                       std::string_view grok_cli);

// ---- Claude adapter version and pins ----

// A version as three numbers; 0.0.0 stands for a text that is no version.
struct AdapterVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const AdapterVersion&, const AdapterVersion&) = default;
};

// Trims, drops leading "v"s, cuts at the first "-" or "+", and reads the first three "."-separated
// pieces as decimal numbers (more are ignored); anything missing or invalid gives 0.0.0.
AdapterVersion parse_adapter_version(std::string_view text);

// The Claude adapter version in force: the "claude" pin when it is strictly newer than the
// built-in version (pinned), else the built-in version. Never waits on the pool's lock.
ClaudeAdapterVersion claude_adapter_version(const AgentPool& pool);

// Pins `version` for `brand`: the table keeps it from now on, and the whole table is written to
// HOME/adapter-pins.json (pretty, atomically: a reader never sees half a file). Fails with
// "could not save the adapter pin: {}"; the pin stays in force for this process all the same.
std::expected<void, std::string> save_adapter_pin(AgentPool& pool, std::string_view brand,
                                                  std::string_view version);

// The folder and versions that the adapter availability rules read.
AdapterSettings adapter_settings(const AgentPool& pool);

// ---- Queries over the resident adapters (the caller holds the pool's lock) ----

// One resident adapter as the selections see it.
struct AdapterIdleEntry {
  AgentKey agent_key;
  std::chrono::nanoseconds idle{0};  // now minus last_used, never negative
  bool busy = false;                 // a session of its key runs a prompt
};

// The adapter stored under `key`, or null.
AgentAdapter* find_adapter(std::unordered_map<AgentKey, AgentAdapter, AgentKeyHash>& adapters,
                           const AgentKey& key);

// Whether a session of `key` has its busy flag set (the lane flag does not count).
bool adapter_has_session(const std::unordered_map<std::string, AgentSession>& sessions,
                         const AgentKey& key);

// One entry per resident adapter, in the table's order.
std::vector<AdapterIdleEntry> list_idle_adapter_keys(const AgentPoolState& state,
                                                     std::chrono::steady_clock::time_point now);

// A copy of current_key when its adapter is resident and can close sessions (an object at
// agentCapabilities.sessionCapabilities.close of its initialize result); none otherwise.
std::optional<AgentKey> closable_adapter_key(const AgentPoolState& state);

// The keys of the entries that are not busy, not `spare_a` nor `spare_b`, and idle for at least
// `min_idle`, longest idle first (a stable sort).
std::vector<AgentKey> adapters_to_evict(const std::vector<AdapterIdleEntry>& entries,
                                        const std::optional<AgentKey>& spare_a,
                                        const std::optional<AgentKey>& spare_b,
                                        std::chrono::nanoseconds min_idle);

// The working folders of the pool's sessions.
std::vector<std::filesystem::path> session_folders(const AgentPoolState& state);

// ---- Ending adapters ----

// Ends an adapter taken out of the table: kills its process group (the adapter and what it
// started, an npx child included) unless it has been reaped, waits for the process to end and
// releases everything the adapter held. No result, no error; an adapter that had failed on its own
// gets its last stderr lines logged (StderrTail). Cancelled part-way, the adapter is released at
// that point and its group killed all the same.
boost::asio::awaitable<void> wait_adapter_exit(AgentAdapter adapter);

// The last-write time of Grok Build's sign-in file; none when its path is unknown or it cannot be
// read. Compared for equality only.
std::optional<std::filesystem::file_time_type> grok_sign_in_stamp(AgentPool& pool);

// ---- Rules the ACP layer relies on ----

// An MCP server address normalised for comparison: white space trimmed at both ends, every
// trailing "/" removed, ASCII letters lower-cased.
std::string normalize_mcp_url(std::string_view url);

// Whether a server of a project's MCP configuration (its name and entry) is the product's own and
// must be denied to the agent. `task` widens the name rule to "veltrane-*" and "veltrane_*" in any
// case; `session_url` is already normalised. The session's own server name "veltrane-session" is
// never denied by name, whatever its address.
bool is_own_mcp_server(std::string_view name, const nlohmann::ordered_json& entry, bool task,
                       std::string_view session_url);

// The installed and the required Claude Code versions named by the Claude adapter's failure
// "... Claude Code {installed} does not support this model ... version {required} or newer is
// required ...", both trimmed and non-empty; nothing when the text is not that failure.
std::optional<std::pair<std::string, std::string>> parse_claude_version_error(std::string_view text);

// ---- Sessions by working folder (agent/pool_folders.cpp) ----

// The working folders of the sessions that run a prompt (takes the pool's lock only to copy).
boost::asio::awaitable<std::vector<std::filesystem::path>> list_busy_session_folders(
    std::shared_ptr<AgentPool> pool);

// Closes every session whose working folder is one of `folders` or lies inside one (resolved
// paths, compared component by component), in table order. Their records leave the table in one
// hold of the pool's lock, so that none of them can be used or reopened from then on; the
// `session/close` requests follow without the lock.
boost::asio::awaitable<void> close_sessions_in_folders(std::shared_ptr<AgentPool> pool,
                                                       std::vector<std::filesystem::path> folders);

}  // namespace veltrane::host
