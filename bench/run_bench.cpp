// The built helper's `run` against the fake workspace on loopback, in a temporary home paired by
// writing its files:
//   - job_start: how long after the long-poll answers with a job its action starts. The action's
//     interpreter is a stub that notes the time it starts and answers at once.
//   - job_burst: ten jobs added at once: how long until the last of them starts.
//   - idle: one paired workspace and no jobs for 60 seconds: resident memory and CPU time used.
//
//   cmake --build BUILD --target run_bench && BUILD/run_bench
// Build it in a release tree: sanitizers multiply both figures.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/peers.hpp"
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

  Helper() {
    veltrane::bench::require_built(VELTRANE_HELPER_EXE, "veltrane-helper");
    workspace.pair_with(veltrane::bench::kBenchSecret, {{"id", "hlp_b"}, {"name", "Bench"}, {"mode", "personal"}});
  }

  // An action "noted" whose interpreter is a stub that appends the time it starts to the
  // returned file and answers at once.
  std::filesystem::path note_starts() {
    const auto starts = run.home / "starts";
    const auto stub = run.home / "stub-python";
    test::write_text(stub, "#!/bin/bash\necho \"$EPOCHREALTIME\" >> '" + starts.string() +
                               "'\necho '{\"type\":\"result\",\"outputs\":{}}'\n");
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    test::write_text(run.home / "config.json", "{\"interpreters\": {\"stub\": [\"" + stub.string() + "\"]}}");
    test::write_text(run.folder.dir / "actions" / "bench.py",
                     "from veltrane import action\n\n@action(interpreter=\"stub\")\ndef noted(run):\n    return {}\n");
    return starts;
  }
};

// The start times the stub noted, in seconds.
std::vector<double> noted_starts(const std::filesystem::path& starts) {
  std::ifstream in(starts);
  std::vector<double> out;
  for (std::string line; std::getline(in, line);) out.push_back(std::stod(line));
  return out;
}

void BM_JobStart(benchmark::State& state) {
  Helper helper;
  const auto starts = helper.note_starts();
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
    const double started = noted_starts(starts).back();
    delays.push_back((started - added) * 1000.0);
    state.SetIterationTime(started - added);
  }
  std::sort(delays.begin(), delays.end());
  state.counters["median_ms"] = delays[delays.size() / 2];
  state.counters["max_ms"] = delays.back();
}
BENCHMARK(BM_JobStart)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// Ten jobs added at once (a burst, or a user's clicks in a row): the time from their addition to
// the start of the last one's action, at most four running at a time.
void BM_JobBurst(benchmark::State& state) {
  Helper helper;
  const auto starts = helper.note_starts();
  helper.workspace.set_long_poll_hold(25s);
  helper.run.start();
  int n = 0;
  std::vector<double> spans;
  for (auto _ : state) {
    std::this_thread::sleep_for(200ms);
    const std::size_t before = noted_starts(starts).size();
    const double added = now_seconds();
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) {
      ids.push_back("b" + std::to_string(++n));
      helper.workspace.add_job({{"id", ids.back()}, {"action", "noted"}});
    }
    for (const auto& id : ids) {
      while (!helper.workspace.finish_report(id)) std::this_thread::sleep_for(1ms);
    }
    const auto noted = noted_starts(starts);
    const double last = *std::max_element(noted.begin() + static_cast<std::ptrdiff_t>(before), noted.end());
    spans.push_back((last - added) * 1000.0);
    state.SetIterationTime(last - added);
  }
  std::sort(spans.begin(), spans.end());
  state.counters["last_start_median_ms"] = spans[spans.size() / 2];
  state.counters["last_start_max_ms"] = spans.back();
}
BENCHMARK(BM_JobBurst)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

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
