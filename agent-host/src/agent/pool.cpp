/*
 * Builds the agent pool and answers the questions that the start and the idle sweep ask about
 * resident adapters. Construction first registers the Node.js runtime folder for program lookup,
 * then reads the Claude pin table from HOME, which later Claude version choices compare against
 * the built-in version. The query functions only read or copy AgentPoolState, so the caller must
 * already hold the pool's lock. list_idle_adapter_keys feeds adapters_to_evict, and a chosen
 * adapter taken out of the table is then ended through wait_adapter_exit.
 */
#include "agent-host/src/agent/pool.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "agent-host/src/agent/acp.hpp"
#include "agent-host/src/agent/node_rt.hpp"
#include "agent-host/src/orderings.hpp"
#include "agent-host/src/tools/checks.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "base/atomic_file.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

// ---- Construction ----

namespace {

// The pins of HOME/adapter-pins.json: a JSON object whose members are all texts; anything else
// (no file, unreadable, not JSON, another shape, one member that is no text) gives none.
AdapterPins read_adapter_pins(const fs::path& home) {
  auto bytes = base::read_whole_file(home / "adapter-pins.json");
  // A missing or unreadable file is not an error. It simply yields an empty table, so the built-in
  // Claude version stays in force.
  if (!bytes) return {};
  auto parsed = base::parse_json(*bytes);
  if (!parsed || !parsed->is_object()) return {};
  AdapterPins pins;
  for (const auto& [brand, version] : parsed->items()) {
    // A single non-text member throws away the whole table, not just that member. For example,
    // {"claude":"1.2.0","x":3} gives no pins at all.
    if (!version.is_string()) return {};
    pins.insert_or_assign(brand, version.get<std::string>());
  }
  return pins;
}

}  // namespace

// The fields match a pool with nothing running: brand "claude", not running, no sessions, empty
// model and effort, and zero running capacity.
Json initial_agent_status() {
  Json status = Json::object();
  status["brand"] = "claude";
  status["running"] = false;
  status["sessions"] = Json::array();
  Json config = Json::object();
  config["model"] = "";
  config["effort"] = "";
  status["config"] = std::move(config);
  Json capacity = Json::object();
  capacity["running"] = 0;
  status["capacity"] = std::move(capacity);
  return status;
}

AgentPool::AgentPool(fs::path home_folder, AgentEventSender event_sender,
                     std::shared_ptr<base::async::TaskGroup> task_group, PoolOptions pool_options)
    : home(std::move(home_folder)),
      events(std::move(event_sender)),
      tasks(std::move(task_group)),
      options(std::move(pool_options)),
      gemini_key_source(GeminiKeySource([] { return std::optional<std::string>(); })),
      adapter_pins(read_adapter_pins(home)),
      builtin_claude_adapter_version(options.versions.builtin_claude),
      last_status(initial_agent_status()) {}

std::shared_ptr<AgentPool> new_agent_pool(fs::path home, AgentEventSender events,
                                          std::shared_ptr<base::async::TaskGroup> tasks, PoolOptions options) {
  // Program lookup is pointed at the runtime folder before the pool exists, so any adapter the
  // pool starts later already sees it.
  set_extra_program_dir(node_exe_path(home));
  return std::make_shared<AgentPool>(std::move(home), std::move(events), std::move(tasks), std::move(options));
}

void with_gemini_key_source(AgentPool& pool, GeminiKeySource source) { pool.gemini_key_source.set(std::move(source)); }

void set_adapter_paths(AgentPool& pool, std::string_view claude_acp, std::string_view codex_acp,
                       std::string_view antigravity_acp, std::string_view cursor_cli, std::string_view grok_cli) {
  // Input made only of white space becomes an empty path.
  auto text = [](std::string_view s) { return std::string(base::trim_white_space(s)); };
  // All five paths are replaced in one set, so a reader sees either all old paths or all new ones,
  // never a mix.
  pool.adapter_paths.set(AdapterPaths{text(claude_acp), text(codex_acp), text(antigravity_acp),
                                      text(cursor_cli), text(grok_cli)});
}

// ---- Claude adapter version and pins ----

AdapterVersion parse_adapter_version(std::string_view text) {
  text = base::trim_white_space(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  // For example, " v1.2.3-beta+7 " becomes "1.2.3" at this point, and "vv2.0.1" becomes "2.0.1".
  text = text.substr(0, text.find_first_of("-+"));
  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    // from_chars rejects signs, spaces and values that overflow 64 bits, and any of these gives
    // 0.0.0. For example, "1.x.3" fails on its second piece.
    if (piece.empty() || error != std::errc() || end != piece.data() + piece.size()) return {};
    if (i < 2) {
      if (dot == std::string_view::npos) return {};
      text.remove_prefix(dot + 1);
    }
  }
  return AdapterVersion{parts[0], parts[1], parts[2]};
}

ClaudeAdapterVersion claude_adapter_version(const AgentPool& pool) {
  std::string builtin = pool.builtin_claude_adapter_version.get();
  auto pinned = pool.adapter_pins.read([](const AdapterPins& pins) -> std::optional<std::string> {
    auto it = pins.find("claude");
    if (it == pins.end()) return std::nullopt;
    return it->second;
  });
  // The pin wins only when it is strictly newer. For example, pin "2.1.0" over built-in "2.0.5" is
  // used, but an equal, older or unparsable pin (0.0.0) leaves the built-in version in force.
  if (pinned && parse_adapter_version(*pinned) > parse_adapter_version(builtin))
    return ClaudeAdapterVersion{std::move(*pinned), true};
  return ClaudeAdapterVersion{std::move(builtin), false};
}

