/*
 * Tests a Notifier that keeps at most one pending wake-up while nobody waits, and otherwise wakes
 * queued waiters one per notify_one in arrival order. Each test runs as coroutines on an
 * io_context through run_to_completion, and short sleeps give spawned waiters time to queue before
 * a notify. Cancellation is checked two ways. A wait that loses a race with a timer leaves the
 * queue. A wait granted and then cancelled before its handler runs gives the wake-up back as
 * pending.
 */
#include "base/async/notifier.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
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

// Changes made while nobody waits collapse into exactly one wake-up.
TEST(Notifier, KeepsOnePendingWakeUp) {
  asio::io_context io;
  Notifier changed;
  changed.notify_one();
  // The second notify with no waiter adds nothing: it merges into the wake-up already pending.
  changed.notify_one();
  EXPECT_TRUE(changed.has_pending());
  run_to_completion(io, [&]() -> awaitable<void> {
    co_await changed.async_wait();  // consumes the pending one
    EXPECT_FALSE(changed.has_pending());
    asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
    // Nothing is pending now, so the wait must lose to the 2 ms timer and the result index is 1.
    auto raced = co_await (changed.async_wait() || timer.async_wait(use_awaitable));
    EXPECT_EQ(raced.index(), 1u) << "the second notify must not have been kept";
  }());
}

TEST(Notifier, WakesWaitersOneAtATimeInOrder) {
  asio::io_context io;
  Notifier signal;
  std::vector<int> woken;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ex, [&, i]() -> awaitable<void> {
        co_await signal.async_wait();
        woken.push_back(i);
      }, asio::detached);
    }
    // The sleep lets all three spawned waiters queue, in spawn order 0, 1, 2.
    co_await sleep_for(1ms);
    signal.notify_one();
    co_await sleep_for(1ms);
    EXPECT_EQ(woken, std::vector<int>{0});
    // Two notifies for the two waiters left: each wakes one waiter, and none remains pending.
    signal.notify_one();
    signal.notify_one();
    co_await sleep_for(1ms);
    EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(signal.has_pending());
  }());
}

// An abandoned waiter neither keeps a place in the queue nor swallows the wake-up.
TEST(Notifier, AbandonedWaiterDoesNotStealTheWakeUp) {
  asio::io_context io;
  Notifier signal;
  run_to_completion(io, [&]() -> awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await (signal.async_wait() || timer.async_wait(use_awaitable));
    // The abandoned waiter has left the queue, so this notify finds no waiter and stays pending.
    signal.notify_one();
    EXPECT_TRUE(signal.has_pending()) << "the abandoned waiter was still queued";
  }());

  // Granted, then cancelled before its handler ran: the wake-up stays pending.
  asio::cancellation_signal cancel;
  error_code first;
  // The pending wake-up is taken at once, so has_pending turns false, but the handler is only
  // queued in `io`, which has stopped.
  signal.async_wait(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](error_code ec) { first = ec; })));
  EXPECT_FALSE(signal.has_pending());
  cancel.emit(asio::cancellation_type::terminal);
  // `io` stopped when run_to_completion ran out of work, so it must be restarted before run can
  // execute the queued handler.
  io.restart();
  io.run();
  EXPECT_EQ(first, asio::error::operation_aborted);
  EXPECT_TRUE(signal.has_pending());
}

}  // namespace
}  // namespace veltrane::base::async
