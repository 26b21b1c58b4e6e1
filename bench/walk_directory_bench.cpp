// How long one measurement of an npm install folder takes: `walk_directory` over a real install
// of the Codex adapter (its node_modules tree), which the install watch repeats every 2 seconds.
// The install is made once with the computer's npm into VELTRANE_BENCH_CODEX_DIR (default: a
// folder under the system's temporary folder) and reused by later runs.
//
//   cmake --build BUILD --target walk_directory_bench && BUILD/walk_directory_bench
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent-host/src/agent/npm_install.hpp"
#include "base/process.hpp"

namespace {

namespace fs = std::filesystem;

fs::path codex_install() {
  const char* configured = std::getenv("VELTRANE_BENCH_CODEX_DIR");
  const fs::path folder = configured ? fs::path(configured) : fs::temp_directory_path() / "veltrane-bench-codex-acp";
  if (!fs::exists(folder / "node_modules/.bin/codex-acp")) {
    fs::create_directories(folder);
    veltrane::base::SpawnOptions npm{.program = "npm",
                                     .args = {"install", "--no-save", "--no-audit", "--no-fund", "--loglevel=error",
                                              "--prefix", folder.string(), "@agentclientprotocol/codex-acp@2.6.0"}};
    npm.stdin_mode = veltrane::base::StdioMode::null;
    const auto ran = veltrane::base::run_process(npm);
    if (!ran || !ran->status.success()) {
      fmt::print(stderr, "npm could not install the Codex adapter: {}\n", ran ? ran->err : ran.error().text());
      std::exit(1);
    }
  }
  return folder;
}

void BM_WalkCodexInstall(benchmark::State& state) {
  static const fs::path folder = codex_install();
  std::uint64_t total = 0;
  for (auto _ : state) {
    total = veltrane::host::walk_directory(folder);
    benchmark::DoNotOptimize(total);
  }
  state.counters["MiB"] = static_cast<double>(total) / (1 << 20);
}
BENCHMARK(BM_WalkCodexInstall)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
