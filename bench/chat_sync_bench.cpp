// How a streaming chat message reaches the backend: a real test backend (PocketBase), one thread
// whose assistant message is appended to 10,000 times (under the lock, then a wake, 300 us apart)
// and then finished, with the product's periods. Reports the record's update count, the rounds
// the sync task may use (2 + elapsed / 500 ms), the most creations in any 5.2 s by server time,
// and the time from the last change to the stored final content.
//
//   cmake --build BUILD --target chat_sync_bench veltrane_testbackend && BUILD/chat_sync_bench
#include <benchmark/benchmark.h>

#include "tests/agent-host/chat/streaming.hpp"

namespace {

void BM_StreamingMessage(benchmark::State& state) {
  veltrane::test::PocketBase pb;
  int run = 0;
  for (auto _ : state) {
    auto figures = veltrane::test::stream_one_message(pb, fmt::format("bench-{}", run++), 10000,
                                                      std::chrono::microseconds(300));
    state.SetIterationTime(figures.seconds_to_final);
    state.counters["updates"] = static_cast<double>(figures.updates);
    state.counters["rounds_allowed"] = static_cast<double>(figures.rounds_allowed);
    state.counters["max_creates_5_2s"] = static_cast<double>(figures.max_creates_in_window);
    state.counters["last_change_to_stored_s"] = figures.seconds_to_final;
    state.counters["content_equal"] = figures.content_equal ? 1 : 0;
  }
}
BENCHMARK(BM_StreamingMessage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
