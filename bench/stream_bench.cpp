// How fast a turn's updates fold into its streaming assistant message, and how UTF-16 clipping
// scales. A recorded turn of 20,000 `session/update`s (mostly message chunks, tool calls and their
// updates carrying 2-6 KiB of output, thoughts, plans, usage) is applied to one fresh message and
// settled, on one thread. The clipping benchmarks cut 1 MiB and 16 MiB of mixed text (ASCII,
// two- and three-byte letters, emoji) at half its length, from the front and from the end.
//
//   cmake --build BUILD --target stream_bench && BUILD/stream_bench
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent-host/src/stream/message.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace {

using veltrane::base::Json;

// Appends vocabulary entries until the text reaches `size`, so it can end up longer by one word
// and its separator. Roughly one separator in eleven is a newline. The last three entries are
// multi-byte UTF-8, so the text is not pure ASCII.
std::string words(std::mt19937& random, std::size_t size) {
  static const char* const vocabulary[] = {"the", "file", "function", "returns", "a", "value",
                                           "when", "test", "fails", "we", "update", "config",
                                           "and", "run", "build", "again", "é", "naïve", "→"};
  std::string text;
  while (text.size() < size) {
    text += vocabulary[random() % std::size(vocabulary)];
    text += random() % 11 == 0 ? "\n" : " ";
  }
  return text;
}

Json text_block(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

// 20,000 updates: 75% message chunks, 8% thought chunks, 10% tool-call updates with 2-6 KiB of
// output (execute, read and fetch calls), 4% new tool calls, 2% plans, 1% usage.
const std::vector<Json>& recorded_turn() {
  // Built once, on the first call, as a function-local static, so generating the turn stays
  // outside every timed iteration. Seed 7 means each run applies the same updates.
  static const std::vector<Json> turn = [] {
    std::vector<Json> updates;
    std::mt19937 random(7);
    int tools = 0;
    static const char* const kinds[] = {"execute", "read", "fetch", "edit", "think"};
    for (int i = 0; i < 20'000; ++i) {
      // The roll is split by cumulative thresholds: 0-74 message chunk, 75-82 thought, 83-92 tool
      // update, 93-96 new tool call, 97-98 plan, 99 usage.
      const unsigned roll = random() % 100;
      Json update = Json::object();
      if (roll < 75) {
        update["sessionUpdate"] = "agent_message_chunk";
        update["content"] = text_block(words(random, 20 + random() % 60));
      } else if (roll < 83) {
        update["sessionUpdate"] = "agent_thought_chunk";
        update["content"] = text_block(words(random, 40 + random() % 80));
      } else if (roll < 93 && tools > 0) {
        update["sessionUpdate"] = "tool_call_update";
        // Targets one of the last min(tools, 8) calls announced. With tools = 3, random() % 3
        // gives 0-2, so the id is call_2, call_1 or call_0, never an id not yet announced.
        update["toolCallId"] = "call_" + std::to_string(tools - 1 - static_cast<int>(random() % std::min(tools, 8)));
        update["status"] = random() % 4 == 0 ? "in_progress" : "completed";
        update["content"] = Json::array(
            {Json{{"type", "content"}, {"content", text_block(words(random, 2048 + random() % 4096))}}});
      } else if (roll < 97 || tools == 0) {
        const char* kind = kinds[random() % std::size(kinds)];
        update["sessionUpdate"] = "tool_call";
        update["toolCallId"] = "call_" + std::to_string(tools++);
        update["kind"] = kind;
        update["status"] = "pending";
        update["title"] = std::string(kind) == "execute" ? "CI=1 npm test -- --grep login" : "Read src/login.ts";
        update["locations"] = Json::array({Json{{"path", "src/login.ts"}}});
        // Only edit calls carry a diff, of about 1.5 KiB old text and 1.6 KiB new.
        if (std::string(kind) == "edit") {
          update["content"] = Json::array({Json{{"type", "diff"},
                                                {"path", "src/login.ts"},
                                                {"oldText", words(random, 1500)},
                                                {"newText", words(random, 1600)}}});
        }
      } else if (roll < 99) {
        update["sessionUpdate"] = "plan";
        Json entries = Json::array();
        for (int e = 0; e < 5; ++e) {
          entries.push_back(Json{{"content", words(random, 30)}, {"priority", "medium"}, {"status", "pending"}});
        }
        update["entries"] = std::move(entries);
      } else {
        update["sessionUpdate"] = "usage_update";
        update["used"] = 1000 + i;
        update["size"] = 200000;
      }
      updates.push_back(std::move(update));
    }
    return updates;
  }();
  return turn;
}

// `recorded_turn` is called before the loop, so building it is not timed. Each iteration starts
// from a fresh assistant message, so content does not pile up across iterations.
void BM_ApplyRecordedTurn(benchmark::State& state) {
  const auto& turn = recorded_turn();
  std::size_t content = 0;
  for (auto _ : state) {
    Json message = veltrane::host::new_assistant_message();
    for (const Json& update : turn) veltrane::host::apply_session_update(message, update);
    veltrane::host::settle_turn_message(message, "end_turn", "");
    // Keeps the answer length of the last iteration for the "answer bytes" counter.
    content = message["content"].get_ref<const std::string&>().size();
    benchmark::DoNotOptimize(message);
  }
  // kIsRate divides by elapsed time, so the figure is 20,000 × iterations / seconds.
  state.counters["updates/s"] = benchmark::Counter(
      static_cast<double>(turn.size() * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["answer bytes"] = static_cast<double>(content);
}
BENCHMARK(BM_ApplyRecordedTurn)->Unit(benchmark::kMillisecond);

// Two cached texts: one for sizes up to 1 MiB, one for larger sizes. Each is built on its first
// use and returned as is afterwards, and seed 3 keeps it the same across runs.
const std::string& mixed_text(std::size_t size) {
  static std::string small;
  static std::string large;
  std::string& text = size <= (1u << 20) ? small : large;
  if (text.empty()) {
    std::mt19937 random(3);
    static const char* const pieces[] = {"plain ascii text ", "é", "→", "\xF0\x9F\x98\x80", "\n"};
    while (text.size() < size) {
      const unsigned roll = random() % 20;
      // Rolls 0-15 (80%) append the ASCII piece. Rolls 16-19 map through `roll - 15` to indexes
      // 1-4: é, →, the emoji and a newline.
      text += pieces[roll < 16 ? 0 : roll - 15];
    }
  }
  return text;
}

void BM_ClipUtf16(benchmark::State& state) {
  // Converts MiB to bytes, e.g. Arg(16) gives 16 << 20 = 16,777,216.
  const std::string& text = mixed_text(static_cast<std::size_t>(state.range(0)) << 20);
  // Half the UTF-16 length puts the cut mid-text. It is computed before the loop, so only the clip
  // itself is timed.
  const std::size_t limit = veltrane::base::utf16_length(text) / 2;
  for (auto _ : state) benchmark::DoNotOptimize(veltrane::base::clip_utf16(text, limit));
  // Reports throughput as input bytes per second, whatever the clip returns.
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ClipUtf16)->ArgName("MiB")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_ClipHistoryText(benchmark::State& state) {
  const std::string& text = mixed_text(static_cast<std::size_t>(state.range(0)) << 20);
  const std::size_t limit = veltrane::base::utf16_length(text) / 2;
  // Same input and limit as BM_ClipUtf16, so the two figures compare directly.
  for (auto _ : state) benchmark::DoNotOptimize(veltrane::base::clip_history_text(text, limit));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ClipHistoryText)->ArgName("MiB")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
