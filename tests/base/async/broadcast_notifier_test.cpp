#include "base/async/broadcast_notifier.hpp"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/async/run.hpp"
#include "tests/base/async/waits.hpp"

namespace veltrane::base::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;

using test::sleep_for;

TEST(BroadcastNotifier, WakesEveryCurrentWaiterAndKeepsNothing) {
  asio::io_context io;
  BroadcastNotifier ready;
  int woken = 0;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ex, [&]() -> awaitable<void> {
        co_await ready.async_wait();
        ++woken;
      }, asio::detached);
    }
    co_await sleep_for(1ms);  // all three are waiting
    ready.notify_all();
    co_await sleep_for(1ms);
    EXPECT_EQ(woken, 3);
    // Nothing pending for a waiter that comes later.
    asio::steady_timer timer(ex, 2ms);
    auto raced = co_await (ready.async_wait() || timer.async_wait(use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
  }());
  EXPECT_EQ(ready.epoch(), 1u);
}

TEST(BroadcastNotifier, WakesWaitersOnOtherThreads) {
  asio::io_context io;
  BroadcastNotifier ready;
  std::atomic<int> woken = 0;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Waiting from the epoch before the notification: a waiter that registers only after it
    // (the strands run in parallel) is woken all the same.
    const auto before = ready.epoch();
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(asio::make_strand(ex), [&]() -> awaitable<void> {
        co_await ready.async_wait_after(before);
        ++woken;
      }, asio::detached);
    }
    co_await sleep_for(1ms);
    ready.notify_all();
    while (woken < 4) co_await sleep_for(1ms);
  }(), 3);
  EXPECT_EQ(woken, 4);
}

// Register, check, wait: a notification between the check and the wait is not missed.
TEST(BroadcastNotifier, EpochCatchesANotificationBeforeTheWait) {
  asio::io_context io;
  BroadcastNotifier ready;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto epoch = ready.epoch();
    ready.notify_all();  // comes after the "check", before the wait
    co_await ready.async_wait_after(epoch);
    // With no notification since, the same call waits.
    asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
    auto raced =
        co_await (ready.async_wait_after(ready.epoch()) || timer.async_wait(use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
  }());
}

TEST(BroadcastNotifier, NotifyFromAnotherThread) {
  asio::io_context io;
  BroadcastNotifier ready;
  std::thread notifier;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto epoch = ready.epoch();
    notifier = std::thread([&] { ready.notify_all(); });
    co_await ready.async_wait_after(epoch);
  }());
  notifier.join();
}

}  // namespace
}  // namespace veltrane::base::async
