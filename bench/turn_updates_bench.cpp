// Agent message chunks through the update pump's handler into a held chat of 200 messages: each
// chunk is routed to the thread's turn, checked against its session and appended to the turn's
// streaming message under the thread's lock. Reports chunks per second.
//
// BM_LongAnswer streams one 240 MB answer the same way, the thread stored after every megabyte as
// its sync task would, then settles and stores the turn: the process's peak resident memory, its
// memory a while after the turn (VELTRANE_BENCH_AFTER_TURN_S seconds, 60 by default) against its
// start, and the time from the last chunk to the settled answer stored.
// BM_ToolCallFlood: a turn of 20,000 distinct edits, each announced and then completed with an
// 8 KB diff, through the same handler (each update made as the adapter's reader would hand it on,
// one at a time), then the message settled and put in its record form as the store writes it.
// Reports the time to the record of the ended turn counted from the first update, as if the
// adapter had written all of them at once, queued ahead of the host (settle_s, mark: within 60 s;
// an adapter's last write is never earlier), the time of the last update alone, the peak resident
// size (mark: under 300 MB) and the size once the turn's updates are gone. Run it in a process of its own for the peak:
// --benchmark_filter=BM_ToolCallFlood.
//
//   cmake --build BUILD --target turn_updates_bench && BUILD/turn_updates_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "agent-host/src/chat/history.hpp"
#include "agent-host/src/chat/storing.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/stream/message.hpp"
#include "agent-host/src/turn/agent_messages.hpp"
#include "tests/agent-host/turn/turn_testing.hpp"

namespace {

using veltrane::base::Json;
namespace host = veltrane::host;
namespace asio = boost::asio;

asio::awaitable<void> feed(const host::AgentMessageRouting& routing, const std::vector<host::AgentEvent>& events) {
  for (const auto& event : events) co_await host::handle_agent_request(routing, event);
}

// A held chat's 200 rows: 199 user messages and the turn's streaming message "m".
std::vector<Json> held_chat_rows() {
  std::vector<Json> rows;
  for (int i = 0; i < 199; ++i) rows.push_back(Json{{"role", "user"}, {"cid", fmt::format("u{}", i)}, {"content", "hi"}});
  Json current = host::new_assistant_message();
  current["cid"] = "m";
  rows.push_back(current);
  return rows;
}

// The update pump's routing to the fixture's turn, whose session key is "s1"; the turn begun.
host::AgentMessageRouting route_to_turn(veltrane::test::TurnFixture& fixture) {
  fixture.begin("m");
  host::AgentMessageRouting routing;
  auto turn = fixture.turn_handle();
  routing.find_turn = [turn](std::string id) -> asio::awaitable<std::shared_ptr<host::TurnState>> {
    co_return host::get_agent_session_key(*turn->session) == id ? turn : nullptr;
  };
  return routing;
}

void BM_ChunksIntoHeldChat(benchmark::State& state) {
  veltrane::test::TurnSetup setup;
  veltrane::test::TurnFixture fixture(setup);
  fixture.session().state.update([](host::SessionState& s) { s.agent_session_key = "s1"; });
  fixture.add_messages(held_chat_rows());
  const host::AgentMessageRouting routing = route_to_turn(fixture);
  std::vector<host::AgentEvent> events;
  for (int i = 0; i < 1000; ++i) {
    events.push_back(host::AgentUpdateEvent{Json{
        {"sessionId", "s1"},
        {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "word "}}}}}}});
  }
  for (auto _ : state) fixture.runtime().call([&] { return feed(routing, events); });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
// The work runs on the fixture's runtime threads: wall time is the figure.
BENCHMARK(BM_ChunksIntoHeldChat)->UseRealTime()->Unit(benchmark::kMillisecond);

// The process's resident size now (VmRSS) or at its peak (VmHWM), in MiB.
double resident_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return static_cast<double>(std::stoul(line.substr(field.size()))) / 1024.0;
  }
  return 0;
}

class LongAnswerFixture : public veltrane::test::TurnFixture {
 public:
  using TurnFixture::TurnFixture;
  veltrane::test::FakeChatStore& store() { return *store_; }
};

asio::awaitable<void> store_long_answer(std::shared_ptr<host::ChatThread> thread) {
  (void)co_await host::store_chat_thread(thread);
}

asio::awaitable<void> settle_long_answer(std::shared_ptr<host::ChatThread> thread) {
  {
    auto guard = co_await host::lock_chat_thread(*thread);
    for (Json& message : guard->messages) {
      if (veltrane::base::text_at(message, "cid") == "m") host::settle_turn_message(message, "end_turn", "");
    }
  }
  (void)co_await host::store_chat_thread(thread);
}

