// What the agent pool adds to an adapter's start: `ensure_adapter` for a new key (command and
// environment, spawn, stderr task, handshake with its watch, clean-up of working folders, record)
// against the same fake adapter (tests/support/fake-agent, on the ACP SDK) started bare: spawned,
// its runtime started, `initialize` sent and answered. Each repetition runs both, one after the
// other (in alternating order); the aggregates show the medians of 50 repetitions, `overhead_ms` being the pool's share.
// `keeper:1` starts the pool's adapters under their tree keeper (this program again, as the helper
// does), `keeper:0` directly, as a program that offers no keeper does: their difference is the
// keeper's share.
//
//   cmake --build BUILD --target adapter_start_bench && BUILD/adapter_start_bench
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "agent-host/src/agent/acp.hpp"
#include "agent-host/src/agent/adapter_start.hpp"
#include "agent-host/src/log.hpp"
#include "base/process.hpp"
#include "bench/peers.hpp"
#include "platform/tree_keeper.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace veltrane;
using Clock = std::chrono::steady_clock;

// A scratch folder with a launcher of the fake agent, removed at exit.
struct Scratch {
  fs::path dir;
  fs::path launcher;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "veltrane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    const char* path = std::getenv("PATH");
    auto node = base::locate_program("node", path ? path : "");
    if (!node) std::abort();
    const fs::path agent = fs::path(VELTRANE_SOURCE_DIR) / "tests/support/fake-agent/fake-agent.mjs";
    std::ofstream(dir / "scenario.json") << "{}";
    launcher = dir / "adapter";
    std::ofstream(launcher) << fmt::format("#!/bin/sh\nexec '{}' '{}' '{}'\n", *node, agent.string(),
                                           (dir / "scenario.json").string());
    fs::permissions(launcher, fs::perms::owner_all);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// The io_context of the pool, run by one thread for the whole program.
struct Runner {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Runner() {
    work.reset();
    io.stop();
    thread.join();
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
};

asio::awaitable<void> bare_start(fs::path launcher, host::AgentEventSender events) {
  auto executor = co_await asio::this_coro::executor;
  base::SpawnOptions options;
  options.program = launcher.string();
  options.kill_on_drop = true;
  auto child = base::AsyncProcess::spawn(executor, options);
  if (!child) std::abort();
  auto runtime = host::start_agent_runtime(executor, std::move(*child->take_stdout()),
                                           std::move(*child->take_stdin()), std::move(events), 1);
  auto answer = co_await host::send_agent_request(runtime, "initialize",
                                                  host::initialize_params("0.1.0"), std::nullopt);
  if (!answer) std::abort();
  child->kill_tree();
  co_await child->wait();
}

void BM_AdapterStart(benchmark::State& state) {
  base::set_tree_keeper(state.range(0) != 0 ? "/proc/self/exe" : "");
  static Scratch scratch;
  static Runner runner;
  host::install_agent_log_sink([](std::string_view) {});
  auto [events, receiver] = base::async::make_channel<host::AgentEvent>();
  receiver.close();
  static std::shared_ptr<host::AgentPool> pool = [&events = events] {
    auto made = host::new_agent_pool(scratch.dir / "home", events,
                                     std::make_shared<base::async::TaskGroup>(runner.io.get_executor()));
    host::set_adapter_paths(*made, "", scratch.launcher.string(), "", "", "");
    return made;
  }();
  static int round = 0;
  for (auto _ : state) {
    host::AgentKey key{"codex", fmt::format("m{}", ++round), ""};
    auto measure_bare = [&] {
      const auto began = Clock::now();
      runner.run(bare_start(scratch.launcher, events));
      return Clock::now() - began;
    };
    auto measure_ensure = [&]() -> std::optional<Clock::duration> {
      const auto began = Clock::now();
      auto started = runner.run([](std::shared_ptr<host::AgentPool> pool, host::AgentKey key)
                                    -> asio::awaitable<std::expected<void, std::string>> {
        auto guard = co_await pool->lock.async_lock();
        std::optional<std::string> none;
        co_return co_await host::ensure_adapter(std::move(none), *pool, guard, std::move(key));
      }(pool, key));
      const auto took = Clock::now() - began;
      if (!started) {
        state.SkipWithError(started.error().c_str());
        return std::nullopt;
      }
      // Ended outside the measurement, so that no eviction runs in a later round.
      runner.run([](std::shared_ptr<host::AgentPool> pool, host::AgentKey key) -> asio::awaitable<void> {
        auto guard = co_await pool->lock.async_lock();
        auto node = pool->state.adapters.extract(key);
        co_await host::wait_adapter_exit(std::move(node.mapped()));
      }(pool, key));
      return took;
    };
    // Which of the two goes first alternates, so that neither gains from the other's warm-up.
    Clock::duration bare{};
    std::optional<Clock::duration> ensured;
    if (round % 2 == 0) {
      bare = measure_bare();
      ensured = measure_ensure();
    } else {
      ensured = measure_ensure();
      bare = measure_bare();
    }
    if (!ensured) return;

    using ms = std::chrono::duration<double, std::milli>;
    state.SetIterationTime(std::chrono::duration<double>(*ensured).count());
    state.counters["bare_ms"] = ms(bare).count();
    state.counters["ensure_ms"] = ms(*ensured).count();
    state.counters["overhead_ms"] = ms(*ensured - bare).count();
  }
}

BENCHMARK(BM_AdapterStart)
    ->ArgName("keeper")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // As the helper's: a copy of this program started as an adapter's keeper does only that.
  veltrane::platform::enter_tree_keeper_or_offer_it(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  veltrane::bench::require_fake_agent();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
