/*
 * Checks how the agent pool starts, reuses, replaces, restarts and evicts ACP adapter processes,
 * and how failed or abandoned starts clean up. Each test configures a fake agent from the test
 * support code as a brand's adapter, drives ensure_adapter_locked or ensure_adapter_started
 * through the fixture's await, and reads pool state through with_state. The fake agents journal
 * their pid, parent, arguments and chosen environment variables, and keep every line they receive,
 * so the tests can see what was started and what was sent. process_gone and agent_pid confirm that
 * no process is left behind.
 */
#include "agent-host/src/agent/adapter_start.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent-host/src/agent/node_rt.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/search_path.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/agent-host/agent/pool_fixture.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScriptedAgent;

// Whether a process is gone: no such process, or a zombie nobody has reaped yet (a grandchild
// whose parent died belongs to init, which may be slow to reap it).
bool process_gone(pid_t pid) {
  // Signal 0 only checks the pid; ESRCH means no such process, while any other failure counts as
  // still present.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter comes two characters after the last ')', since the command name in
  // parentheses may itself hold one: in "42 (sh) Z 1" it is Z. An unreadable or short file gives
  // false.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Scenario keys that make the fake agent journal its pid and the variables the tests look at.
test::Json with_journal(test::Json scenario = test::Json::object()) {
  // Every scenario records these variables; wrapper_pid is set on all of them, and the wrapper
  // test reads both pid and ppid from the start entry.
  scenario["env_journal"] = {"PATH", "ANTHROPIC_MODEL", "CLAUDE_CODE_EFFORT_LEVEL", "CODEX_CONFIG",
                             "INITIAL_AGENT_MODE", "VELTRANE_AGENT_HOST", "GEMINI_API_KEY", "NO_BROWSER"};
  scenario["wrapper_pid"] = true;
  return scenario;
}

// The pool fixture with a Grok Build sign-in file of the test's own. Adapters are fake agents on
// the ACP SDK, reached through launchers: as configured paths or as programs on the search path.
class AdapterStartTest : public PoolFixture {
 protected:
  // GROK_AUTH_PATH names a file that does not exist until GrokRestartsOnANewSignIn writes it; the
  // destructor unsets it along with the GEMINI_API_KEY one test sets.
  AdapterStartTest() { ::setenv("GROK_AUTH_PATH", (scratch_ / "grok-auth.json").c_str(), 1); }

  ~AdapterStartTest() override {
    ::unsetenv("GROK_AUTH_PATH");
    ::unsetenv("GEMINI_API_KEY");
  }

  using PoolFixture::pool;
  // Stores options for the fixture's pool() before returning the pool.
  std::shared_ptr<AgentPool> pool(PoolOptions options) {
    options_ = std::move(options);
    return pool();
  }

  // A fake agent configured as the adapter path of `brand` (for as long as the result is kept).
  ScriptedAgent configure(std::string_view brand, const test::Json& scenario, bool wrapped = false) {
    ScriptedAgent agent = test::make_fake_agent(with_journal(scenario));
    // The launcher is named after the brand and written into the agent's own folder; wrapped
    // starts the agent as a child of the launcher, as npx would.
    configure_path(brand, test::write_fake_agent_launcher(agent, agent.dir, fmt::format("{}-adapter", brand), wrapped));
    return agent;
  }

  // std::nullopt asks for the pool's current key.
  std::expected<Json, std::string> start(std::optional<AgentKey> key) { return await(ensure_adapter_locked(pool(), std::move(key))); }

  static pid_t agent_pid(const ScriptedAgent& agent) {
    test::Json start;
    // Waits for the start entry; 0 means the agent never journaled a start.
    eventually([&] { return !(start = test::fake_agent_journal_entry(agent, "start")).is_null(); });
    return start.is_null() ? 0 : start["pid"].get<pid_t>();
  }

  test::TempFolder scratch_;
};

TEST_F(AdapterStartTest, StartsReusesAndReplacesADeadAdapter) {
  const ScriptedAgent agent = configure("claude", test::Json::object());
  // An empty model is recorded as fable in the current key, and the first adapter gets id 1.
  auto result = start(AgentKey{"claude", "", "high"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["protocolVersion"], 1);
  const AgentKey key{"claude", "fable", "high"};
  EXPECT_EQ(with_state([](AgentPoolState& s) { return s.current_key; }), key);
  EXPECT_EQ(adapter_id(key), 1u);

  const test::Json env = test::fake_agent_journal_entry(agent, "env");
  EXPECT_EQ(env["ANTHROPIC_MODEL"], "fable");
  EXPECT_EQ(env["CLAUDE_CODE_EFFORT_LEVEL"], "high");
  EXPECT_EQ(env["VELTRANE_AGENT_HOST"], "1");
  EXPECT_EQ(env["PATH"], build_child_path());
  EXPECT_TRUE(env["PATH"].get<std::string>().starts_with(search_.bin().string()));
  const pid_t first = agent_pid(agent);

  // Reuse: no new process, last use refreshed.
  const auto used = with_state([&](AgentPoolState& s) { return find_adapter(s.adapters, key)->last_used; });
  // The pause makes a refreshed last_used strictly greater than the one read before.
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(start(std::nullopt)) << "the current key";
  EXPECT_EQ(adapter_id(key), 1u);
  EXPECT_GT(with_state([&](AgentPoolState& s) { return find_adapter(s.adapters, key)->last_used; }), used);
  std::size_t starts = 0;
  for (const auto& entry : test::read_fake_agent_journal(agent)) starts += entry.contains("start");
  EXPECT_EQ(starts, 1u);

  // An adapter that died is replaced by a new process with a new id; the old one is reaped.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    return with_state([&](AgentPoolState& s) { return !is_runtime_alive(*find_adapter(s.adapters, key)->runtime); });
  }));
  ASSERT_TRUE(start(key));
  // The replacement takes the next id, 2.
  EXPECT_EQ(adapter_id(key), 2u);
  EXPECT_EQ(with_state([](AgentPoolState& s) { return s.last_adapter_id; }), 2u);
  EXPECT_TRUE(process_gone(first));
}