void BM_LongAnswer(benchmark::State& state) {
  constexpr std::size_t kChunkBytes = 64 * 1024;
  constexpr std::size_t kAnswerBytes = 240'000'000;
  constexpr std::size_t kChunksPerStore = 16;
  const char* wait_text = std::getenv("VELTRANE_BENCH_AFTER_TURN_S");
  const int after_turn_s = wait_text ? std::atoi(wait_text) : 60;
  for (auto _ : state) {
    veltrane::test::TurnSetup setup;
    LongAnswerFixture fixture(setup);
    fixture.session().state.update([](host::SessionState& s) { s.agent_session_key = "s1"; });
    std::vector<Json> rows = held_chat_rows();
    // The rows are stored already: each store writes the streaming answer's change alone.
    fixture.runtime().edit(fixture.thread(), [&](host::ChatThreadState& thread) {
      thread.ready = true;
      thread.session_id = "sess1";
      thread.user = "u1";
      std::uint64_t seq = 0;
      for (const Json& row : rows) {
        const std::string cid(veltrane::base::text_at(row, "cid"));
        thread.stored[cid] = host::StoredRow{"r" + cid, host::text_digest(host::message_json_text(row)), ++seq};
      }
      thread.last_seq = seq;
    });
    fixture.add_messages(std::move(rows));
    const host::AgentMessageRouting routing = route_to_turn(fixture);
    std::string piece;
    for (int i = 0; piece.size() < kChunkBytes; ++i) piece += fmt::format("line {} of a long answer. ", i);
    piece.resize(kChunkBytes);

    std::ofstream("/proc/self/clear_refs") << "5";
    const double start_mib = resident_mib("VmRSS:");
    const auto began = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    while (sent < kAnswerBytes) {
      std::vector<host::AgentEvent> events;
      for (std::size_t i = 0; i < kChunksPerStore && sent < kAnswerBytes; ++i, sent += piece.size()) {
        events.push_back(host::AgentUpdateEvent{Json{
            {"sessionId", "s1"},
            {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", piece}}}}}}});
      }
      fixture.runtime().call([&] { return feed(routing, events); });
      fixture.runtime().call([&] { return store_long_answer(fixture.thread()); });
      fixture.store().clear_calls();
    }
    const auto streamed = std::chrono::steady_clock::now();
    fixture.runtime().call([&] { return settle_long_answer(fixture.thread()); });
    const auto settled = std::chrono::steady_clock::now();
    fixture.store().clear_calls();
    const double peak_mib = resident_mib("VmHWM:");
    std::this_thread::sleep_for(std::chrono::seconds(after_turn_s));
    const double after_mib = resident_mib("VmRSS:");
    state.counters["peak_rss_MiB"] = peak_mib;
    state.counters["start_rss_MiB"] = start_mib;
    state.counters["after_turn_rss_MiB"] = after_mib;
    state.counters["after_turn_over_start_MiB"] = after_mib - start_mib;
    state.counters["after_turn_wait_s"] = after_turn_s;
    state.counters["stream_MB_per_s"] =
        static_cast<double>(sent) / 1e6 / std::chrono::duration<double>(streamed - began).count();
    state.counters["settle_ms"] = std::chrono::duration<double, std::milli>(settled - streamed).count();
  }
}
BENCHMARK(BM_LongAnswer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// The n-th edit of the flood, as the adapter writes it: announced, or completed with its diff.
host::AgentUpdateEvent flood_event(int n, bool done, std::size_t side) {
  const std::string id = fmt::format("edit-{}", n);
  const std::string path = fmt::format("src/module{}/file{}.cpp", n % 97, n);
  Json update;
  if (!done) {
    update = {{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"kind", "edit"}, {"status", "pending"},
              {"title", "Edit " + path}, {"locations", Json::array({Json{{"path", path}}})}};
  } else {
    Json diff = {{"type", "diff"}, {"path", path}, {"oldText", std::string(side, 'o')}, {"newText", std::string(side, 'n')}};
    update = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", "completed"},
              {"content", Json::array({std::move(diff)})}};
  }
  return host::AgentUpdateEvent{Json{{"sessionId", "s1"}, {"update", std::move(update)}}};
}

void BM_ToolCallFlood(benchmark::State& state) {
  const int edits = static_cast<int>(state.range(0));
  constexpr std::size_t kSide = 8 * 1024;
  for (auto _ : state) {
    veltrane::test::TurnSetup setup;
    auto fixture = std::make_unique<veltrane::test::TurnFixture>(setup);
    fixture->session().state.update([](host::SessionState& s) { s.agent_session_key = "s1"; });
    Json current = host::new_assistant_message();
    current["cid"] = "m";
    fixture->add_messages({current});
    fixture->begin("m");
    host::AgentMessageRouting routing;
    auto turn = fixture->turn_handle();
    routing.find_turn = [turn](std::string id) -> asio::awaitable<std::shared_ptr<host::TurnState>> {
      co_return host::get_agent_session_key(*turn->session) == id ? turn : nullptr;
    };
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak of this case alone
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    Clock::time_point last_written;
    fixture->runtime().call([&]() -> asio::awaitable<void> {
      for (int n = 0; n < edits; ++n) {
        for (bool done : {false, true}) {
          const host::AgentEvent event = flood_event(n, done, kSide);
          last_written = Clock::now();
          co_await host::handle_agent_request(routing, event);
        }
      }
    });
    std::size_t record_bytes = 0;
    fixture->runtime().edit(fixture->thread(), [&](host::ChatThreadState& thread) {
      Json& message = thread.messages.back();
      host::settle_turn_message(message, "end_turn", "done");
      record_bytes = host::json_to_text(host::compact_message(message, host::kStandardTotalBudget,
                                                              host::kStandardItemBudget, false)).size();
    });
    const auto ended = Clock::now();
    state.counters["settle_s"] = std::chrono::duration<double>(ended - started).count();
    state.counters["last_update_to_record_s"] = std::chrono::duration<double>(ended - last_written).count();
    state.counters["record_KB"] = static_cast<double>(record_bytes) / 1024.0;
    state.counters["peak_rss_MiB"] = resident_mib("VmHWM:");
    state.counters["rss_after_turn_MiB"] = resident_mib("VmRSS:");
  }
}
BENCHMARK(BM_ToolCallFlood)->Arg(20000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
