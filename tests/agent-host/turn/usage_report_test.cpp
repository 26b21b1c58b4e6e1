/*
 * Checks a turn's usage accounting: token counts read from agent JSON, the model label chosen for
 * a turn, the report built from a turn's data, and the queue that sends reports to the backend.
 * The pure functions are run on hand-built TurnUsage and TurnData values. The queue tests run on a
 * TurnFixture whose recording backend answers usage calls with scripted statuses, and whose sends
 * happen on the runtime's threads, so the tests wait with eventually. A model change answered 404
 * for the running turn is held as deferred_usage until read_turn_usage flushes or drops it.
 */
#include "agent-host/src/turn/usage_report.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent-host/src/session/thread_session.hpp"
#include "tests/agent-host/turn/turn_testing.hpp"
#include "tests/support/eventually.hpp"

namespace veltrane::test {
namespace {

using base::Json;
using namespace std::chrono_literals;

// json_count rounds fractions to the nearest count (2.5 gives 3, -0.4 gives 0). It gives 0 for
// negatives, text and a null pointer, and UINT64_MAX for values beyond 64 bits.
TEST(TurnUsageCounts, CountsFromAgentJson) {
  const Json numbers = Json::parse(R"({"a":2.5,"b":-4,"c":"7","d":3,"e":1e300,"f":-0.4,"g":18446744073709551615})");
  EXPECT_EQ(host::json_count(&numbers["a"]), 3u);
  EXPECT_EQ(host::json_count(&numbers["b"]), 0u);
  EXPECT_EQ(host::json_count(&numbers["c"]), 0u);
  EXPECT_EQ(host::json_count(&numbers["d"]), 3u);
  EXPECT_EQ(host::json_count(&numbers["e"]), UINT64_MAX);
  EXPECT_EQ(host::json_count(&numbers["f"]), 0u);
  EXPECT_EQ(host::json_count(&numbers["g"]), UINT64_MAX);
  EXPECT_EQ(host::json_count(nullptr), 0u);
}

// Worked totals: with no totalTokens the total is the sum of the parts, with cacheWriteInputTokens
// taking the place of cachedWriteTokens (10+5+100+7 = 122). A negative total gives 0 rather than
// the sum, and a text total is ignored. In the per-model case the entries' totals add up (1+2, 4,
// 10 = 17), and the entry whose model is not text counts for nothing.
TEST(TurnUsageCounts, PromptResults) {
  struct Case {
    const char* name;
    const char* result;
    bool seen;
    std::uint64_t input, output, cache_read, cache_write, total;
  };
  const Case cases[] = {
      {"usage with both write keys",
       R"({"usage":{"inputTokens":10,"outputTokens":5,"cachedReadTokens":100,"cachedWriteTokens":3,"cacheWriteInputTokens":7}})",
       true, 10, 5, 100, 7, 122},
      {"a given total wins",
       R"({"usage":{"inputTokens":10,"outputTokens":5,"cachedReadTokens":100,"cachedWriteTokens":3,"cacheWriteInputTokens":7,"totalTokens":50}})",
       true, 10, 5, 100, 7, 50},
      {"negative total", R"({"usage":{"inputTokens":1,"totalTokens":-5}})", true, 1, 0, 0, 0, 0},
      {"text total is not a number", R"({"usage":{"inputTokens":1,"totalTokens":"9"}})", true, 1, 0, 0, 0, 1},
      {"no usage", R"({"stopReason":"end_turn"})", false, 0, 0, 0, 0, 0},
      {"usage null", R"({"usage":null})", false, 0, 0, 0, 0, 0},
      {"per-model list wins over usage",
       R"({"usage":{"inputTokens":999},"_meta":{"quota":{"model_usage":[
            {"model":"a","token_count":{"inputTokens":1,"cachedInputTokens":2}},
            {"model":"b","token_count":{"outputTokens":4}},
            {"model":"a","token_count":{"totalTokens":10}},
            {"model":5}]}}})",
       true, 1, 4, 2, 0, 17},
      {"empty per-model list reads usage", R"({"usage":{"outputTokens":2},"_meta":{"quota":{"model_usage":[]}}})",
       true, 0, 2, 0, 0, 2},
  };
  for (const auto& c : cases) {
    host::TurnUsage usage;
    // Nonzero starting values show the reset: when usage is seen both fields fall to 0, otherwise
    // they stay and call_ended is set instead.
    usage.banked_context_tokens = 8;
    usage.context_peak = 9;
    EXPECT_EQ(host::record_prompt_usage(usage, Json::parse(c.result)), c.seen) << c.name;
    EXPECT_EQ(usage.prompt_usage_seen, c.seen) << c.name;
    EXPECT_EQ(usage.call_ended, !c.seen) << c.name;
    EXPECT_EQ(usage.input_tokens, c.input) << c.name;
    EXPECT_EQ(usage.output_tokens, c.output) << c.name;
    EXPECT_EQ(usage.cache_read_tokens, c.cache_read) << c.name;
    EXPECT_EQ(usage.cache_write_tokens, c.cache_write) << c.name;
    EXPECT_EQ(usage.total_tokens, c.total) << c.name;
    EXPECT_EQ(usage.banked_context_tokens, c.seen ? 0u : 8u) << c.name;
    EXPECT_EQ(usage.context_peak, c.seen ? 0u : 9u) << c.name;
  }
  // Repeated model names merge in the order they first appear: a is 3+4 = 7, then b is 1.
  host::TurnUsage usage;
  host::record_prompt_usage(usage, Json::parse(R"({"_meta":{"quota":{"model_usage":[
      {"model":"a","token_count":{"totalTokens":3}},{"model":"b","token_count":{"totalTokens":1}},
      {"model":"a","token_count":{"totalTokens":4}}]}}})"));
  EXPECT_EQ(usage.model_totals, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 7}, {"b", 1}}));
}