TEST_F(AdapterStartTest, ProtocolMismatchLeavesNothing) {
  // Only the integer 1 is accepted; a string, a fraction, a negative number or a missing field is
  // reported as version 0.
  const struct {
    const char* result;
    const char* error;
  } cases[] = {
      {R"({"protocolVersion":2})", "agent speaks ACP protocol version 2, this app requires 1"},
      {R"({"protocolVersion":"1"})", "agent speaks ACP protocol version 0, this app requires 1"},
      {R"({"protocolVersion":1.5})", "agent speaks ACP protocol version 0, this app requires 1"},
      {R"({"protocolVersion":-1})", "agent speaks ACP protocol version 0, this app requires 1"},
      {R"({"agentInfo":{}})", "agent speaks ACP protocol version 0, this app requires 1"},
  };
  for (const auto& c : cases) {
    const ScriptedAgent agent = configure("codex", {{"initialize", {{"result", test::Json::parse(c.result)}}}});
    auto result = start(AgentKey{"codex", "", ""});
    ASSERT_FALSE(result) << c.result;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(process_gone(agent_pid(agent))) << "killed and waited for";
    EXPECT_EQ(with_state([](AgentPoolState& s) { return s.adapters.size(); }), 0u);
  }
}

// Both time-outs, shrunk: silence on standard error ends the wait at the first check; an adapter
// that keeps writing but never answers is given up at the first check after the total limit.
// Either way the one request is never sent again and nothing is left.
TEST_F(AdapterStartTest, HandshakeTimeOuts) {
  PoolOptions options;
  options.timings.init_quiet_limit = 4000ms;
  options.timings.init_total_limit = 8000ms;
  pool(options);
  // Silent: no standard error at all, so the quiet limit of 4000 ms ends the wait. Busy: a line
  // every 100 ms keeps restarting the quiet wait, so only the total limit of 8000 ms ends it.
  const struct {
    const char* name;
    test::Json scenario;
    const char* error;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"silent", {{"initialize", {{"never", true}}}}, "agent initialize failed: the agent adapter did not answer in time",
       4000ms},
      {"busy but never answers",
       {{"initialize", {{"never", true}}}, {"stderr_every_ms", 100}},
       "agent initialize failed: the agent adapter never answered", 8000ms},
  };
  for (const auto& c : cases) {
    const ScriptedAgent agent = configure("claude", c.scenario);
    const auto began = std::chrono::steady_clock::now();
    auto result = start(AgentKey{"claude", "", ""});
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_TRUE(eventually([&] { return process_gone(agent_pid(agent)); })) << c.name;
    EXPECT_EQ(with_state([](AgentPoolState& s) { return s.adapters.size(); }), 0u) << c.name;
    std::size_t sent = 0;
    // Each received line holding "initialize" counts once; a count above one would mean the
    // request went out again.
    for (const auto& line : test::fake_agent_received_lines(agent)) sent += line.find("\"initialize\"") != std::string::npos;
    EXPECT_EQ(sent, 1u) << c.name << ": the request is never sent again";
  }
}

