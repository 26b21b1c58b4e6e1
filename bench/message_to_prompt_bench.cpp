// A user message of the web application on its way to a resident, idle agent: the built helper
// runs the agent host against the test backend (a real PocketBase on loopback, passing the helper
// API on to a fake workspace); one chat is held and its agent (the SDK fake agent) has answered
// once already. A second client then writes user messages one at a time; each is timed from the
// create's answer to the agent's receipt of `session/prompt` (the fake agent notes each line's
// arrival on the monotonic clock that steady_clock reads). The next message goes out only once the
// previous turn has ended and its reply is stored, so the agent is idle every time.
//
//   cmake --build BUILD --target message_to_prompt_bench veltrane-helper veltrane_testbackend
//   BUILD/message_to_prompt_bench
// Build it in a release tree: sanitizers multiply the figure.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <chrono>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json.hpp"
#include "bench/peers.hpp"
#include "tests/support/agents_at_work.hpp"
#include "tests/support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltrane;
using base::Json;

constexpr int kMessages = 30;

// The arrival times (steady_clock nanoseconds) of the `session/prompt` lines the agent received.
std::vector<std::int64_t> prompt_arrivals(const test::ScriptedAgent& agent) {
  std::vector<std::int64_t> arrivals;
  for (const Json& entry : test::read_fake_agent_journal(agent)) {
    if (!entry.contains("received") || !entry.contains("at_ns")) continue;
    const auto line = base::parse_json(entry["received"].get<std::string>());
    if (line && base::text_at(*line, "method") == "session/prompt") {
      arrivals.push_back(std::stoll(entry["at_ns"].get<std::string>()));
    }
  }
  return arrivals;
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A date the host writes ("2026-12-14T18:40:00.123Z") in nanoseconds since the epoch; 0 when
// unreadable.
std::int64_t date_ns(const std::string& text) {
  std::tm parts{};
  int milliseconds = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
                  &parts.tm_min, &parts.tm_sec, &milliseconds) != 7) {
    return 0;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&parts)) * 1'000'000'000 + std::int64_t{milliseconds} * 1'000'000;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void BM_MessageToPrompt(benchmark::State& state) {
  veltrane::bench::require_fake_agent();
  const Json chunk = {{"sessionId", "sess-1"},
                      {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "ok"}}}}}};
  test::AgentsAtWork at_work({{"session/new", {{"result", {{"sessionId", "sess-1"}}}}},
                              {"session/prompt", {{"updates", {chunk}}, {"result", {{"stopReason", "end_turn"}}}}}});
  test::PocketBase& backend = at_work.backend;
  // The web application keeps each user's preferences in one record, where computers publish
  // their presence.
  const Json preferences = {{"user", at_work.user}, {"locale", "en"}};
  if (backend.admin("POST", "/api/collections/preferences/records", &preferences).status != 200) {
    state.SkipWithError("cannot create the user's preferences");
    return;
  }
  if (const std::string failed = at_work.start(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  const test::ScriptedAgent& fake = at_work.fake;
  test::RunningHelper& helper = *at_work.helper;
  const std::string session_id = at_work.open_chat("Bench");

  const auto replies = [&] {
    const test::PbReply listed = backend.admin(
        "GET", fmt::format("/api/collections/ai_chat_messages/records?perPage=500&filter=session%3D%27{}%27%26%26"
                           "role%3D%27assistant%27%26%26content%3D%27ok%27",
                           session_id));
    return listed.body.value("totalItems", 0);
  };
  const auto turn_idle = [&] {
    const Json record = backend.admin("GET", "/api/collections/ai_chat_sessions/records/" + session_id).body;
    const Json& relay_state = base::json_member(record, "relay_state");
    return relay_state.is_object() && relay_state.contains("turn") && relay_state["turn"].is_null();
  };
  int seq = 0;
  struct Written {
    std::string id;
    std::int64_t answered_ns = 0;  // steady_clock, when the create was answered
    std::int64_t wall_ns = 0;      // system_clock at the same moment
  };
  // Writes a user message as the web application does.
  const auto write_message = [&](const std::string& content) {
    seq += 2;  // the agent's reply takes the number between
    const test::PbReply created = at_work.write_message(session_id, content, seq);
    const Written written{created.body.value("id", ""), steady_ns(), wall_ns()};
    if (created.status != 200) throw std::runtime_error(created.text);
    return written;
  };
  const auto settled = [&](int answered) {
    return test::eventually([&] { return replies() >= answered && turn_idle(); }, 60s);
  };

  // The first message adopts the chat and starts the agent; it is not counted.
  write_message("warm up");
  if (!settled(1)) {
    state.SkipWithError(("the first message got no reply: " + helper.output()).c_str());
    return;
  }

  // From the create's answer to the prompt's arrival; and, on the wall clock (millisecond dates),
  // from the create's answer to the host's claim of the message, which it stores before it prompts.
  std::vector<double> latencies_ms, to_claim_ms;
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      const std::size_t before = prompt_arrivals(fake).size();
      std::this_thread::sleep_for(200ms);  // idle between messages, as a user types
      const Written written = write_message(fmt::format("message {}", i));
      if (!test::eventually([&] { return prompt_arrivals(fake).size() > before; }, 60s) || !settled(i + 2)) {
        state.SkipWithError(fmt::format("message {} did not reach the agent: {}", i, helper.output()).c_str());
        break;
      }
      latencies_ms.push_back(static_cast<double>(prompt_arrivals(fake)[before] - written.answered_ns) / 1e6);
      const Json record = backend.admin("GET", "/api/collections/ai_chat_messages/records/" + written.id).body;
      const std::int64_t claimed = date_ns(
          std::string(base::text_at(base::json_member(base::json_member(record, "extra"), "relay_claim"), "at")));
      if (claimed != 0) to_claim_ms.push_back(static_cast<double>(claimed - written.wall_ns) / 1e6);
    }
  }
  if (!latencies_ms.empty()) {
    state.counters["messages"] = static_cast<double>(latencies_ms.size());
    state.counters["median_ms"] = percentile(latencies_ms, 0.5);
    state.counters["p95_ms"] = percentile(latencies_ms, 0.95);
    state.counters["min_ms"] = percentile(latencies_ms, 0.0);
    state.counters["max_ms"] = percentile(latencies_ms, 1.0);
  }
  if (!to_claim_ms.empty()) {
    state.counters["to_claim_median_ms"] = percentile(to_claim_ms, 0.5);
    state.counters["to_claim_p95_ms"] = percentile(to_claim_ms, 0.95);
  }
  helper.interrupt();
  helper.wait();
}
BENCHMARK(BM_MessageToPrompt)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
