// Agent message chunks through the update pump's handler into a held chat of 200 messages: each
// chunk is routed to the thread's turn, checked against its session and appended to the turn's
// streaming message under the thread's lock. Reports chunks per second.
//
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
#include <fstream>

#include "agent-host/src/chat/history.hpp"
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

void BM_ChunksIntoHeldChat(benchmark::State& state) {
  veltrane::test::TurnSetup setup;
  veltrane::test::TurnFixture fixture(setup);
  fixture.session().state.update([](host::SessionState& s) { s.agent_session_key = "s1"; });
  std::vector<Json> rows;
  for (int i = 0; i < 199; ++i) rows.push_back(Json{{"role", "user"}, {"cid", fmt::format("u{}", i)}, {"content", "hi"}});
  Json current = host::new_assistant_message();
  current["cid"] = "m";
  rows.push_back(current);
  fixture.add_messages(std::move(rows));
  fixture.begin("m");
  host::AgentMessageRouting routing;
  auto turn = fixture.turn_handle();
  routing.find_turn = [turn](std::string id) -> asio::awaitable<std::shared_ptr<host::TurnState>> {
    co_return host::get_agent_session_key(*turn->session) == id ? turn : nullptr;
  };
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