// An adapter that never answers `initialize` holds only its own start: the pool stays free for
// the adapters already resident, and the start still gives up at its limit.
TEST_F(AdapterStartTest, AHangingHandshakeLeavesThePoolFree) {
  PoolOptions options;
  options.timings.init_quiet_limit = 3000ms;
  options.timings.init_total_limit = 6000ms;
  pool(options);
  const ScriptedAgent steady = configure("codex", {});
  const ScriptedAgent silent = configure("claude", {{"initialize", {{"never", true}}}});
  ASSERT_TRUE(start(kCodex));
  const std::uint64_t steady_id = with_state([](AgentPoolState& s) { return s.last_adapter_id; });

  // Spawned without waiting, so the test thread stays free to use the pool while this handshake
  // hangs.
  std::future<std::expected<Json, std::string>> hanging =
      asio::co_spawn(io_, ensure_adapter_locked(pool(), AgentKey{"claude", "", ""}), asio::use_future);
  ASSERT_TRUE(eventually([&] { return !test::fake_agent_received_lines(silent).empty(); }));

  // The handshake is under way: the pool's lock is free, and the resident adapter is reused.
  std::optional<base::async::AsyncMutex::Guard> free = pool()->lock.try_lock();
  EXPECT_TRUE(free.has_value());
  free.reset();
  ASSERT_TRUE(start(kCodex));
  EXPECT_EQ(with_state([](AgentPoolState& s) { return s.adapters.size(); }), 1u);
  EXPECT_EQ(test::fake_agent_received_lines(silent).size(), 1u) << "still waiting for its answer";

  ASSERT_EQ(hanging.wait_for(60s), std::future_status::ready);
  const auto failed = hanging.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "agent initialize failed: the agent adapter did not answer in time");
  EXPECT_EQ(with_state([](AgentPoolState& s) { return s.adapters.size(); }), 1u);
  EXPECT_EQ(adapter_id(kCodex), steady_id);
  // The failed start's number stays its own.
  EXPECT_EQ(with_state([](AgentPoolState& s) { return s.last_adapter_id; }), steady_id + 1);
}

TEST_F(AdapterStartTest, HandshakeErrors) {
  const struct {
    const char* name;
    test::Json scenario;
    const char* error;
  } cases[] = {
      {"exits", {{"initialize", {{"exit", 3}}}}, "agent initialize failed: agent exited before responding"},
      {"error answer",
       {{"initialize", {{"error", {{"code", -32000}, {"message", "no"}}}}}},
       "agent initialize failed: agent error -32000: no"},
  };
  for (const auto& c : cases) {
    const ScriptedAgent agent = configure("claude", c.scenario);
    auto result = start(AgentKey{"claude", "", ""});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_TRUE(eventually([&] { return process_gone(agent_pid(agent)); })) << c.name;
    EXPECT_EQ(with_state([](AgentPoolState& s) { return s.adapters.size(); }), 0u) << c.name;
  }
}

