#include "agent-host/src/agent/adapter_start.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent-host/src/agent/acp.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "base/async/blocking.hpp"
#include "base/async/strand.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Steady = std::chrono::steady_clock;

namespace {

// Waits beside the `initialize` request: every `init_quiet_limit` it looks at the adapter's
// standard error. It gives up (returns the reason) when nothing was written for that long, or at
// the first look after `init_total_limit`; otherwise it waits another period. The request itself
// is never sent again.
asio::awaitable<std::string> watch_handshake(PoolTimings timings, const base::Clock& clock,
                                             Steady::time_point started_at,
                                             std::shared_ptr<std::atomic<std::uint64_t>> activity) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(timings.init_quiet_limit);
    co_await timer.async_wait(asio::use_awaitable);
    const auto elapsed = clock.steady_now() - started_at;
    if (elapsed > timings.init_total_limit) co_return "the agent adapter never answered";
    auto quiet = elapsed - std::chrono::milliseconds(activity->load());
    if (quiet.count() < 0) quiet = Steady::duration::zero();
    if (quiet >= timings.init_quiet_limit) co_return "the agent adapter did not answer in time";
  }
}

// The `protocolVersion` of an initialize result: a non-negative JSON integer, else 0.
std::int64_t protocol_version_of(const Json& result) {
  if (!result.is_object()) return 0;
  auto it = result.find("protocolVersion");
  if (it == result.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return std::max<std::int64_t>(it->get<std::int64_t>(), 0);
  return 0;
}

std::vector<std::string> adapter_environment(AgentPool& pool, std::string_view brand, const AgentKey& key) {
  std::vector<std::string> env = base::current_environment();
  base::set_environment_variable(env, "PATH", build_child_path());
  for (const auto& [name, value] : adapter_env(brand, key)) base::set_environment_variable(env, name, value);
  base::set_environment_variable(env, "VELTRANE_AGENT_HOST", "1");
  if (brand == "antigravity" && !base::environment_value(env, "GEMINI_API_KEY")) {
    const GeminiKeySource source = pool.gemini_key_source.get();
    if (auto gemini = source ? source() : std::nullopt)
      base::set_environment_variable(env, "GEMINI_API_KEY", *gemini);
  }
  return env;
}

}  // namespace

