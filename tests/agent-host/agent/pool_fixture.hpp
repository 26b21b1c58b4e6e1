// The pool fixture of the session, prompt, probe and status tests: a pool on an io_context run by
// two threads, in a temporary agent host folder, over a search path of the test's own, with SDK
// fake agents as adapters.
#pragma once

#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent-host/src/agent/adapter_start.hpp"
#include "agent-host/src/agent/sessions.hpp"
#include "agent-host/src/agent/sessions_routing.hpp"
#include "base/json.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/search_path.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScriptedAgent;

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// The params of every request `method` the fake agent received, in order.
inline std::vector<test::Json> received(const ScriptedAgent& agent, std::string_view method) {
  std::vector<test::Json> params;
  for (const std::string& line : test::fake_agent_received_lines(agent)) {
    auto message = test::Json::parse(line, nullptr, false);
    if (message.is_object() && message.value("method", "") == method) params.push_back(message["params"]);
  }
  return params;
}

inline std::vector<std::string> log_lines_starting(std::string_view prefix) {
  std::vector<std::string> lines;
  for (auto& line : test::captured_agent_log_lines())
    if (line.starts_with(prefix)) lines.push_back(line);
  return lines;
}

// The initialize answer of an adapter with the given session capabilities.
inline test::Json initialize_with(test::Json capabilities) {
  return {{"result", {{"protocolVersion", 1}, {"agentCapabilities", std::move(capabilities)}, {"authMethods", test::Json::array()}}}};
}

inline const AgentKey kCodex{"codex", "", ""};

// A pool on an io_context run by two threads, in a temporary agent host folder, over a search path
// of the test's own. The threads start with the first pool or wait, so that a test's constructor
// can still set the environment. Teardown ends every adapter and the pool's tasks.
class PoolFixture : public ::testing::Test {
 protected:
  PoolFixture() {
    signal(SIGPIPE, SIG_IGN);
    test::clear_captured_agent_log_lines();
  }

  ~PoolFixture() override {
    if (pool_) {
      await([](std::shared_ptr<AgentPool> pool) -> asio::awaitable<void> {
        co_await shutdown_adapters(pool);
        co_await pool->tasks->shutdown();
      }(pool_));
    }
    pool_.reset();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  std::shared_ptr<AgentPool> pool() {
    start_threads();
    if (!pool_) {
      auto [tx, rx] = base::async::make_channel<AgentEvent>();
      events_rx_.emplace(std::move(rx));
      pool_ = new_agent_pool(home_.path(), std::move(tx),
                             std::make_shared<base::async::TaskGroup>(io_.get_executor()), options_);
    }
    return pool_;
  }

  template <typename T>
  T await(asio::awaitable<T> task, std::chrono::milliseconds limit = 60s) {
    start_threads();
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out waiting");
    return future.get();
  }

  // Under the pool's lock: something of the state.
  template <typename Fn>
  auto with_state(Fn fn) {
    return await([](std::shared_ptr<AgentPool> pool, Fn fn) -> asio::awaitable<decltype(fn(pool->state))> {
      auto guard = co_await pool->lock.async_lock();
      co_return fn(pool->state);
    }(pool(), std::move(fn)));
  }

  std::uint64_t adapter_id(const AgentKey& key) {
    return with_state([key](AgentPoolState& s) -> std::uint64_t {
      auto* adapter = find_adapter(s.adapters, key);
      return adapter ? adapter->id : 0;
    });
  }

  // Sends a barrier behind whatever the pool's event channel holds and waits until its reader (the
  // update pump a test runs on it) signals it.
  void drain() {
    auto done = std::make_shared<base::async::Notifier>();
    ASSERT_TRUE(pool()->events.send(AgentBarrierEvent{done}));
    await([](std::shared_ptr<base::async::Notifier> done) -> asio::awaitable<void> {
      co_await done->async_wait();
    }(done), 30s);
  }

  // Puts the system's program `name` on the test's search path.
  void link_system_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
      if (fs::exists(fs::path(dir) / name)) {
        fs::create_symlink(fs::path(dir) / name, search_.bin() / name);
        return;
      }
    }
    FAIL() << name << " is not installed";
  }

  // Makes `launcher` the configured adapter path of `brand`.
  void configure_path(std::string_view brand, const fs::path& launcher) {
    auto paths = pool()->adapter_paths.get();
    const_cast<std::string&>(configured_adapter_path(paths, brand)) = launcher.string();
    pool()->adapter_paths.set(paths);
  }

  test::TestSearchPath search_;  // first: the environment is set before any thread starts
  test::TempFolder home_;
  PoolOptions options_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<AgentPool> pool_;
  std::optional<base::async::ChannelReceiver<AgentEvent>> events_rx_;

 private:
  void start_threads() {
    if (threads_.empty())
      for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
};