std::expected<void, std::string> save_adapter_pin(AgentPool& pool, std::string_view brand,
                                                  std::string_view version) {
  // Under the pins lock throughout, so that two saves write their tables in the order they made them.
  return pool.adapter_pins.update([&](AdapterPins& pins) -> std::expected<void, std::string> {
    // The pin enters the in-memory table before anything is written, so it stays in force even
    // when the write below fails.
    pins.insert_or_assign(std::string(brand), std::string(version));
    Json table = Json::object();
    // The whole table is written out, not just this brand, so earlier pins survive the rewrite.
    for (const auto& [name, pinned] : pins) table[name] = pinned;
    std::error_code error;
    fs::create_directories(pool.home, error);
    // If the folder cannot be created, the write is skipped and that error is reported.
    if (!error) {
      auto written = base::write_file_atomically(pool.home / "adapter-pins.json", base::dump_json_pretty(table));
      if (!written) error = written.error();
    }
    if (error) return std::unexpected(fmt::format("could not save the adapter pin: {}", error.message()));
    return {};
  });
}

AdapterSettings adapter_settings(const AgentPool& pool) {
  // This uses the version in force, which may be the pin rather than the built-in version.
  return AdapterSettings{pool.home, claude_adapter_version(pool).version, pool.options.versions};
}

// ---- Queries ----

AgentAdapter* find_adapter(std::unordered_map<AgentKey, AgentAdapter, AgentKeyHash>& adapters, const AgentKey& key) {
  auto it = adapters.find(key);
  return it == adapters.end() ? nullptr : &it->second;
}

bool adapter_has_session(const std::unordered_map<std::string, AgentSession>& sessions, const AgentKey& key) {
  // Only sessions that are running a prompt count. Idle sessions on the adapter do not protect it
  // from eviction.
  return std::any_of(sessions.begin(), sessions.end(),
                     [&](const auto& entry) { return entry.second.busy && entry.second.agent_key == key; });
}

std::vector<AdapterIdleEntry> list_idle_adapter_keys(const AgentPoolState& state,
                                                     std::chrono::steady_clock::time_point now) {
  std::vector<AdapterIdleEntry> entries;
  entries.reserve(state.adapters.size());
  for (const auto& [key, adapter] : state.adapters) {
    // If `now` lies before last_used, the idle time is clamped to zero rather than going negative.
    const auto idle = now > adapter.last_used ? now - adapter.last_used : std::chrono::nanoseconds(0);
    entries.push_back(AdapterIdleEntry{clone_agent_key(key), idle, adapter_has_session(state.sessions, key)});
  }
  return entries;
}

std::optional<AgentKey> closable_adapter_key(const AgentPoolState& state) {
  auto it = state.adapters.find(state.current_key);
  if (it == state.adapters.end()) return std::nullopt;
  static const Json::json_pointer close_at("/agentCapabilities/sessionCapabilities/close");
  const Json& result = it->second.init_result;
  // The close capability must be present as an object. If it is absent, or is a value such as
  // `true`, there is no closable key.
  if (!result.contains(close_at) || !result.at(close_at).is_object()) return std::nullopt;
  return clone_agent_key(state.current_key);
}

std::vector<AgentKey> adapters_to_evict(const std::vector<AdapterIdleEntry>& entries,
                                        const std::optional<AgentKey>& spare_a,
                                        const std::optional<AgentKey>& spare_b,
                                        std::chrono::nanoseconds min_idle) {
  std::vector<const AdapterIdleEntry*> kept;
  for (const auto& entry : entries) {
    // Busy adapters and those used within `min_idle` are never candidates, whatever their count.
    if (entry.busy || entry.idle < min_idle) continue;
    if ((spare_a && *spare_a == entry.agent_key) || (spare_b && *spare_b == entry.agent_key)) continue;
    kept.push_back(&entry);
  }
  // The sort moves pointers, so keys are copied only once, for the kept entries.
  sort_by_two_counts_desc(std::span(kept), [](const AdapterIdleEntry* entry) { return idle_time_of(entry->idle); });
  std::vector<AgentKey> keys;
  for (const auto* entry : kept) keys.push_back(clone_agent_key(entry->agent_key));
  return keys;
}

std::vector<fs::path> session_folders(const AgentPoolState& state) {
  std::vector<fs::path> folders;
  for (const auto& [key, session] : state.sessions)
    if (!session.cwd.empty()) folders.push_back(session.cwd);
  return folders;
}

// ---- Ending adapters ----

boost::asio::awaitable<void> wait_adapter_exit(AgentAdapter adapter) {
  // The whole group: an adapter started through npx is npx's child, and killing npx alone would
  // leave it running with our pipes. How it ended goes to its stderr tail: one that had already
  // failed on its own gets its last lines logged, whichever road took it out of the table.
  co_await end_adapter_process(std::move(adapter.child), adapter.last_stderr);
}

std::optional<fs::file_time_type> grok_sign_in_stamp(AgentPool& pool) {
  auto path = pool.grok_auth_path_cache.get();
  // Only a found path is cached. A failed lookup is tried again on each call.
  if (!path) {
    path = grok_auth_path();
    if (!path) return std::nullopt;
    pool.grok_auth_path_cache.set(*path);
  }
  std::error_code error;
  const auto stamp = fs::last_write_time(*path, error);
  // A file that is missing or unreadable gives none rather than an error.
  if (error) return std::nullopt;
  return stamp;
}

}  // namespace veltrane::host