// The order of choice is the turn's own model, then the cache if it was made for this session
// model, then a totals entry naming the session model's stem before "[". Failing those, the
// largest total wins, with ties going to the later entry and unnamed entries skipped. Last comes
// the session model itself.
TEST(TurnUsageCounts, ModelLabel) {
  using Totals = std::vector<std::pair<std::string, std::uint64_t>>;
  struct Case {
    const char* name;
    std::string turn_model;
    host::ModelLabelCache cache;
    Totals totals;
    std::string session_model;
    std::string label;
  };
  const Case cases[] = {
      {"the agent's model", "opus-4", {"s", "cached"}, {{"x", 9}}, "s", "opus-4"},
      {"cache for this session model", "", {"s", "cached"}, {{"x", 9}}, "s", "cached"},
      {"cache of another session model", "", {"other", "cached"}, {{"x", 9}}, "s", "x"},
      {"entry naming the stem beats a larger one", "", {}, {{"big", 100}, {"claude-sonnet-4", 1}},
       "sonnet[1m]", "claude-sonnet-4"},
      {"no entry names the stem: largest", "", {}, {{"a", 5}, {"b", 7}, {"", 99}}, "sonnet[1m]", "b"},
      {"equal totals: the later", "", {}, {{"a", 5}, {"b", 5}}, "[x]", "b"},
      {"nothing: the session model", "", {}, {}, "sonnet[1m]", "sonnet[1m]"},
      {"only unnamed entries", "", {}, {{"", 5}}, "m", "m"},
  };
  for (const auto& c : cases) {
    host::TurnUsage usage;
    usage.model = c.turn_model;
    usage.model_totals = c.totals;
    EXPECT_EQ(host::model_label(usage, c.cache, c.session_model), c.label) << c.name;
  }
}

