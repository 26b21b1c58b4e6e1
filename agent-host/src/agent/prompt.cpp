/*
 * Sends a chat's prompt to its agent session while keeping the session's busy flag accurate, and
 * reads an adapter's models through a session opened only for that purpose. prompt_session is the
 * entry point. It may first move the session to a requested agent key, parking it before the move.
 * It then marks the session busy, arms a PromptFinish guard and sends through send_prompt. On a
 * Claude version error it runs update_claude_adapter (npm lookup, pin save, restart_for_session)
 * and retries once, then disarms the guard and awaits finish_prompt itself. Reads and writes of
 * pool->state here happen under pool->lock, and the agent requests go out with the lock released.
 */
#include "agent-host/src/agent/prompt.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent-host/src/agent/adapter_start.hpp"
#include "agent-host/src/agent/sessions.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/process_async.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

namespace {

// After every prompt: the session is no longer busy, and the idle live sessions beyond the limit
// are parked.
boost::asio::awaitable<void> finish_prompt(std::shared_ptr<AgentPool> pool, std::string session_key) {
  // Both steps run under one lock, so parking sees the flag already cleared. A session removed
  // meanwhile still lets parking run, so the cap holds after every prompt.
  auto guard = co_await pool->lock.async_lock();
  auto found = pool->state.sessions.find(session_key);
  if (found != pool->state.sessions.end()) {
    found->second.busy = false;
    found->second.last_used = pool->now();
  }
  co_await park_idle_sessions_over_limit(*pool, guard, std::nullopt, kMaxIdleLiveSessions);
}

// Runs finish_prompt when the prompt task ends without reaching it (an exception, or the task
// abandoned and its frame destroyed): a session left busy would never be parked nor its adapter
// evicted, and would count as running for ever.
class PromptFinish {
 public:
  PromptFinish(std::shared_ptr<AgentPool> pool, std::string session_key)
      : pool_(std::move(pool)), session_key_(std::move(session_key)) {}
  // Not copyable: a copy would run the cleanup a second time for the same prompt.
  PromptFinish(const PromptFinish&) = delete;
  PromptFinish& operator=(const PromptFinish&) = delete;
  ~PromptFinish() {
    // A null pool means disarm was called, so the normal path has already handled the cleanup.
    if (!pool_) return;
    // A destructor cannot co_await, so finish_prompt is spawned on the pool's task set. A false
    // return from spawn is taken to mean the host is stopping.
    if (pool_->tasks->spawn(finish_prompt(pool_, session_key_))) return;
    // The host is stopping: clear the flag if the pool is free, parking is moot now.
    if (auto guard = pool_->lock.try_lock()) {
      auto found = pool_->state.sessions.find(session_key_);
      if (found != pool_->state.sessions.end()) found->second.busy = false;
    }
  }
  // The prompt finishes normally: the caller awaits finish_prompt itself.
  void disarm() { pool_.reset(); }

 private:
  std::shared_ptr<AgentPool> pool_;
  std::string session_key_;
};

// Every published npm version is ASCII letters, digits, ".", "+" and "-"; anything else must not
// reach a command line or the pins file.
bool is_plain_version_text(std::string_view text) {
  // Empty text is rejected too. For example, "1.2.3-beta.1" passes, while "1.2.3 " fails on the
  // space, which is why the caller trims first.
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
           c == '-';
  });
}

// Restarts the session's Claude adapter on the pinned version and reopens the session there.
boost::asio::awaitable<std::expected<void, std::string>> restart_for_session(std::shared_ptr<AgentPool> pool,
                                                                             std::string session_key) {
  // The lock is held for the whole restart, so no other task can use the adapter or reopen the
  // session between stopping the old adapter and recovering the session.
  auto guard = co_await pool->lock.async_lock();
  AgentPoolState& state = pool->state;
  // The claim's result stays in scope until the restart returns.
  SessionExchange exchange = co_await claim_session(*pool, guard, session_key);
  auto found = state.sessions.find(session_key);
  // The lookup comes after the claim, because the claim awaits and the session may have been
  // removed in the meantime.
  if (found == state.sessions.end()) co_return std::unexpected(std::string("the chat's session is gone"));
  AgentKey key = clone_agent_key(found->second.agent_key);
  // The old adapter is taken out of the map before its exit is awaited, so ensure_adapter below
  // finds no entry for the key and starts a new one.
  if (auto old = state.adapters.extract(key); !old.empty()) {
    AgentAdapter ending = std::move(old.mapped());
    co_await wait_adapter_exit(std::move(ending));
  }
  std::optional<std::string> excluded;
  // ensure_adapter takes its key by value, so a copy goes in and key stays available for
  // recover_session.
  AgentKey started_key = key;
  auto started = co_await ensure_adapter(std::move(excluded), *pool, guard, std::move(started_key));
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto recovered = co_await recover_session(*pool, guard, session_key, key);
  co_return recovered;
}