TEST_F(AdapterStartTest, StderrIsLoggedKeptAndReadPastInvalidBytes) {
  test::Json lines = test::Json::array();
  // Sixty numbered lines, one with an invalid byte, then one with a token after vt_: 62 in all,
  // each logged with the prefix.
  for (int i = 1; i <= 60; ++i) lines.push_back({{"line", fmt::format("line {}", i)}});
  lines.push_back({{"hex", "626164ff0a"}});  // "bad\xff\n"
  lines.push_back({{"line", "after vt_s3cret"}});
  const ScriptedAgent agent = configure("codex", {{"stderr", lines}});
  auto started = start(AgentKey{"codex", "", ""});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(eventually([&] { return log_lines_starting("[veltrane agent stderr] ").size() >= 62; }));
  const auto logged = log_lines_starting("[veltrane agent stderr] ");
  ASSERT_EQ(logged.size(), 62u);
  EXPECT_EQ(logged[0], "[veltrane agent stderr] line 1");
  EXPECT_EQ(logged[59], "[veltrane agent stderr] line 60");
  // The invalid byte comes out as the UTF-8 replacement character, and reading goes on past it.
  EXPECT_EQ(logged[60], "[veltrane agent stderr] bad\xEF\xBF\xBD");
  EXPECT_EQ(logged[61], "[veltrane agent stderr] after vt_[redacted]");
  const auto tail = with_state([](AgentPoolState& s) { return find_adapter(s.adapters, {"codex", "", ""})->last_stderr->get(); });
  ASSERT_EQ(tail.size(), 50u);
  EXPECT_EQ(tail.front(), "line 13");
  EXPECT_EQ(tail.back(), "after vt_[redacted]");
}

// Started as npx starts an adapter, the adapter is the wrapper's child; ending the adapter ends both.
TEST_F(AdapterStartTest, AnAdapterBehindAWrapperLeavesNoProcess) {
  const ScriptedAgent agent = configure("codex", test::Json::object(), /*wrapped=*/true);
  ASSERT_TRUE(start(AgentKey{"codex", "", ""}));
  const test::Json started = test::fake_agent_journal_entry(agent, "start");
  // pid is the adapter, ppid is the wrapper that started it.
  const pid_t inner = started["pid"].get<pid_t>();
  const pid_t wrapper = started["ppid"].get<pid_t>();
  ASSERT_NE(inner, wrapper);
  EXPECT_FALSE(process_gone(inner));
  // Takes the adapter out of the map under the pool lock and waits for it to exit.
  await([](std::shared_ptr<AgentPool> pool) -> asio::awaitable<void> {
    auto guard = co_await pool->lock.async_lock();
    auto node = pool->state.adapters.extract(AgentKey{"codex", "", ""});
    co_await wait_adapter_exit(std::move(node.mapped()));
  }(pool()));
  EXPECT_TRUE(process_gone(wrapper));
  EXPECT_TRUE(eventually([&] { return process_gone(inner); })) << "the adapter itself, not only the wrapper";
}

