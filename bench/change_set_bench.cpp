// How fast a task's diff is cut into a change set: a generated unified diff of 4,000 file
// sections (about 40 MB: modified, added, renamed and binary files, a few sections large enough to
// be cut) goes through build_change_set on one thread. The figure is bytes of raw diff per second.
//
//   cmake --build BUILD --target change_set_bench && BUILD/change_set_bench
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent-host/src/agent/diffs.hpp"

namespace {

std::string generated_diff(std::size_t sections, std::size_t target_bytes) {
  std::mt19937 random(7);
  std::string diff;
  diff.reserve(target_bytes + target_bytes / 8);
  const std::size_t per_section = target_bytes / sections;
  for (std::size_t i = 0; i < sections; ++i) {
    const std::string path = fmt::format("src/module{}/file{}.cpp", i % 97, i);
    if (i % 50 == 7) {
      diff += fmt::format("diff --git a/{0}.png b/{0}.png\nindex 1111111..2222222 100644\n"
                          "Binary files a/{0}.png and b/{0}.png differ\n", path);
      continue;
    }
    if (i % 40 == 3) {
      diff += fmt::format("diff --git a/{0} b/{0}.old\nsimilarity index 92%\nrename from {0}\nrename to {0}.old\n"
                          "--- a/{0}\n+++ b/{0}.old\n", path);
    } else if (i % 25 == 1) {
      diff += fmt::format("diff --git a/{0} b/{0}\nnew file mode 100644\nindex 0000000..3333333\n--- /dev/null\n"
                          "+++ b/{0}\n", path);
    } else {
      diff += fmt::format("diff --git a/{0} b/{0}\nindex 4444444..5555555 100644\n--- a/{0}\n+++ b/{0}\n", path);
    }
    // Most sections are near the average; one in 500 is large enough to be cut.
    const std::size_t size = i % 500 == 250 ? 600'000 : per_section;
    const std::size_t start = diff.size();
    std::size_t line = 1;
    while (diff.size() - start < size) {
      diff += fmt::format("@@ -{0},7 +{0},8 @@ void function_{1}()\n", line, i);
      for (int k = 0; k < 8 && diff.size() - start < size; ++k) {
        const char kind = " +-"[random() % 3];
        diff += kind;
        diff.append(20 + random() % 60, static_cast<char>('a' + random() % 26));
        diff += '\n';
      }
      line += 10;
    }
  }
  return diff;
}

void BM_BuildChangeSet(benchmark::State& state) {
  static const std::string diff = generated_diff(4'000, 40 * 1024 * 1024);
  std::size_t files = 0;
  for (auto _ : state) {
    auto set = veltrane::host::build_change_set("worktree", "T-1", "main", "base", "", diff);
    files = set.files.size();
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * diff.size()));
  state.counters["files"] = static_cast<double>(files);
  state.counters["diff_MB"] = static_cast<double>(diff.size()) / 1e6;
}
BENCHMARK(BM_BuildChangeSet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