namespace {

// Settles what is resident under `key` (the pool's lock held): a Grok Build process on an old
// sign-in is ended, a live adapter is reused (true), a dead one dropped.
asio::awaitable<bool> reuse_resident(const std::optional<std::string>& excluded_session, AgentPool& pool,
                                     AgentPoolState& state, const AgentKey& key) {
  const base::Clock& clock = *pool.options.clock;

  // A new Grok Build sign-in: the running process still holds the old one.
  if (key.brand == "grok") {
    if (AgentAdapter* adapter = find_adapter(state.adapters, key)) {
      const auto stamp = grok_sign_in_stamp(pool);
      const bool held_back = std::any_of(state.sessions.begin(), state.sessions.end(), [&](const auto& entry) {
        const AgentSession& session = entry.second;
        return session.busy && session.agent_key == key && (!excluded_session || session.key != *excluded_session);
      });
      if (!held_back && stamp != adapter->grok_stamp) {
        log_agent_line("[veltrane agent] Grok Build was signed in again, restarting it on the new sign-in");
        auto node = state.adapters.extract(key);
        co_await wait_adapter_exit(std::move(node.mapped()));
      }
    }
  }

  // Reuse a live adapter; drop a dead one (its end reported as the pump would).
  if (AgentAdapter* adapter = find_adapter(state.adapters, key)) {
    if (is_runtime_alive(*adapter->runtime)) {
      adapter->last_used = clock.steady_now();
      co_return true;
    }
    auto node = state.adapters.extract(key);
    co_await end_adapter_process(std::move(node.mapped().child), node.mapped().last_stderr);
  }
  co_return false;
}

// The start itself: the start lock held, the pool's lock held on entry and on return (`guard`),
// let go from the process start to the recording of the answered adapter.
asio::awaitable<std::expected<void, std::string>> start_adapter(AgentPool& pool, AgentMutexGuard& guard,
                                                                AgentKey key) {
  AgentPoolState& state = pool.state;
  const base::Clock& clock = *pool.options.clock;

  // Too many resident: close the longest-idle ones that nothing needs.
  while (state.adapters.size() >= kMaxResidentAdapters) {
    const auto candidates = adapters_to_evict(list_idle_adapter_keys(state, clock.steady_now()),
                                              closable_adapter_key(state), key, std::chrono::nanoseconds(0));
    if (candidates.empty()) break;
    const AgentKey& victim = candidates.front();
    log_agent_line(fmt::format("[veltrane agent] {} adapters resident, closing the longest-idle one ({})",
                               kMaxResidentAdapters, victim.brand));
    auto node = state.adapters.extract(victim);
    // Stopped in a task of its own so that this start does not wait for the kill. A closed group
    // refuses the task: dropping it releases the adapter, which kills its group all the same.
    pool.tasks->spawn(wait_adapter_exit(std::move(node.mapped())));
  }

  auto brand = parse_brand(key.brand);
  if (!brand) co_return std::unexpected(std::move(brand.error()));
  const AgentKey canonical{*brand, key.model, key.effort};

  const AdapterPaths paths = pool.adapter_paths.get();
  const ClaudeAdapterVersion claude = claude_adapter_version(pool);
  std::optional<std::filesystem::file_time_type> grok_stamp;
  if (*brand == "grok") grok_stamp = grok_sign_in_stamp(pool);

  auto command =
      adapter_command_for_key(canonical, paths, claude, pool.home, pool.options.versions, pool.options.hints);
  if (!command) co_return std::unexpected(std::move(command.error()));

  base::SpawnOptions spawn;
  spawn.program = command->program;
  spawn.args = command->args;
  spawn.environment = adapter_environment(pool, *brand, canonical);
  set_adapter_process_flags(spawn);
  // Each start takes an id of its own, also when it then fails: a failed process's late end (a
  // child of it may hold its output open) names its own start, never the next one.
  const std::uint64_t id = ++state.last_adapter_id;
  std::vector<std::filesystem::path> in_use = session_folders(state);
  // The pool stays free while the process starts and answers (or fails to, for up to the
  // handshake's limits): chats on the adapters already resident go on.
  guard.release();

  // The group's own executor, not a worker in turn: the host's update pump runs there too.
  const auto executor = pool.tasks->executor();
  auto spawned = base::AsyncProcess::spawn(executor, spawn);
  if (!spawned) {
    co_return std::unexpected(
        fmt::format("could not start the agent adapter ({}): {}", command->program, spawned.error().text()));
  }
  base::AsyncProcess child = std::move(*spawned);

  auto output = child.take_stdout();
  if (!output) co_return std::unexpected(std::string("agent stdout unavailable"));
  auto input = child.take_stdin();
  if (!input) co_return std::unexpected(std::string("agent stdin unavailable"));
  auto errors = child.take_stderr();
  if (!errors) co_return std::unexpected(std::string("agent stderr unavailable"));

  auto last_stderr = std::make_shared<StderrTail>();
  const Steady::time_point started_at = clock.steady_now();
  auto activity = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (!pool.tasks->spawn(read_adapter_stderr(std::move(*errors), started_at, activity, last_stderr,
                                             pool.options.token_prefix, clock))) {
    co_await end_adapter_process(std::move(child), last_stderr);
    co_return std::unexpected(std::string("the agent host is stopping"));
  }

  // A failed start below ends its process's whole group and waits for it, so the failure leaves
  // nothing running; an adapter that failed by itself gets its last stderr lines logged.
  auto runtime = start_agent_runtime(executor, std::move(*output), std::move(*input), pool.events, id,
                                     pool.options.timings.acp, pool.lane_rooms);

  // The request runs for the whole handshake; the watch beside it only decides when to give up.
  auto race = [&]() {
    return send_agent_request(runtime, "initialize", initialize_params(kAcpClientVersion), std::nullopt) ||
           watch_handshake(pool.options.timings, clock, started_at, activity);
  };
  auto outcome = co_await base::async::on_own_strand(race);
  std::expected<Json, std::string> answer =
      outcome.index() == 0 ? std::move(std::get<0>(outcome)) : std::unexpected(std::move(std::get<1>(outcome)));
  if (!answer) {
    co_await end_adapter_process(std::move(child), last_stderr);
    co_return std::unexpected(fmt::format("agent initialize failed: {}", answer.error()));
  }
  if (const auto version = protocol_version_of(*answer); version != kAcpProtocolVersion) {
    co_await end_adapter_process(std::move(child), last_stderr);
    co_return std::unexpected(
        fmt::format("agent speaks ACP protocol version {}, this app requires {}", version, kAcpProtocolVersion));
  }

  auto prune = [home = pool.home, in_use = std::move(in_use), &clock,
                max_age = pool.options.timings.session_dir_max_age] {
    prune_session_dirs(home, in_use, clock, max_age);
  };
  co_await base::async::run_blocking(std::move(prune));

  guard = co_await pool.lock.async_lock();
  AgentAdapter adapter{
      .child = std::move(child),
      .init_result = std::move(*answer),
      .last_used = clock.steady_now(),
      .runtime = std::move(runtime),
      .last_stderr = std::move(last_stderr),
      .authenticated = std::make_shared<std::atomic<bool>>(false),
      .id = id,
      .grok_stamp = grok_stamp,
  };
  state.adapters.insert_or_assign(clone_agent_key(key), std::move(adapter));
  co_return std::expected<void, std::string>();
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> ensure_adapter(std::optional<std::string> excluded_session,
                                                                 AgentPool& pool, AgentMutexGuard& guard,
                                                                 AgentKey key) {
  if (co_await reuse_resident(excluded_session, pool, pool.state, key)) co_return std::expected<void, std::string>();
  // Never wait for the start lock holding the pool's: a start that hangs would hold up the pool.
  guard.release();
  auto start_guard = co_await pool.start_lock.async_lock();
  guard = co_await pool.lock.async_lock();
  // Another start may have made it resident meanwhile.
  if (co_await reuse_resident(excluded_session, pool, pool.state, key)) co_return std::expected<void, std::string>();
  auto started = co_await start_adapter(pool, guard, std::move(key));
  if (!guard) guard = co_await pool.lock.async_lock();
  co_return started;
}

namespace {

// The normalised `key` becomes current_key (and stays so when the start fails), its adapter is
// ensured, and its initialize result copied. The caller holds the pool's lock (`guard`).
asio::awaitable<std::expected<Json, std::string>> start_as_current(AgentPool& pool, AgentMutexGuard& guard,
                                                                   AgentKey key) {
  AgentPoolState& state = pool.state;
  state.current_key = clone_agent_key(key);
  // Named arguments: g++ 12 destroys temporaries of a co_await expression twice.
  std::optional<std::string> no_excluded_session;
  AgentKey start_key = clone_agent_key(key);
  auto started = co_await ensure_adapter(std::move(no_excluded_session), pool, guard, std::move(start_key));
  if (!started) co_return std::unexpected(std::move(started.error()));
  const AgentAdapter* adapter = find_adapter(state.adapters, key);
  if (adapter == nullptr) co_return std::unexpected(std::string("agent is not running"));
  co_return adapter->init_result;
}

}  // namespace

asio::awaitable<std::expected<Json, std::string>> ensure_adapter_locked(std::shared_ptr<AgentPool> pool,
                                                                        std::optional<AgentKey> given) {
  auto guard = co_await pool->lock.async_lock();
  AgentPoolState& state = pool->state;
  AgentKey key = given ? std::move(*given) : clone_agent_key(state.current_key);
  if (auto normalized = normalize_agent_key(key); !normalized)
    co_return std::unexpected(std::move(normalized.error()));
  co_return co_await start_as_current(*pool, guard, std::move(key));
}

asio::awaitable<std::expected<Json, std::string>> ensure_adapter_started(std::shared_ptr<AgentPool> pool,
                                                                         std::string brand_text) {
  auto brand = parse_brand(brand_text);
  if (!brand) co_return std::unexpected(std::move(brand.error()));
  auto guard = co_await pool->lock.async_lock();
  AgentPoolState& state = pool->state;
  auto current = parse_brand(state.current_key.brand);
  if (!current) co_return std::unexpected(std::move(current.error()));
  AgentKey key = *current == *brand ? clone_agent_key(state.current_key) : AgentKey{*brand, "", ""};
  if (auto normalized = normalize_agent_key(key); !normalized)
    co_return std::unexpected(std::move(normalized.error()));
  co_return co_await start_as_current(*pool, guard, std::move(key));
}

bool has_auth_method(const Json& init_result) {
  if (!init_result.is_object()) return false;
  auto methods = init_result.find("authMethods");
  if (methods == init_result.end() || !methods->is_array()) return false;
  return std::any_of(methods->begin(), methods->end(), [](const Json& method) {
    if (!method.is_object()) return false;
    auto id = method.find("id");
    return id != method.end() && id->is_string() && id->get_ref<const std::string&>() == "cached_token";
  });
}

Json build_authenticate_params() {
  Json params = Json::object();
  params["methodId"] = "cached_token";
  Json meta = Json::object();
  meta["headless"] = true;
  params["_meta"] = std::move(meta);
  return params;
}

}  // namespace veltrane::host