// The adapter update after a version failure: the reason it failed, or nothing.
boost::asio::awaitable<std::expected<void, std::string>> update_claude_adapter(std::shared_ptr<AgentPool> pool,
                                                                               std::string session_key) {
  // With a path override set, nothing is looked up or pinned. The failure tells the user to change
  // that install instead.
  if (!pool->adapter_paths.get().claude_acp.empty()) {
    co_return std::unexpected(std::string(
        "the adapter path set in Settings is too old for this model - update that install or clear the override"));
  }
  auto latest = co_await newest_claude_adapter_version(*pool);
  if (!latest) co_return std::unexpected(std::move(latest.error()));
  const std::string current = claude_adapter_version(*pool).version;
  // Only a strictly newer version is pinned. For example, latest 0.5.0 against a current 0.5.0
  // fails here, and the caller appends this reason to the agent's original error.
  if (!(parse_adapter_version(*latest) > parse_adapter_version(current))) {
    co_return std::unexpected(fmt::format("no newer adapter is published yet (latest is {})", *latest));
  }
  // The pin is saved before the restart so the new adapter starts on it. A failed save stops here
  // with the running adapter untouched.
  if (auto saved = save_adapter_pin(*pool, "claude", *latest); !saved) co_return std::unexpected(saved.error());
  log_agent_line(fmt::format("[veltrane agent] Claude adapter moved {} -> {} (model needs a newer Claude Code)",
                             current, *latest));
  auto restarted = co_await restart_for_session(pool, session_key);
  co_return restarted;
}

}  // namespace

boost::asio::awaitable<std::expected<Json, std::string>> send_prompt(std::shared_ptr<AgentPool> pool,
                                                                     std::string session_key, std::string text) {
  // ensure_session yields a pair: the runtime used to send the request and the adapter's session
  // id.
  auto live = co_await ensure_session(pool, session_key);
  if (!live) co_return std::unexpected(std::move(live.error()));
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json params = Json::object();
  params["sessionId"] = live->second;
  params["prompt"] = Json::array({std::move(item)});
  std::string method = "session/prompt";
  // No time limit, since a turn lasts as long as the agent works. It ends when the agent answers
  // or the runtime ends, because ending the runtime fails every pending request.
  std::optional<std::chrono::milliseconds> no_limit;
  co_return co_await send_agent_request(live->first, std::move(method), std::move(params), no_limit);
}

boost::asio::awaitable<void> set_session_busy(std::shared_ptr<AgentPool> pool, std::string session_key, bool busy) {
  auto guard = co_await pool->lock.async_lock();
  auto found = pool->state.sessions.find(session_key);
  if (found == pool->state.sessions.end()) co_return;
  found->second.busy = busy;
  found->second.last_used = pool->now();
}

