/*
 * Tests two turn tasks: the card heartbeat, which calls the backend's "heartbeat" with the card
 * and agent ids once per configured period until it is aborted, and turn billing, which asks the
 * backend for a brand's billing answer and stores it in the turn data. Timing is measured against
 * steady_clock, and waits go through eventually.
 */
#include "agent-host/src/turn/card_tasks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/agent-host/turn/turn_testing.hpp"
#include "tests/support/eventually.hpp"

namespace veltrane::test {
namespace {

using base::Json;
using namespace std::chrono_literals;

TEST(CardHeartbeat, OnePerPeriodFromTheStartAndNoneAfterTheTurn) {
  TurnSetup setup;
  setup.timings.card_heartbeat = 150ms;
  TurnFixture fixture(setup);
  const auto started = std::chrono::steady_clock::now();
  auto heartbeat = host::start_card_heartbeat(fixture.turn(), "card 1", "agent1");
  ASSERT_TRUE(eventually([&] { return fixture.backend().calls_of("heartbeat").size() >= 3; }));
  heartbeat.abort();
  ASSERT_TRUE(eventually([&] { return heartbeat.is_finished(); }));
  const auto calls = fixture.backend().calls_of("heartbeat");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Call i must come no sooner than i+1 periods after the start, so with 150 ms the first lands
    // at 150 ms or later and not at once.
    EXPECT_GE(calls[i].at - started, (i + 1) * 150ms) << "heartbeat " << i << " came early";
    EXPECT_EQ(calls[i].ids, (std::vector<std::string>{"card 1", "agent1"}));
  }
  // Absence can only be watched for a while: three more periods.
  std::this_thread::sleep_for(450ms);
  // The count taken right after the abort must not grow during the extra wait.
  EXPECT_EQ(fixture.backend().calls_of("heartbeat").size(), calls.size());
}

TEST(TurnBilling, StoresTheAnswerAndAnEmptyOneClears) {
  TurnFixture fixture;
  fixture.backend().answer_billing([](const std::string& brand) -> boost::asio::awaitable<std::string> {
    // Only "claude" gets a non-empty answer, so the later "grok" turn tests that an empty answer
    // clears the stored one.
    co_return brand == "claude" ? "api" : "";
  });
  fixture.begin("m1");
  host::start_turn_billing(fixture.turn_handle(), "claude");
  ASSERT_TRUE(eventually([&] { return fixture.with_data([](host::TurnData& d) { return d.billing; }) == "api"; }));
  fixture.begin("m2");
  host::start_turn_billing(fixture.turn_handle(), "grok");
  // Waiting for the second backend call first ties the empty check below to the answer for the
  // "grok" request.
  ASSERT_TRUE(eventually([&] { return fixture.backend().calls_of("billing").size() == 2; }));
  EXPECT_TRUE(eventually([&] { return fixture.with_data([](host::TurnData& d) { return d.billing; }).empty(); }));
}

TEST(TurnBilling, ALateAnswerOfAnEarlierTurnLeavesTheCurrentOne) {
  TurnFixture fixture;
  auto release = std::make_shared<base::async::Notifier>();
  // The notifier is shared with the coroutine, so it lives as long as the held-back "claude"
  // answer waits on it.
  fixture.backend().answer_billing([release](const std::string& brand) -> boost::asio::awaitable<std::string> {
    if (brand == "claude") {
      co_await release->async_wait();
      co_return "subscription";
    }
    co_return "api";
  });
  fixture.begin("m1");
  host::start_turn_billing(fixture.turn_handle(), "claude");  // held back
  fixture.begin("m2");
  host::start_turn_billing(fixture.turn_handle(), "codex");
  ASSERT_TRUE(eventually([&] { return fixture.with_data([](host::TurnData& d) { return d.billing; }) == "api"; }));
  // Releasing lets the "subscription" answer of turn m1 arrive after m2 began; once no task runs,
  // m2's "api" must still stand.
  release->notify_one();
  ASSERT_TRUE(eventually([&] { return fixture.runtime().group().running() == 0; }));
  EXPECT_EQ(fixture.with_data([](host::TurnData& d) { return d.billing; }), "api");
}

}  // namespace
}  // namespace veltrane::test
