// The built helper's `run` against the fake workspace on loopback, in a temporary home paired by
// writing its files:
//   - job_start: how long after the long-poll answers with a job its action starts. The action's
//     interpreter is a stub that notes the time it starts and answers at once.
//   - idle: one paired workspace and no jobs for 60 seconds: resident memory and CPU time used.
//
//   cmake --build BUILD --target run_bench && BUILD/run_bench
// Build it in a release tree: sanitizers multiply both figures.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/running_helper.hpp"
#include "tests/support/fake_workspace.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltrane;
using Clock = std::chrono::system_clock;

double now_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// The helper and the fake workspace it is paired with.
struct Helper {
  test::FakeWorkspace workspace;
  veltrane::bench::RunningHelper run{workspace.address(), "personal"};

  Helper() { workspace.pair_with(veltrane::bench::kBenchSecret, {{"id", "hlp_b"}, {"name", "Bench"}, {"mode", "personal"}}); }
};

void BM_JobStart(benchmark::State& state) {
  Helper helper;
  const auto starts = helper.run.home / "starts";
  const auto stub = helper.run.home / "stub-python";
  test::write_text(stub, "#!/bin/bash\necho \"$EPOCHREALTIME\" >> '" + starts.string() +
                             "'\necho '{\"type\":\"result\",\"outputs\":{}}'\n");
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  test::write_text(helper.run.home / "config.json", "{\"interpreters\": {\"stub\": [\"" + stub.string() + "\"]}}");
  test::write_text(helper.run.folder.dir / "actions" / "bench.py",
                   "from veltrane import action\n\n@action(interpreter=\"stub\")\ndef noted(run):\n    return {}\n");
  helper.workspace.set_long_poll_hold(25s);
  helper.run.start();
  int n = 0;
  std::vector<double> delays;
  for (auto _ : state) {
    const std::string id = "j" + std::to_string(++n);
    // Time for the next poll to reach the fake and wait there, so the answer leaves the moment
    // the job is added (requests are recorded only once answered).
    std::this_thread::sleep_for(200ms);
    const double added = now_seconds();
    helper.workspace.add_job({{"id", id}, {"action", "noted"}});
    while (!helper.workspace.finish_report(id)) std::this_thread::sleep_for(1ms);
    std::ifstream in(starts);
    double started = 0;
    for (std::string line; std::getline(in, line);) started = std::stod(line);
    delays.push_back((started - added) * 1000.0);
    state.SetIterationTime(started - added);
  }
  std::sort(delays.begin(), delays.end());
  state.counters["median_ms"] = delays[delays.size() / 2];
  state.counters["max_ms"] = delays.back();
}
BENCHMARK(BM_JobStart)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Idle(benchmark::State& state) {
  Helper helper;
  helper.workspace.set_long_poll_hold(25s);
  helper.run.start();
  for (auto _ : state) {
    std::this_thread::sleep_for(2s);  // settle after the start
    const double cpu_before = helper.run.cpu_seconds();
    std::this_thread::sleep_for(60s);
    const double cpu = helper.run.cpu_seconds() - cpu_before;
    const auto [rss, peak] = helper.run.memory();
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["cpu_s_per_60s"] = cpu;
    state.counters["cpu_percent"] = cpu / 60.0 * 100.0;
  }
}
BENCHMARK(BM_Idle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
