// Agent message chunks through the update pump's handler into a held chat of 200 messages: each
// chunk is routed to the thread's turn, checked against its session and appended to the turn's
// streaming message under the thread's lock. Reports chunks per second.
//
//   cmake --build BUILD --target turn_updates_bench && BUILD/turn_updates_bench
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
