// How fast an adapter's output goes through the ACP reader loop: a recorded stream of typical
// `session/update` lines (message chunks, tool-call updates carrying a few KiB of content, plans)
// is written by a child process (cat) into the real reader, whose events a consumer drains from
// the event channel. Everything of ours runs on one thread.
//
//   cmake --build BUILD --target acp_reader_bench && BUILD/acp_reader_bench
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "agent-host/src/agent/adapter_watch.hpp"
#include "agent-host/src/agent/runtime.hpp"
#include "agent-host/src/log.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"

namespace {

namespace asio = boost::asio;
using veltrane::host::AgentEvent;
using veltrane::host::Json;

struct Stream {
  std::filesystem::path path;
  std::size_t lines = 0;
  std::size_t bytes = 0;
};

enum class Mix { mixed = 0, chunks = 1 };

std::string words(std::mt19937& random, std::size_t size) {
  static const char* const vocabulary[] = {"the", "file", "function", "returns", "a", "value", "when",
                                           "test", "fails", "we", "update", "config", "and", "run",
                                           "build", "again", "é", "naïve", "→"};
  std::string text;
  while (text.size() < size) {
    text += vocabulary[random() % std::size(vocabulary)];
    text += random() % 11 == 0 ? "\n" : " ";
  }
  return text;
}

// 20,000 lines. Mixed: 80% message or thought chunks, 15% tool-call updates with 2-6 KiB of
// output, 5% new tool calls and plans. Chunks: message and thought chunks only.
Stream make_stream(Mix mix);

// The streams' folders, removed when the program ends.
struct TemporaryFolders {
  std::vector<std::filesystem::path> folders;
  ~TemporaryFolders() {
    std::error_code ignored;
    for (const auto& folder : folders) std::filesystem::remove_all(folder, ignored);
  }
};

// A file `name` in a fresh scratch folder, removed when the program ends.
std::filesystem::path scratch_file(const char* name) {
  char dir[] = "/tmp/veltrane-acp-bench-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  static TemporaryFolders temporary;
  temporary.folders.emplace_back(dir);
  return std::filesystem::path(dir) / name;
}

const Stream& recorded_stream(Mix mix) {
  static const Stream mixed = make_stream(Mix::mixed);
  static const Stream chunks = make_stream(Mix::chunks);
  return mix == Mix::mixed ? mixed : chunks;
}

Stream make_stream(Mix mix) {
  {
    Stream made;
    made.path = scratch_file("stream.jsonl");
    std::ofstream out(made.path, std::ios::binary);
    std::mt19937 random(42);
    for (int i = 0; i < 20'000; ++i) {
      Json update = Json::object();
      const int kind = static_cast<int>(random() % (mix == Mix::mixed ? 100 : 80));
      if (kind < 80) {
        update["sessionUpdate"] = kind < 65 ? "agent_message_chunk" : "agent_thought_chunk";
        update["content"] = {{"type", "text"}, {"text", words(random, 20 + random() % 180)}};
      } else if (kind < 95) {
        update["sessionUpdate"] = "tool_call_update";
        update["toolCallId"] = fmt::format("toolu_{:08x}", random());
        update["status"] = "completed";
        update["content"] = Json::array(
            {{{"type", "content"}, {"content", {{"type", "text"}, {"text", words(random, 2048 + random() % 4096)}}}}});
        update["rawOutput"] = {{"exitCode", 0}};
      } else if (kind < 98) {
        update["sessionUpdate"] = "tool_call";
        update["toolCallId"] = fmt::format("toolu_{:08x}", random());
        update["title"] = "Run `npm test`";
        update["kind"] = "execute";
        update["status"] = "pending";
        update["rawInput"] = {{"command", "npm test"}, {"description", words(random, 60)}};
      } else {
        Json entries = Json::array();
        for (int e = 0; e < 5; ++e)
          entries.push_back({{"content", words(random, 40)}, {"priority", "medium"}, {"status", "pending"}});
        update["sessionUpdate"] = "plan";
        update["entries"] = entries;
      }
      Json params = {{"sessionId", "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}, {"update", update}};
      const std::string line =
          veltrane::base::dump_json_compact({{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", params}});
      out << line << '\n';
      ++made.lines;
      made.bytes += line.size() + 1;
    }
    return made;
  }
}

// Runs the stream through a runtime once: cat writes it, the reader reads it, a consumer drains
// the events. Answers the updates received, or none when cat could not start.
std::optional<std::size_t> read_through_runtime(const Stream& stream) {
  asio::io_context io(1);
  veltrane::base::SpawnOptions options;
  options.program = "cat";
  options.args = {stream.path.string()};
  options.kill_on_drop = true;
  auto child = veltrane::base::AsyncProcess::spawn(io.get_executor(), options);
  if (!child) return std::nullopt;
  auto [tx, rx] = veltrane::base::async::make_channel<AgentEvent>();
  auto runtime = veltrane::host::start_agent_runtime(io.get_executor(), std::move(*child->take_stdout()),
                                                     std::move(*child->take_stdin()), tx, 1);
  tx = {};
  std::size_t updates = 0;
  asio::co_spawn(
      io,
      [&rx, &updates]() -> asio::awaitable<void> {
        // Like the host's pump: take what is queued, then wait for more.
        for (;;) {
          auto event = rx.try_receive();
          if (!event) event = co_await rx.async_receive();
          if (!event || std::holds_alternative<veltrane::host::AgentClosedEvent>(*event)) break;
          if (std::holds_alternative<veltrane::host::AgentUpdateEvent>(*event)) ++updates;
        }
      },
      asio::detached);
  io.run();
  return updates;
}

void run_stream(benchmark::State& state, const Stream& stream) {
  signal(SIGPIPE, SIG_IGN);
  std::size_t updates = 0;
  for (auto _ : state) {
    auto received = read_through_runtime(stream);
    if (!received) {
      state.SkipWithError("could not start cat");
      return;
    }
    updates += *received;
  }
  if (updates != stream.lines * state.iterations()) state.SkipWithError("lost updates");
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(stream.lines * state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.bytes * state.iterations()));
  state.counters["line bytes"] = static_cast<double>(stream.bytes) / static_cast<double>(stream.lines);
}

void BM_AcpReaderLoop(benchmark::State& state) { run_stream(state, recorded_stream(static_cast<Mix>(state.range(0)))); }
BENCHMARK(BM_AcpReaderLoop)->ArgName("chunks_only")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An adapter that writes 40 MB of updates as fast as it can (tool output of 32 KiB a line, as a
// build log or a big file read comes back): the pipe is full at every step of the read grid, so
// this measures how much a step takes, not how often steps come.
const Stream& fast_adapter_stream() {
  static const Stream stream = [] {
    Stream made;
    made.path = scratch_file("fast.jsonl");
    std::ofstream out(made.path, std::ios::binary);
    std::mt19937 random(7);
    while (made.bytes < 40'000'000) {
      Json update = {{"sessionUpdate", "tool_call_update"},
                     {"toolCallId", fmt::format("toolu_{:08x}", random())},
                     {"status", "in_progress"},
                     {"content", Json::array({{{"type", "content"},
                                               {"content", {{"type", "text"}, {"text", words(random, 32 * 1024)}}}}})}};
      Json params = {{"sessionId", "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}, {"update", update}};
      const std::string line =
          veltrane::base::dump_json_compact({{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", params}});
      out << line << '\n';
      ++made.lines;
      made.bytes += line.size() + 1;
    }
    return made;
  }();
  return stream;
}

void BM_AcpReaderFastAdapter(benchmark::State& state) { run_stream(state, fast_adapter_stream()); }
BENCHMARK(BM_AcpReaderFastAdapter)->Unit(benchmark::kMillisecond)->UseRealTime();

// A misbehaving adapter: what its output costs the host in memory (the process's peak resident
// size, so run each case in a process of its own, --benchmark_filter=BM_HostileAdapter/mode:N) and
// in log bytes, and the time until its output is read or refused. Modes: 0 one endless line on
// standard output, 1 one 200 MB JSON message, 2 one 50 MB line that is no JSON, 3 one endless line
// on standard error, 4 a flood of short lines on standard error, 5 five valid 60 MiB messages each
// holding a flat list of 30 million tiny values, 6 one valid 60 MiB message holding one text (a
// huge diff), 7 one valid 60 MiB message of as many values as a line may hold (texts of 120 bytes).
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

std::atomic<std::size_t> logged_bytes{0};

void BM_HostileAdapter(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  veltrane::host::install_agent_log_sink([](std::string_view line) { logged_bytes += line.size() + 1; });
  static const char* const scripts[] = {
      R"(printf '{"jsonrpc":"2.0","method":"session/update","params":{"text":"'; yes x | tr -d '\n')",
      R"(printf '{"jsonrpc":"2.0","method":"session/update","params":{"text":"'; head -c 200000000 /dev/zero | )"
      R"(tr '\0' x; printf '"}}\n')",
      R"(head -c 50000000 /dev/zero | tr '\0' n; echo)",
      R"(yes e | tr -d '\n' >&2)",
      R"(yes 'a line of an adapter that logs far too much' | head -c 200000000 >&2)",
      R"(for i in 1 2 3 4 5; do printf '{"jsonrpc":"2.0","method":"session/update","params":{"update":['; )"
      R"(yes 0, | tr -d '\n' | head -c 62914560; printf '0]}}\n'; done)",
      R"(printf '{"jsonrpc":"2.0","method":"session/update","params":{"update":{"diff":"'; head -c 62914560 /dev/zero | )"
      R"(tr '\0' d; printf '"}}}\n')",
      R"(awk 'BEGIN { s = sprintf("%120s", ""); gsub(/ /, "x", s); )"
      R"(printf "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"update\":["; )"
      R"(for (i = 0; i < 499990; i++) printf "%s\"%s\"", (i ? "," : ""), s; print "]}}" }')",
  };
  const auto mode = static_cast<std::size_t>(state.range(0));
  const bool on_stderr = mode == 3 || mode == 4;
  logged_bytes = 0;
  std::size_t updates = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    veltrane::base::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", scripts[mode]};
    options.stderr_mode = on_stderr ? veltrane::base::StdioMode::pipe : veltrane::base::StdioMode::inherit;
    options.kill_on_drop = true;
    auto child = veltrane::base::AsyncProcess::spawn(io.get_executor(), options);
    if (!child) {
      state.SkipWithError("could not start sh");
      return;
    }
    auto [tx, rx] = veltrane::base::async::make_channel<AgentEvent>();
    auto runtime = veltrane::host::start_agent_runtime(io.get_executor(), std::move(*child->take_stdout()),
                                                       std::move(*child->take_stdin()), tx, 1);
    tx = {};
    asio::steady_timer stop(io);
    if (on_stderr) {
      // The endless line is read for a while, then the adapter is ended, as an eviction would.
      asio::co_spawn(io,
                     veltrane::host::read_adapter_stderr(
                         std::move(*child->take_stderr()), std::chrono::steady_clock::now(),
                         std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<veltrane::host::StderrTail>(),
                         "vt_", veltrane::base::system_clock()),
                     asio::detached);
      stop.expires_after(std::chrono::seconds(3));
      stop.async_wait([&child](auto) { child->kill_tree(); });
    }
    asio::co_spawn(
        io,
        [&rx, &updates]() -> asio::awaitable<void> {
          for (;;) {
            auto event = co_await rx.async_receive();
            if (!event || std::holds_alternative<veltrane::host::AgentClosedEvent>(*event)) break;
            if (std::holds_alternative<veltrane::host::AgentUpdateEvent>(*event)) ++updates;
          }
        },
        asio::detached);
    io.run();
  }
  state.counters["updates"] = static_cast<double>(updates);
  state.counters["peak RSS MB"] = static_cast<double>(peak_resident_bytes()) / 1e6;
  state.counters["log bytes"] = static_cast<double>(logged_bytes.load());
}
BENCHMARK(BM_HostileAdapter)->ArgName("mode")->DenseRange(0, 7)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same lines through parse_acp_message alone, without pipe, reader or channel: the share of
// the loop's time that goes to turning text into JSON.
void BM_ParseOnly(benchmark::State& state) {
  const Stream& stream = recorded_stream(static_cast<Mix>(state.range(0)));
  std::vector<std::string> lines;
  std::ifstream in(stream.path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Not timed: the fast reader must read every line as nlohmann's reader does.
  for (const auto& line : lines) {
    const auto fast = veltrane::base::parse_json_fast(line);
    if (!fast || fast->dump() != Json::parse(line).dump()) {
      state.SkipWithError("parse_json_fast disagrees with nlohmann");
      return;
    }
  }
  for (auto _ : state)
    for (const auto& line : lines) benchmark::DoNotOptimize(veltrane::host::parse_acp_message(line));
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(stream.lines * state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.bytes * state.iterations()));
}
BENCHMARK(BM_ParseOnly)->ArgName("chunks_only")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// nlohmann's own reader on the same lines: a yardstick that moves with the machine's load, so that
// figures taken on a busy machine can still be compared (the loop was about 0.9 of this before
// the fast reader, and is well above it since).
void BM_NlohmannParse(benchmark::State& state) {
  const Stream& stream = recorded_stream(static_cast<Mix>(state.range(0)));
  std::vector<std::string> lines;
  std::ifstream in(stream.path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (auto _ : state)
    for (const auto& line : lines) benchmark::DoNotOptimize(Json::parse(line, nullptr, false));
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(stream.lines * state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.bytes * state.iterations()));
}
BENCHMARK(BM_NlohmannParse)->ArgName("chunks_only")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