// The expected report has a fixed key order. The turn key is session id, a colon and started_ms.
// The duration is 3500 - 1000 = 2500, and subagents counts ids plus subagent tool ids (2+1). The
// cost is rounded to four places.
TEST(TurnUsageCounts, UsageReportFields) {
  host::TurnData data;
  data.started_ms = 1000;
  data.billing = "api";
  data.usage.cost_known = true;
  data.usage.cost_usd = 1.23456;
  data.usage.input_tokens = 1;
  data.usage.context_peak = 2;
  for (int i = 0; i < 14; ++i) data.usage.model_totals.emplace_back(fmt::format("m{}", i), i);
  data.usage.model_totals[0].first = std::string(130, 'z');
  data.subagents.ids = {"s1", "s2"};
  data.subagent_tool_ids = {"t1"};
  const Json report = host::build_usage_report(data, "agent1", "kick1", "sess1", "sonnet", true, 3500);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"agent_id", "kickoff_id", "turn", "model", "billing", "tokens",
                                                       "models", "subagents", "duration_ms", "ended", "cost_usd"}));
  EXPECT_EQ(report["turn"], "sess1:1000");
  EXPECT_EQ(report["model"], "m13") << "the largest total";
  EXPECT_EQ(report["tokens"]["total"], 2);
  ASSERT_EQ(report["models"].size(), 12u);
  // The models list keeps the first twelve entries in their own order, not the largest twelve, and
  // cuts each name to 120 characters.
  EXPECT_EQ(report["models"][0]["model"], std::string(120, 'z'));
  EXPECT_EQ(report["models"][11]["total"], 11);
  EXPECT_EQ(report["subagents"], 3);
  EXPECT_EQ(report["duration_ms"], 2500);
  EXPECT_EQ(report["ended"], true);
  EXPECT_DOUBLE_EQ(report["cost_usd"].get<double>(), 1.2346);

  // With billing not "api" the report carries no cost. A now before the start gives a duration of
  // 0.
  data.billing = "subscription";
  const Json future = host::build_usage_report(data, "a", "k", "s", "m", false, 999);
  EXPECT_EQ(future["duration_ms"], 0);
  EXPECT_FALSE(future.contains("cost_usd"));
  // Here now minus start overflows; the expected result is the int64 maximum, so the duration
  // saturates.
  data.started_ms = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(host::build_usage_report(data, "a", "k", "s", "m", false, 5)["duration_ms"],
            std::numeric_limits<std::int64_t>::max());
}

// A usage answer that gives the statuses in order, then success.
FakeTurnBackend::UsageAnswer statuses(std::vector<std::uint16_t> codes) {
  // The codes are shared by every call of the answer and popped from the front under the mutex,
  // since the runtime's two threads may run answers; once the codes run out, each call succeeds.
  auto shared = std::make_shared<std::vector<std::uint16_t>>(std::move(codes));
  auto mutex = std::make_shared<std::mutex>();
  return [shared, mutex](const std::string&, const Json&) -> boost::asio::awaitable<std::expected<void, std::uint16_t>> {
    std::optional<std::uint16_t> code;
    {
      std::lock_guard lock(*mutex);
      if (!shared->empty()) {
        code = shared->front();
        shared->erase(shared->begin());
      }
    }
    if (code) co_return std::unexpected(*code);
    co_return std::expected<void, std::uint16_t>{};
  };
}

// A report with no "tokens" key; the queue treats such a report as a model change, which a 404 may
// keep.
Json model_change(std::string turn, std::string model) {
  return Json{{"agent_id", "agent1"}, {"kickoff_id", "k"}, {"turn", std::move(turn)}, {"model", std::move(model)},
              {"billing", ""}, {"ended", false}};
}

class UsageQueue : public testing::Test {
 protected:
  void queue(Json report) {
    fixture_.with_data([&](host::TurnData& data) {
      host::queue_usage_report(fixture_.turn(), data, "card1", std::move(report));
    });
  }
  std::optional<Json> deferred() {
    return fixture_.with_data([](host::TurnData& data) { return data.deferred_usage; });
  }
  // Queues a last report and waits until it went out: everything queued before it is handled.
  void drain() {
    // The sentinel carries tokens, so even a 404 answer never makes it the deferred report.
    queue(Json{{"turn", "sentinel"}, {"tokens", Json::object()}});
    ASSERT_TRUE(eventually([&] { return !sent().empty() && sent().back()["turn"] == "sentinel"; }));
  }
  std::vector<Json> sent() {
    std::vector<Json> out;
    for (auto& call : fixture_.backend().calls_of("usage")) out.push_back(call.body);
    return out;
  }

