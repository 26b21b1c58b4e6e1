#include "base/async/interval.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/async/run.hpp"

namespace veltrane::base::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using clock = std::chrono::steady_clock;

TEST(IntervalTimer, FirstTickComesOnePeriodAfterTheStart) {
  asio::io_context io;
  run_to_completion(io, []() -> awaitable<void> {
    const auto start = clock::now();
    IntervalTimer timer(co_await asio::this_coro::executor, 5ms);
    co_await timer.tick();
    EXPECT_GE(clock::now() - start, 5ms);
    co_await timer.tick();
    EXPECT_GE(clock::now() - start, 10ms);
  }());
}

// A task busy past several deadlines gets the missed ticks at once, then the schedule resumes
// from the original start (deadline += period), not from the late wake-up.
TEST(IntervalTimer, MissedTicksCatchUp) {
  asio::io_context io;
  run_to_completion(io, []() -> awaitable<void> {
    IntervalTimer timer(co_await asio::this_coro::executor, 60ms);
    const auto first = timer.next_deadline();
    std::this_thread::sleep_for(190ms);  // busy: the ticks at 60, 120 and 180 ms are missed
    const auto late = clock::now();
    for (int i = 0; i < 3; ++i) co_await timer.tick();
    // Waiting a period for each would take 180 ms; the margin below that is for a loaded machine.
    EXPECT_LT(clock::now() - late, 150ms) << "missed ticks must come without waiting";
    EXPECT_EQ(timer.next_deadline(), first + 180ms);
    co_await timer.tick();  // the fourth is due at 240 ms: a short real wait
    EXPECT_GE(clock::now(), first + 180ms);
    EXPECT_EQ(timer.next_deadline(), first + 240ms);
  }());
}

TEST(IntervalTimer, CancelledTickStaysDue) {
  asio::io_context io;
  run_to_completion(io, []() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A period no stall of a loaded machine reaches: the tick always loses the race, instead of
    // completing alongside the racer and being consumed.
    IntervalTimer timer(ex, 1h);
    const auto due = timer.next_deadline();
    // The second call waits for the same deadline again rather than finding it passed or moved.
    for (int i = 0; i < 2; ++i) {
      asio::steady_timer shorter(ex, 1ms);
      auto raced = co_await (timer.tick() || shorter.async_wait(asio::use_awaitable));
      EXPECT_EQ(raced.index(), 1u);
      EXPECT_EQ(timer.next_deadline(), due);
    }
  }());
}

TEST(IntervalTimer, ResetStartsTheScheduleAgain) {
  asio::io_context io;
  run_to_completion(io, []() -> awaitable<void> {
    IntervalTimer timer(co_await asio::this_coro::executor, 5ms);
    std::this_thread::sleep_for(12ms);
    // Read before the reset: one read after it may come late on a loaded machine.
    const auto before_reset = clock::now();
    timer.reset();
    EXPECT_GE(timer.next_deadline(), before_reset + 5ms);
    co_await timer.tick();
    EXPECT_GE(clock::now() - before_reset, 5ms) << "the missed ticks were dropped";
  }());
}

}  // namespace
}  // namespace veltrane::base::async
