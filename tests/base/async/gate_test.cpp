/*
 * Tests a Gate whose one permit is taken without waiting by try_acquire or waited for by
 * async_acquire, each test running as a coroutine on an io_context through run_to_completion. The
 * first test holds the permit and spawns a waiter behind it. It then checks that try_acquire
 * cannot take a permit a waiter is owed, and moves the permit before releasing it so the waiter
 * gets it next. The second races async_acquire against a timer and checks that the abandoned
 * acquire leaves the gate free once the held permit goes.
 */
#include "base/async/gate.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
using asio::use_awaitable;

// The coalescing pattern: a store tries the gate and, finding it taken, leaves work for later;
// the adoption waits for it.
TEST(Gate, TryAcquireNeverWaitsAndTheWaiterGetsThePermitNext) {
  asio::io_context io;
  Gate gate;
  std::vector<const char*> events;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto store = gate.try_acquire();
    EXPECT_TRUE(store);
    EXPECT_TRUE(gate.is_taken());
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> awaitable<void> {
      auto adoption = co_await gate.async_acquire();
      events.push_back("adopted");
    }, asio::detached);
    // The 1 ms wait lets the spawned coroutine run and queue its async_acquire before the checks
    // below.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(use_awaitable);
    EXPECT_FALSE(gate.try_acquire()) << "a try must not take the permit a waiter is owed";
    Gate::Permit moved = std::move(*store);  // a permit can change hands
    // After the move only `moved` owns the permit, so its release is the one that hands the gate
    // to the queued waiter.
    EXPECT_FALSE(store->owns());
    moved.release();
    // A second short wait lets the waiter resume and drop `adoption`, so the gate reads free
    // afterwards.
    timer.expires_after(1ms);
    co_await timer.async_wait(use_awaitable);
    EXPECT_EQ(events, std::vector<const char*>{"adopted"});
    EXPECT_FALSE(gate.is_taken());
  }());
}

TEST(Gate, CancelledAcquireLeavesNoTrace) {
  asio::io_context io;
  Gate gate;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto held = gate.try_acquire();
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    auto raced = co_await (gate.async_acquire() || timer.async_wait(use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    // Dropping `held` must leave the gate free and takeable at once, which shows the acquire that
    // lost the race was no longer queued to receive the permit.
    held.reset();
    EXPECT_FALSE(gate.is_taken());
    EXPECT_TRUE(gate.try_acquire());
  }());
}

}  // namespace
}  // namespace veltrane::base::async