// The fixture of the session tests: adapters are SDK fake agents reached through launchers, and
// sessions are opened the way the session opener does.
class PoolSessionsTest : public PoolFixture {
 protected:
  // A fake agent configured as the adapter path of `brand`.
  ScriptedAgent configure(std::string_view brand, test::Json scenario) {
    scenario["env_journal"] = {"PATH"};
    ScriptedAgent agent = test::make_fake_agent(scenario);
    configure_path(brand, test::write_fake_agent_launcher(agent, agent.dir, fmt::format("{}-adapter", brand)));
    return agent;
  }

  AgentSession session(const std::string& key) {
    return with_state([key](AgentPoolState& s) { return s.sessions.at(key); });
  }

  // Opens a session the way the session opener does: the adapter of `key` started, `session/new`
  // sent, the record stored live under the id the agent gave and the adapter's messages under that
  // id routed to it.
  std::string open(const AgentKey& key, test::Json modes = nullptr, bool agent_modes = false) {
    auto started = await(ensure_adapter_locked(pool(), key));
    if (!started) throw std::runtime_error(started.error());
    return await([](std::shared_ptr<AgentPool> pool, AgentKey key, test::Json modes,
                    bool agent_modes) -> asio::awaitable<std::string> {
      auto guard = co_await pool->lock.async_lock();
      AgentAdapter* adapter = find_adapter(pool->state.adapters, key);
      AgentSession record;
      record.cwd = pool->home;
      record.agent_key = key;
      record.mcp_servers = Json::array();
      Json params = build_session_new_params(record);
      std::string method = "session/new";
      auto runtime = adapter->runtime;
      auto opened = co_await send_agent_request(runtime, std::move(method), std::move(params), std::nullopt);
      record.key = record.session_id = (*opened)["sessionId"].get<std::string>();
      record.models = base::json_member(*opened, "models");
      record.modes = std::move(modes);
      record.agent_modes = agent_modes;
      record.adapter_generation = adapter->id;
      record.last_used = std::chrono::steady_clock::now();
      std::string session_key = record.key;
      bind_session_route(*pool, adapter->id, record.session_id, session_key);
      pool->state.sessions.emplace(session_key, std::move(record));
      co_return session_key;
    }(pool(), key, std::move(modes), agent_modes));
  }

  // Opens `count` Codex sessions, the first idle longest (100 s, then 10 s less each).
  std::vector<std::string> open_aged(int count) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) keys.push_back(open(kCodex));
    with_state([&](AgentPoolState& s) {
      const auto now = std::chrono::steady_clock::now();
      for (int i = 0; i < count; ++i) s.sessions.at(keys[i]).last_used = now - std::chrono::seconds(100 - i * 10);
      return 0;
    });
    return keys;
  }

  void park(const std::string& key) {
    await([](std::shared_ptr<AgentPool> pool, std::string key) -> asio::awaitable<void> {
      auto guard = co_await pool->lock.async_lock();
      co_await park_session(*pool, guard, std::move(key));
    }(pool(), key));
  }

  std::expected<std::pair<std::shared_ptr<AgentRuntime>, std::string>, std::string> ensure(const std::string& key) {
    return await(ensure_session(pool(), key));
  }
};

}  // namespace veltrane::host