TEST_F(AdapterStartTest, EvictsTheLongestIdleBeyondSix) {
  const ScriptedAgent agent = configure("codex", test::Json::object());
  // Keys differ only by model, so each gets its own adapter from the same fake agent.
  auto key = [](int i) { return AgentKey{"codex", fmt::format("m{}", i), ""}; };
  for (int i = 1; i <= 6; ++i) {
    auto started = start(key(i));
    ASSERT_TRUE(started) << i << ": " << started.error();
  }
  // Clears the log lines captured so far, so the checks below see only what follows.
  test::clear_captured_agent_log_lines();

  // Reusing never evicts.
  ASSERT_TRUE(start(key(3)));
  EXPECT_TRUE(log_lines_starting("[veltrane agent] 6 adapters").empty());

  // A seventh key finds six resident, closes one and starts its own, leaving six.
  ASSERT_TRUE(start(key(7)));
  EXPECT_EQ(log_lines_starting("[veltrane agent] 6 adapters"),
            std::vector<std::string>{"[veltrane agent] 6 adapters resident, closing the longest-idle one (codex)"});
  EXPECT_EQ(with_state([](AgentPoolState& s) { return s.adapters.size(); }), 6u);
  // adapter_id 0 means no adapter is recorded for the key.
  EXPECT_EQ(adapter_id(key(1)), 0u) << "the longest idle went";
  EXPECT_NE(adapter_id(key(3)), 0u);

  // Busy adapters are spared, however many are resident.
  with_state([&](AgentPoolState& s) {
    // One busy session per resident adapter, keyed by its model, so every adapter counts as in
    // use.
    for (const auto& [k, adapter] : s.adapters) {
      AgentSession session;
      session.key = k.model;
      session.agent_key = k;
      session.busy = true;
      s.sessions.emplace(session.key, session);
    }
    return 0;
  });
  test::clear_captured_agent_log_lines();
  // With all six busy, key 8 starts without closing any, leaving seven.
  ASSERT_TRUE(start(key(8)));
  EXPECT_EQ(with_state([](AgentPoolState& s) { return s.adapters.size(); }), 7u);
  EXPECT_TRUE(log_lines_starting("[veltrane agent] 6 adapters").empty());

  // Once idle again, the next start closes adapters until fewer than six remain.
  with_state([](AgentPoolState& s) {
    for (auto& [k, session] : s.sessions) session.busy = false;
    return 0;
  });
  // Seven resident: two are closed to leave five, then key 9 makes six, with one log line per
  // close.
  ASSERT_TRUE(start(key(9)));
  EXPECT_EQ(log_lines_starting("[veltrane agent] 6 adapters").size(), 2u);
  EXPECT_EQ(with_state([](AgentPoolState& s) { return s.adapters.size(); }), 6u);
}

TEST_F(AdapterStartTest, GrokRestartsOnANewSignIn) {
  // The file GROK_AUTH_PATH names; it does not exist yet.
  const fs::path auth = scratch_ / "grok-auth.json";
  const ScriptedAgent agent = configure("grok", test::Json::object());
  const AgentKey key{"grok", "", ""};
  ASSERT_TRUE(start(key));
  EXPECT_EQ(adapter_id(key), 1u);
  ASSERT_TRUE(start(key));
  EXPECT_EQ(adapter_id(key), 1u) << "no sign-in file, still none: no restart";

  // The file appearing counts as a new sign-in, so the next start replaces the adapter.
  test::write_text(auth, "{}");
  ASSERT_TRUE(start(key));
  EXPECT_EQ(adapter_id(key), 2u) << "the file appeared";
  EXPECT_EQ(log_lines_starting("[veltrane agent] Grok Build").size(), 1u);
  EXPECT_EQ(log_lines_starting("[veltrane agent] Grok Build")[0],
            "[veltrane agent] Grok Build was signed in again, restarting it on the new sign-in");

  // A busy session of the key holds the restart back, unless it is the caller's own.
  with_state([&](AgentPoolState& s) {
    AgentSession session;
    session.key = "s-grok";
    session.agent_key = key;
    session.busy = true;
    s.sessions.emplace(session.key, session);
    return 0;
  });
  // Moving the modification time forward 10 s makes the file count as a newer sign-in.
  fs::last_write_time(auth, fs::last_write_time(auth) + 10s);
  ASSERT_TRUE(start(key));
  EXPECT_EQ(adapter_id(key), 2u) << "held back";
  // ensure_adapter takes the session to leave out, so a busy session that is the caller's own does
  // not hold the restart back.
  auto restarted = await([](std::shared_ptr<AgentPool> pool) -> asio::awaitable<std::expected<void, std::string>> {
    auto guard = co_await pool->lock.async_lock();
    std::optional<std::string> excluded = "s-grok";
    AgentKey key{"grok", "", ""};
    co_return co_await ensure_adapter(std::move(excluded), *pool, guard, std::move(key));
  }(pool()));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(adapter_id(key), 3u) << "only the caller's own session was busy";
}

