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

#include "base/process.hpp"
#include "src/address.hpp"
#include "src/secret.hpp"
#include "src/status.hpp"
#include "src/workspace_config.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltrane;
using Clock = std::chrono::system_clock;

constexpr const char* kSecret = "vlt_benchsecret";

double now_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

struct Helper {
  test::TempFolder home;
  test::FakeWorkspace workspace;
  helper::WorkspaceFolder folder;
  base::Process process;

  Helper() {
    workspace.pair_with(kSecret, {{"id", "hlp_b"}, {"name", "Bench"}, {"mode", "personal"}});
    folder = helper::workspace_folder(home.path(), workspace.address());
    (void)helper::write_workspace_config(folder, {workspace.address(), "hlp_b", "Bench", "personal", "file", "", {}});
    (void)helper::write_secret_file(folder, kSecret);
  }
  void start() {
    base::SpawnOptions options;
    options.program = VELTRANE_HELPER_EXE;
    options.args = {"--home", home.path().string(), "run"};
    options.stdin_mode = base::StdioMode::null;
    options.stdout_mode = base::StdioMode::null;
    options.stderr_mode = base::StdioMode::null;
    auto environment = base::current_environment();
    std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("VELTRANE_"); });
    options.environment = environment;
    process = std::move(*base::Process::spawn(options));
    while (true) {
      auto status = helper::read_status_file(folder);
      if (status && status->state == "online") break;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Helper() {
    if (process.pid() > 0) {
      ::kill(process.pid(), SIGINT);
      (void)process.wait();
    }
  }
  // Resident set size now and at its peak, in KiB.
  std::pair<long, long> memory() const {
    std::ifstream in("/proc/" + std::to_string(process.pid()) + "/status");
    long rss = 0, peak = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
      if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6));
    }
    return {rss, peak};
  }
  // User and system CPU time of the process (its threads included), in seconds.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(process.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) {
        stime = std::stol(field);
        break;
      }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
};

void BM_JobStart(benchmark::State& state) {
  Helper helper;
  const auto starts = helper.home / "starts";
  const auto stub = helper.home / "stub-python";
  test::write_text(stub, "#!/bin/bash\necho \"$EPOCHREALTIME\" >> '" + starts.string() +
                             "'\necho '{\"type\":\"result\",\"outputs\":{}}'\n");
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  test::write_text(helper.home / "config.json", "{\"interpreters\": {\"stub\": [\"" + stub.string() + "\"]}}");
  test::write_text(helper.folder.dir / "actions" / "bench.py",
                   "from veltrane import action\n\n@action(interpreter=\"stub\")\ndef noted(run):\n    return {}\n");
  helper.workspace.set_long_poll_hold(25s);
  helper.start();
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
  helper.start();
  for (auto _ : state) {
    std::this_thread::sleep_for(2s);  // settle after the start
    const double cpu_before = helper.cpu_seconds();
    std::this_thread::sleep_for(60s);
    const double cpu = helper.cpu_seconds() - cpu_before;
    const auto [rss, peak] = helper.memory();
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["cpu_s_per_60s"] = cpu;
    state.counters["cpu_percent"] = cpu / 60.0 * 100.0;
  }
}
BENCHMARK(BM_Idle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