  // clock_ is declared before fixture_, so it already exists when the lambda below hands its
  // address to TurnSetup.
  base::TestClock clock_;
  // With a TestClock, both deferred_at and the cutoffs passed to read_turn_usage are under the
  // test's control.
  TurnFixture fixture_{[&] {
    TurnSetup setup;
    setup.clock = &clock_;
    return setup;
  }()};
};

// The four scripted statuses apply to the four sends in queue order; the sentinel, sent after
// them, succeeds.
TEST_F(UsageQueue, SendsInOrderAndKeepsA404ModelChangeOfTheRunningTurn) {
  fixture_.begin("m1", 1000);
  fixture_.backend().answer_usage(statuses({500, 404, 404, 404}));
  queue(model_change("s:1000", "a"));  // 500: sent once, dropped
  queue(model_change("s:1000", "b"));  // 404: kept
  queue(model_change("s:1000", "c"));  // 404: replaces b
  queue(Json{{"turn", "s:1000"}, {"tokens", Json::object()}});  // has tokens: 404 drops it
  ASSERT_TRUE(eventually([&] { return sent().size() == 4; }));
  EXPECT_EQ(sent()[0]["model"], "a");
  EXPECT_EQ(sent()[3].contains("tokens"), true);
  drain();
  ASSERT_TRUE(deferred());
  EXPECT_EQ((*deferred())["model"], "c");

  // A cutoff before the report was kept leaves it; the next one flushes it, once.
  const auto kept_at = fixture_.with_data([](host::TurnData& data) { return data.deferred_at; });
  // A cutoff before deferred_at leaves the report in place; a cutoff at deferred_at flushes it and
  // sets final_usage_sent.
  host::read_turn_usage(fixture_.turn(), kept_at - 1ns);
  EXPECT_TRUE(deferred());
  host::read_turn_usage(fixture_.turn(), kept_at);
  EXPECT_FALSE(deferred());
  host::read_turn_usage(fixture_.turn(), kept_at);
  // Four changes, the sentinel and one flush make six calls, so the second read at kept_at sent
  // nothing again.
  ASSERT_TRUE(eventually([&] { return sent().size() == 6; }));
  EXPECT_EQ(sent()[5]["model"], "c");
  EXPECT_EQ(fixture_.with_data([](host::TurnData& data) { return data.final_usage_sent; }), true);

  // After the final flush a 404 model change is no longer kept.
  fixture_.backend().answer_usage(statuses({404}));
  // This 404 uses up the new script, and with the final flush done "d" is not kept.
  queue(model_change("s:1000", "d"));
  drain();
  EXPECT_FALSE(deferred());
}

// The running turn started at 2000, so its key ends in ":2000". "s:12000" only ends in "2000", and
// the test expects it to be treated as another turn.
TEST_F(UsageQueue, ReportsOfAnotherTurnAreNotKept) {
  fixture_.begin("m1", 2000);
  fixture_.backend().answer_usage(statuses({404, 404}));
  queue(model_change("s:1000", "old"));
  queue(model_change("s:12000", "suffix only"));
  drain();
  // Two model changes plus the sentinel.
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_FALSE(deferred());
}

// Each case plants a deferred report directly, then reads at its time. When the turn is over or
// prompt usage was seen, the report is dropped rather than queued, yet final_usage_sent is still
// set.
TEST_F(UsageQueue, FlushDropsWhenTheTurnIsOverOrUsageWasSeen) {
  struct Case {
    const char* name;
    std::function<void(host::TurnData&)> change;
  };
  const Case cases[] = {
      {"turn over", [](host::TurnData& data) { data.message_cid.clear(); }},
      {"prompt usage seen", [](host::TurnData& data) { data.usage.prompt_usage_seen = true; }},
  };
  for (const auto& c : cases) {
    fixture_.begin("m1", 1000);
    fixture_.with_data([&](host::TurnData& data) {
      data.deferred_usage = model_change("s:1000", "x");
      data.deferred_at = clock_.steady_now();
      c.change(data);
    });
    host::read_turn_usage(fixture_.turn(), clock_.steady_now());
    EXPECT_FALSE(deferred()) << c.name;
    EXPECT_TRUE(fixture_.with_data([](host::TurnData& data) { return data.final_usage_sent; })) << c.name;
    EXPECT_FALSE(fixture_.with_data([](host::TurnData& data) { return data.usage_queue.has_value(); }))
        << "nothing was queued: " << c.name;
  }
}

