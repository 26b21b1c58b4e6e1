// The agent host of one workspace with no chats, against the test backend (a real PocketBase on
// loopback): resident memory of the process that runs it, and the CPU time it uses over an idle
// minute once started. The host runs in this process on two threads, as the helper runs it; the
// backend is a child process and is not counted.
//
//   cmake --build BUILD --target host_idle_bench veltrane_testbackend && BUILD/host_idle_bench
// Build it in a release tree: sanitizers multiply both figures.
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent-host/src/host/start.hpp"
#include "tests/support/fake_host_interface.hpp"
#include "tests/support/pocketbase.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace veltrane;

// The process's user and system CPU time (every thread), in seconds.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Resident set size now and at its peak, in KiB.
std::pair<long, long> memory() {
  std::ifstream in("/proc/self/status");
  long rss = 0, peak = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6));
  }
  return {rss, peak};
}

// The first session again whenever a renewal is asked for (the bench's token outlives it).
class FixedTokens final : public host::TokenProvider {
 public:
  explicit FixedTokens(host::PbSession session) : session_(std::move(session)) {}
  asio::awaitable<std::expected<host::PbSession, std::string>> fetch_token(std::optional<std::string>) override {
    co_return session_;
  }

 private:
  host::PbSession session_;
};

void BM_HostIdle(benchmark::State& state) {
  test::PocketBase backend;
  const std::string user = backend.create_user("idle@veltrane.test");
  test::TempFolder home;
  auto host = std::make_shared<test::FakeHostInterface>();
  host->helper_name = "Bench";
  host->settings.helper_id = "hlp_b";

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  const host::PbSession session{backend.token_for(user, 24h), user};
  auto client = std::make_shared<host::PbClient>(backend.base_url(), host::build_pb_http_client(),
                                                 std::make_shared<FixedTokens>(session), session);
  host::HostHandle handle =
      asio::co_spawn(io, host::start_agent_host("bench-device", home.path(), {"helper", "hlp_b"}, client, host),
                     asio::use_future)
          .get();

  for (auto _ : state) {
    std::this_thread::sleep_for(5s);  // settle after the start (the stream connects and subscribes)
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(60s);
    const double cpu = cpu_seconds() - cpu_before;
    const auto [rss, peak] = memory();
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["cpu_ms_per_60s"] = cpu * 1000.0;
    state.counters["cpu_percent"] = cpu / 60.0 * 100.0;
  }

  asio::co_spawn(io, host::stop_agent_host(std::move(handle)), asio::use_future).get();
  work.reset();
  for (auto& thread : threads) thread.join();
}
BENCHMARK(BM_HostIdle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