boost::asio::awaitable<std::expected<std::string, std::string>> newest_claude_adapter_version(
    const AgentPool& pool) {
  auto npm = find_program("npm", common::LaunchTool::claude_code);
  if (!npm) co_return std::unexpected(std::string("npm is not installed"));
  base::SpawnOptions options;
  options.program = npm->string();
  // `npm view <package> version` prints the newest published version of the package.
  options.args = {"view", std::string(kClaudeAdapterPackage), "version"};
  auto environment = base::current_environment();
  base::set_environment_variable(environment, "PATH", build_child_path());
  options.environment = std::move(environment);
  // Killing on drop and a separate session mean a stalled registry call is killed with its process
  // group at the npm_view limit.
  options.kill_on_drop = true;
  options.new_session = true;
  std::string input;
  const auto limit = std::optional{pool.options.timings.npm_view};
  auto run = co_await base::run_process_async(std::move(options), std::move(input), limit);
  if (!run) co_return std::unexpected(fmt::format("could not run npm: {}", run.error().text()));
  if (run->timed_out) co_return std::unexpected(std::string("the npm registry did not answer in time"));
  if (!run->status.success()) co_return std::unexpected(std::string("the npm registry could not be reached"));
  // The output is decoded, trimmed and stripped of surrounding quotes. For example, "\"1.4.2\"\n"
  // becomes 1.4.2.
  const std::string decoded = base::to_valid_utf8(run->out);
  std::string version(base::trim_white_space(decoded));
  while (!version.empty() && version.front() == '"') version.erase(0, 1);
  while (!version.empty() && version.back() == '"') version.pop_back();
  // Text that passes the character check but parses to a default-constructed AdapterVersion is
  // rejected too, so a version that parses to nothing is never pinned.
  if (!is_plain_version_text(version) || parse_adapter_version(version) == AdapterVersion{}) {
    co_return std::unexpected(fmt::format("npm returned an unexpected version `{}`", version));
  }
  co_return version;
}

boost::asio::awaitable<std::expected<Json, std::string>> prompt_session(std::shared_ptr<AgentPool> pool,
                                                                        std::optional<AgentKey> requested,
                                                                        std::string session_key,
                                                                        std::string text) {
  if (requested) {
    // Normalizing only validates here: the requested key as given is what gets compared and
    // stored.
    if (auto normal = normalize_agent_key(*requested); !normal) co_return std::unexpected(normal.error());
    auto guard = co_await pool->lock.async_lock();
    auto found = pool->state.sessions.find(session_key);
    // Only a known session whose key differs is moved. An unknown session or an equal key leaves
    // the state untouched.
    if (found != pool->state.sessions.end() && !(found->second.agent_key == *requested)) {
      // The lock is held again when the park returns, before anything can reopen it on its old key.
      co_await park_session(*pool, guard, session_key);
      // The lookup is repeated because park_session awaits, and the earlier iterator may no longer
      // be valid.
      found = pool->state.sessions.find(session_key);
      if (found != pool->state.sessions.end()) found->second.agent_key = *requested;
    }
  }
  co_await set_session_busy(pool, session_key, true);
  // The guard is armed right after busy is set, so from here any exit clears the flag.
  PromptFinish finish(pool, session_key);

  // The text is passed by copy because a retry sends it again.
  std::expected<Json, std::string> outcome = co_await send_prompt(pool, session_key, text);
  // Only an error that parse_claude_version_error recognizes starts the repair. Any other failure
  // is returned as it is.
  if (!outcome && parse_claude_version_error(outcome.error())) {
    std::string first = outcome.error();
    std::string brand;
    {
      // The brand is copied out under a short lock, so the slow npm lookup and restart do not
      // start with this lock held.
      auto guard = co_await pool->lock.async_lock();
      auto found = pool->state.sessions.find(session_key);
      if (found != pool->state.sessions.end()) {
        brand = found->second.agent_key.brand;
      } else {
        // A session that is gone by now falls back to the pool's current brand, and to "claude"
        // when that does not parse.
        brand = parse_brand(pool->state.current_key.brand).value_or("claude");
      }
    }
    // For any other brand, the first error is returned unchanged.
    if (brand == "claude") {
      auto updated = co_await update_claude_adapter(pool, session_key);
      if (!updated) {
        // Both combined messages begin with the agent's own error, so the user sees the original
        // cause first.
        outcome = std::unexpected(
            fmt::format("{} Veltrane could not update the local agent adapter: {}.", first, updated.error()));
      } else {
        // There is a single retry: a second version error is reported, not repaired again.
        outcome = co_await send_prompt(pool, session_key, text);
        if (!outcome && parse_claude_version_error(outcome.error())) {
          outcome = std::unexpected(fmt::format(
              "{} Veltrane updated the local agent adapter to the newest version and it still cannot run this model.",
              outcome.error()));
        }
      }
    }
  }
  // Disarming before the explicit call makes finish_prompt run exactly once. Here it is awaited
  // rather than spawned.
  finish.disarm();
  co_await finish_prompt(pool, session_key);
  co_return outcome;
}