TEST_F(AdapterStartTest, SetupStartChoosesTheKey) {
  const ScriptedAgent codex_agent = configure("codex", test::Json::object());
  const ScriptedAgent claude_agent = configure("claude", test::Json::object());
  with_state([](AgentPoolState& s) {
    s.current_key = AgentKey{"claude", "opus", "high"};
    return 0;
  });
  // Naming a brand makes it the current key with empty model and effort.
  auto codex = await(ensure_adapter_started(pool(), "codex"));
  ASSERT_TRUE(codex) << codex.error();
  EXPECT_EQ((*codex)["protocolVersion"], 1);
  EXPECT_EQ(with_state([](AgentPoolState& s) { return s.current_key; }), (AgentKey{"codex", "", ""}));

  with_state([](AgentPoolState& s) {
    s.current_key = AgentKey{"claude", "opus", "high"};
    return 0;
  });
  // An empty brand keeps the current key with its model and effort.
  ASSERT_TRUE(await(ensure_adapter_started(pool(), "")));
  EXPECT_NE(adapter_id(AgentKey{"claude", "opus", "high"}), 0u) << "the current Claude key, model and effort kept";

  // Refused before the lock: this answers while the lock is held elsewhere.
  auto held = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  // Holds the pool lock until release is set, polling every 2 ms on a timer so no io thread blocks
  // on the future.
  asio::co_spawn(io_, [](std::shared_ptr<AgentPool> pool, std::shared_ptr<std::promise<void>> held,
                         std::shared_ptr<std::promise<void>> release) -> asio::awaitable<void> {
    auto guard = co_await pool->lock.async_lock();
    held->set_value();
    auto released = release->get_future();
    while (released.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }(pool(), held, release), asio::detached);
  held->get_future().wait();
  // Brand names are matched as given, so "Claude" is refused; the answer comes within 10 s while
  // the lock is held, so the check runs before locking.
  auto refused = await(ensure_adapter_started(pool(), "Claude"), 10s);
  release->set_value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unsupported agent brand `Claude`");
}

TEST_F(AdapterStartTest, AFailedStartKeepsTheNewCurrentKey) {
  auto paths = pool()->adapter_paths.get();
  // A configured CLI path that does not exist makes the start fail after the current key is set.
  paths.cursor_cli = "/no/such/agent";
  pool()->adapter_paths.set(paths);
  auto failed = await(ensure_adapter_started(pool(), "cursor"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("the Cursor CLI `/no/such/agent` was not found")) << failed.error();
  EXPECT_EQ(with_state([](AgentPoolState& s) { return s.current_key; }), (AgentKey{"cursor", "", ""}));
}

TEST_F(AdapterStartTest, AProgramThatCannotBeStarted) {
  const fs::path broken = scratch_ / "broken-adapter";
  // The file exists and is executable but its interpreter does not, so starting it fails with
  // ENOENT, reported with the program's path.
  test::write_text(broken, "#!/no/such/interpreter\n");
  fs::permissions(broken, fs::perms::owner_all);
  set_adapter_paths(*pool(), broken.string(), "", "", "", "");
  auto failed = start(AgentKey{"claude", "", ""});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            fmt::format("could not start the agent adapter ({}): No such file or directory", broken.string()));
}

// A pinned Claude adapter newer than the built-in one runs its installed copy, else through npx
// with "-y" and the pinned package; a search-path adapter is passed over.
TEST_F(AdapterStartTest, PinnedClaudeRunsTheInstalledCopyOrNpx) {
  // The pin file in the home folder asks for a claude adapter version above the built-in one.
  test::write_text(home_ / "adapter-pins.json", R"({"claude":"0.120.0"})");
  const std::string package_ref = "@agentclientprotocol/claude-agent-acp@0.120.0";
  const ScriptedAgent on_path = test::make_fake_agent(with_journal());
  test::write_fake_agent_launcher(on_path, search_.bin(), "claude-agent-acp");
  const ScriptedAgent npx = test::make_fake_agent(with_journal());
  // A wrapped npx on the search path journals the arguments it was started with.
  test::write_fake_agent_launcher(npx, search_.bin(), "npx", /*wrapped=*/true);

  auto result = await(ensure_adapter_started(pool(), "claude"));
  ASSERT_TRUE(result) << result.error();
  const test::Json npx_start = test::fake_agent_journal_entry(npx, "start");
  ASSERT_FALSE(npx_start.is_null()) << "started through npx";
  EXPECT_EQ(npx_start["args"], test::Json({"-y", package_ref}));
  EXPECT_TRUE(test::fake_agent_journal_entry(on_path, "start").is_null());

  // Installed: the copy wins (a new key makes a new start).
  const fs::path folder = adapter_install_dir(home_.path(), "claude", package_ref);
  const ScriptedAgent copy = test::make_fake_agent(with_journal());
  test::write_fake_agent_launcher(copy, folder / "node_modules" / ".bin", "claude-agent-acp");
  // The marker holding the package reference makes the folder count as an installed copy.
  test::write_text(installed_marker_path(folder), package_ref);
  ASSERT_TRUE(start(AgentKey{"claude", "opus", ""}));
  EXPECT_FALSE(test::fake_agent_journal_entry(copy, "start").is_null());

  // Not newer than the built-in version: the search path's adapter.
  ASSERT_TRUE(save_adapter_pin(*pool(), "claude", "0.109.0"));
  ASSERT_TRUE(start(AgentKey{"claude", "sonnet", ""}));
  EXPECT_FALSE(test::fake_agent_journal_entry(on_path, "start").is_null());
}

TEST_F(AdapterStartTest, AntigravityGetsTheWorkspaceGeminiKey) {
  const ScriptedAgent first = configure("antigravity", test::Json::object());
  int asked = 0;
  // Counts how often the pool asks this source for a key.
  with_gemini_key_source(*pool(), [&asked] {
    ++asked;
    return std::optional<std::string>("workspace-key");
  });
  ASSERT_TRUE(start(AgentKey{"antigravity", "", ""}));
  EXPECT_EQ(test::fake_agent_journal_entry(first, "env")["GEMINI_API_KEY"], "workspace-key");
  EXPECT_EQ(test::fake_agent_journal_entry(first, "env")["NO_BROWSER"], "true");
  EXPECT_EQ(asked, 1);

  ::setenv("GEMINI_API_KEY", "own-key", 1);
  const ScriptedAgent second = configure("antigravity", test::Json::object());
  ASSERT_TRUE(start(AgentKey{"antigravity", "m", ""}));
  EXPECT_EQ(test::fake_agent_journal_entry(second, "env")["GEMINI_API_KEY"], "own-key");
  EXPECT_EQ(asked, 1) << "not asked when the host has a key of its own";
}

// A caller that gives up during the handshake leaves nothing: the process is killed, nothing is
// recorded and the lock is free.
TEST_F(AdapterStartTest, AnAbandonedStartLeavesNothing) {
  const ScriptedAgent agent = configure("codex", {{"initialize", {{"never", true}}}});
  // spawn_task gives a handle that can abort the coroutine; it is aborted only once the agent has
  // received the initialize request, so the abort lands during the handshake.
  auto task = base::async::spawn_task(io_.get_executor(), [](std::shared_ptr<AgentPool> pool) -> asio::awaitable<void> {
    std::optional<AgentKey> key = AgentKey{"codex", "", ""};
    co_await ensure_adapter_locked(std::move(pool), std::move(key));
  }(pool()));
  const pid_t pid = agent_pid(agent);
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(eventually([&] { return !test::fake_agent_received_lines(agent).empty(); }));
  task.abort();
  // join is awaited so the task has ended before the checks run.
  await(task.join());
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  EXPECT_EQ(with_state([](AgentPoolState& s) { return s.adapters.size(); }), 0u);
}

TEST(AuthenticateParams, GrokCachedToken) {
  EXPECT_EQ(build_authenticate_params().dump(), R"({"methodId":"cached_token","_meta":{"headless":true}})");
  const struct {
    const char* init;
    bool has;
  } cases[] = {
      {R"({"authMethods":[{"id":"x"},{"id":"cached_token"}]})", true},
      {R"({"authMethods":[{"id":"CACHED_TOKEN"}]})", false},
      {R"({"authMethods":{"id":"cached_token"}})", false},
      {R"({"authMethods":["cached_token"]})", false},
      {R"({})", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_auth_method(Json::parse(c.init)), c.has) << c.init;
}

}  // namespace
}  // namespace veltrane::host