// The first answer blocks until release. The second and third therefore still wait when the queue
// is reset, and they must still go out in order before the forwarder task ends.
TEST_F(UsageQueue, ClosingTheQueueStillSendsWhatWaits) {
  fixture_.begin("m1", 1000);
  auto release = std::make_shared<base::async::Notifier>();
  fixture_.backend().answer_usage(
      [release](const std::string&, const Json& report) -> boost::asio::awaitable<std::expected<void, std::uint16_t>> {
        if (report["model"] == "first") co_await release->async_wait();
        co_return std::expected<void, std::uint16_t>{};
      });
  queue(model_change("s:1000", "first"));
  queue(model_change("s:1000", "second"));
  queue(model_change("s:1000", "third"));
  fixture_.with_data([](host::TurnData& data) { data.usage_queue.reset(); });
  release->notify_one();
  ASSERT_TRUE(eventually([&] { return sent().size() == 3; }));
  EXPECT_EQ(sent()[1]["model"], "second");
  EXPECT_EQ(sent()[2]["model"], "third");
  EXPECT_TRUE(eventually([&] { return fixture_.runtime().group().running() == 0; })) << "the forwarder ended";
}

// A chat without a card reports nothing and leaves reported_model empty. With a card, the turn key
// is the thread's session_id and the start time ("rec9:1000"), and the kickoff id and model come
// from the session.
TEST(TurnUsageReports, KickoffTurnReportsOnlyForACardTask) {
  TurnSetup chat;
  chat.card_id = "";
  TurnFixture no_card(chat);
  no_card.begin("m1");
  no_card.runtime().call([&]() -> boost::asio::awaitable<void> {
    co_await host::report_kickoff_turn(no_card.turn(), true);
  });
  EXPECT_FALSE(no_card.with_data([](host::TurnData& data) { return data.reported_model; }).size());

  TurnFixture card;
  host::set_session_policy(card.session(), "kick1", std::nullopt, std::nullopt);
  host::set_session_model(card.session(), std::string("sonnet"), std::nullopt);
  card.runtime().edit(card.thread(), [](host::ChatThreadState& state) { state.session_id = "rec9"; });
  card.begin("m1", 1000);
  card.runtime().call([&]() -> boost::asio::awaitable<void> {
    co_await host::report_kickoff_turn(card.turn(), false);
    co_await host::report_kickoff_turn(card.turn(), true);
  });
  ASSERT_TRUE(eventually([&] { return card.backend().calls_of("usage").size() == 2; }));
  const auto calls = card.backend().calls_of("usage");
  EXPECT_EQ(calls[0].ids, std::vector<std::string>{"card1"});
  EXPECT_EQ(calls[0].body["kickoff_id"], "kick1");
  EXPECT_EQ(calls[0].body["turn"], "rec9:1000");
  EXPECT_EQ(calls[0].body["model"], "sonnet");
  EXPECT_EQ(calls[0].body["ended"], false);
  EXPECT_EQ(calls[1].body["ended"], true);
  // After the ended report the turn holds no queue, and the runtime's task group drains to zero.
  EXPECT_FALSE(card.with_data([](host::TurnData& data) { return data.usage_queue.has_value(); }));
  EXPECT_TRUE(eventually([&] { return card.runtime().group().running() == 0; }));
  EXPECT_TRUE(no_card.backend().calls_of("usage").empty());
}

}  // namespace
}  // namespace veltrane::test