boost::asio::awaitable<std::expected<Json, std::string>> probe_agent_models(std::shared_ptr<AgentPool> pool,
                                                                            std::string brand) {
  // Only the brand is set; the empty remaining parts go through normalize_agent_key like any
  // requested key.
  AgentKey key{std::move(brand), "", ""};
  if (auto normal = normalize_agent_key(key); !normal) co_return std::unexpected(normal.error());

  std::shared_ptr<AgentRuntime> runtime;
  bool close_allowed = false;
  // started_here starts true: with no adapter for the key, ensure_adapter below starts one, and
  // the probe owns it.
  bool started_here = true;
  std::chrono::steady_clock::time_point seen_use;
  fs::path folder;
  {
    auto guard = co_await pool->lock.async_lock();
    AgentPoolState& state = pool->state;
    if (const AgentAdapter* before = find_adapter(state.adapters, key)) {
      // An entry whose runtime is missing or dead also counts as started here, since
      // ensure_adapter has to start it again.
      started_here = !(before->runtime && is_runtime_alive(*before->runtime));
    }
    std::optional<std::string> excluded;
    AgentKey started_key = key;
    auto started = co_await ensure_adapter(std::move(excluded), *pool, guard, std::move(started_key));
    if (!started) co_return std::unexpected(std::move(started.error()));
    const AgentAdapter* adapter = find_adapter(state.adapters, key);
    // The lookup is repeated because ensure_adapter awaits.
    if (adapter == nullptr) co_return std::unexpected(std::string("agent is not running"));
    // The runtime is kept so the request can be sent after the lock is released.
    runtime = adapter->runtime;
    // session/close is sent only to adapters whose initialize result advertises it.
    close_allowed = supports_session_close(adapter->init_result);
    // last_used is recorded now. If it differs later, someone used the adapter during the probe,
    // and the adapter is kept.
    seen_use = adapter->last_used;
    // The probe gets its own session folder as cwd, and the folder is removed below.
    auto made = create_session_dir(pool->home, key.brand, *pool->options.clock);
    if (!made) co_return std::unexpected(std::move(made.error()));
    folder = std::move(*made);
  }

  Json params = Json::object();
  params["cwd"] = folder.string();
  params["mcpServers"] = Json::array();
  std::string method = "session/new";
  const auto open_timeout = std::optional{pool->options.timings.session_open};
  // The lock is released while the agent opens the session, so other prompts are not held up by
  // the probe.
  auto opened = co_await send_agent_request(runtime, std::move(method), std::move(params), open_timeout);
  if (opened && close_allowed) {
    if (const Json& id = base::json_member(*opened, "sessionId"); id.is_string()) {
      Json close_params = Json::object();
      close_params["sessionId"] = id;
      std::string close_method = "session/close";
      const auto close_timeout = std::optional{pool->options.timings.session_close};
      // The close result is ignored: the models are already in hand, and the probe reports the
      // same either way.
      auto ignored = co_await send_agent_request(runtime, std::move(close_method), std::move(close_params),
                                                 close_timeout);
      (void)ignored;
    }
  }
  runtime.reset();
  std::error_code removal;
  // Removal errors go into removal and are ignored, so a leftover folder never fails the probe.
  fs::remove_all(folder, removal);

  if (started_here) {
    auto guard = co_await pool->lock.async_lock();
    AgentPoolState& state = pool->state;
    AgentAdapter* adapter = find_adapter(state.adapters, key);
    const bool has_session = std::ranges::any_of(
        state.sessions, [&](const auto& entry) { return entry.second.agent_key == key; });
    // The adapter is stopped only if it is still present, unused since it was seen and has no
    // session on its key. For example, a prompt that opened a session on the brand in the meantime
    // keeps it running.
    if (adapter != nullptr && adapter->last_used == seen_use && !has_session) {
      auto node = state.adapters.extract(key);
      AgentAdapter ending = std::move(node.mapped());
      co_await wait_adapter_exit(std::move(ending));
    }
  }
  // A failed session/new is reported only after the cleanup, so the folder removal and the adapter
  // check run even on failure.
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return Json(base::json_member(*opened, "models"));
}

}  // namespace veltrane::host
