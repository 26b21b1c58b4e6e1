#include "base/async/mutex.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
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

TEST(AsyncMutex, TryLockWhileHeldAndAfterRelease) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock());
  first->release();
  EXPECT_FALSE(mutex.is_locked());
  auto again = mutex.try_lock();
  EXPECT_TRUE(again);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto held = co_await mutex.async_lock();
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(ex, [&, i]() -> awaitable<void> {
        auto guard = co_await mutex.async_lock();
        order.push_back(i);
        co_await sleep_for(1ms);  // hold across a wait: the others stay queued
      }, asio::detached);
    }
    co_await sleep_for(5ms);  // every waiter is queued now
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(mutex.try_lock()) << "a free-looking lock must not jump the queue";
    held.release();
    while (order.size() < 5 || mutex.is_locked()) co_await sleep_for(1ms);
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(mutex.is_locked());
}

// The waiter that gives up (timer wins the race) leaves no trace: the next waiter gets the lock.
TEST(AsyncMutex, AbandonedWaiterLeavesNoTrace) {
  asio::io_context io;
  AsyncMutex mutex;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto held = co_await mutex.async_lock();
    asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
    auto raced = co_await (mutex.async_lock() || timer.async_wait(use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    held.release();
    EXPECT_FALSE(mutex.is_locked());
    auto next = co_await mutex.async_lock();
    EXPECT_TRUE(next.owns());
  }());
}

// A lock granted to a waiter whose cancellation arrives before it runs goes back to the mutex.
TEST(AsyncMutex, LockGrantedToACancelledWaiterPassesOn) {
  asio::io_context io;
  AsyncMutex mutex;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await mutex.async_lock();
    asio::cancellation_signal signal;
    bool aborted = false;
    mutex.async_lock(asio::bind_cancellation_slot(
        signal.slot(), asio::bind_executor(ex, [&](error_code ec, AsyncMutex::Guard guard) {
          aborted = ec == asio::error::operation_aborted;
          EXPECT_FALSE(guard.owns());
        })));
    std::string second;
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      auto guard = co_await mutex.async_lock();
      second = "got it";
    }, asio::detached);
    co_await sleep_for(1ms);
    held.release();                                  // granted to the first waiter, posted...
    signal.emit(asio::cancellation_type::terminal);  // ...and cancelled before it ran
    co_await sleep_for(2ms);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(second, "got it");
    EXPECT_FALSE(mutex.is_locked());
  }());
}

TEST(AsyncMutex, GuardReleasesWhenItsCoroutineIsDestroyed) {
  AsyncMutex mutex;
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      auto guard = co_await mutex.async_lock();
      asio::steady_timer never(co_await asio::this_coro::executor, 1h);
      co_await never.async_wait(use_awaitable);
    }, asio::detached);
    io.poll();  // runs until the task waits on its timer, however slow the machine
    EXPECT_TRUE(mutex.is_locked());
  }  // the frame holding the guard is destroyed with the io_context
  EXPECT_FALSE(mutex.is_locked());
}

// Waiters still queued when the io_context goes are destroyed with it: no leak, no late call.
TEST(AsyncMutex, ContextDestroyedWithWaitersPending) {
  auto mutex = std::make_shared<AsyncMutex>();
  auto held = mutex->try_lock();
  int resumed = 0;
  {
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
      // Each frame co-owns the mutex: a cycle that only the shutdown can break.
      asio::co_spawn(io, [mutex, &resumed]() -> awaitable<void> {
        auto guard = co_await mutex->async_lock();
        ++resumed;
      }, asio::detached);
    }
    io.poll();  // all three are queued in the mutex
  }
  held.reset();
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(mutex.use_count(), 1);
}

// One mutex, waiters from two io_contexts: the end of one context takes only its own waiters.
TEST(AsyncMutex, ShutdownOfOneContextLeavesTheOthersWaiters) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  asio::io_context survivor;
  bool survivor_got_it = false;
  asio::co_spawn(survivor, [&]() -> awaitable<void> {
    auto guard = co_await mutex.async_lock();
    survivor_got_it = true;
  }, asio::detached);
  survivor.poll();
  {
    asio::io_context doomed;
    asio::co_spawn(doomed, [&]() -> awaitable<void> {
      auto guard = co_await mutex.async_lock();
      ADD_FAILURE() << "the doomed context's waiter ran";
    }, asio::detached);
    doomed.poll();
  }
  held.reset();
  survivor.restart();
  survivor.poll();
  EXPECT_TRUE(survivor_got_it);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, DestroyedMutexAbortsItsWaiters) {
  asio::io_context io;
  auto mutex = std::make_unique<AsyncMutex>();
  auto held = mutex->try_lock();
  error_code result;
  mutex->async_lock(
      asio::bind_executor(io, [&](error_code ec, AsyncMutex::Guard) { result = ec; }));
  mutex.reset();
  io.run();
  EXPECT_EQ(result, asio::error::operation_aborted);
}

// Completions run on the waiter's own executor, here a strand of an io_context run by two
// threads: a granted waiter and one cancelled while queued.
TEST(AsyncMutex, CompletesOnTheWaitersExecutor) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  std::atomic<int> on_strand = 0;
  mutex.async_lock(asio::bind_executor(strand, [&](error_code ec, AsyncMutex::Guard guard) {
    EXPECT_FALSE(ec);
    EXPECT_TRUE(guard.owns());
    if (strand.running_in_this_thread()) ++on_strand;
  }));
  asio::cancellation_signal cancel;
  error_code cancelled;
  mutex.async_lock(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(strand, [&](error_code ec, AsyncMutex::Guard) {
        cancelled = ec;
        if (strand.running_in_this_thread()) ++on_strand;
      })));
  cancel.emit(asio::cancellation_type::terminal);  // nothing runs yet: in step with the strand
  held.reset();
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  EXPECT_EQ(on_strand, 2);
  EXPECT_EQ(cancelled, asio::error::operation_aborted);
  EXPECT_FALSE(mutex.is_locked());
}

// Many tasks on several threads: the lock really excludes.
TEST(AsyncMutex, ExcludesAcrossThreads) {
  asio::io_context io;
  AsyncMutex mutex;
  int inside = 0;
  int counter = 0;
  std::atomic<int> finished = 0;
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int t = 0; t < kTasks; ++t) {
      asio::co_spawn(asio::make_strand(ex), [&]() -> awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto guard = co_await mutex.async_lock();
          EXPECT_EQ(++inside, 1);
          ++counter;
          --inside;
        }
        ++finished;
      }, asio::detached);
    }
    asio::steady_timer timer(ex);
    while (finished < kTasks) {
      timer.expires_after(1ms);
      co_await timer.async_wait(use_awaitable);
    }
  }(), 4);
  EXPECT_EQ(counter, kTasks * kRounds);
}

// Tasks on several threads race the lock against very short timers: however the grants and the
// cancellations interleave, no lock is lost and the mutex ends free.
TEST(AsyncMutex, RacingCancellationsLoseNoLock) {
  asio::io_context io;
  AsyncMutex mutex;
  std::atomic<int> finished = 0;
  std::atomic<int> acquired = 0;
  constexpr int kTasks = 6;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int t = 0; t < kTasks; ++t) {
      asio::co_spawn(asio::make_strand(ex), [&, t]() -> awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 150; ++i) {
          timer.expires_after(std::chrono::microseconds((i * 7 + t * 13) % 60));
          auto raced = co_await (mutex.async_lock() || timer.async_wait(use_awaitable));
          if (raced.index() == 0) ++acquired;  // the guard in `raced` releases at once
        }
        ++finished;
      }, asio::detached);
    }
    asio::steady_timer pause(ex);
    while (finished < kTasks) {
      pause.expires_after(1ms);
      co_await pause.async_wait(use_awaitable);
    }
  }(), 4);
  EXPECT_GT(acquired, 0);
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock());
}

// The lock was handed to a waiter whose completion was queued but never ran (its io_context went
// first): the lock comes back instead of staying taken for ever.
TEST(AsyncMutex, LockGrantedToAWaiterThatNeverRanComesBack) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      auto guard = co_await mutex.async_lock();
      ADD_FAILURE() << "the waiter ran after its context stopped";
    }, asio::detached);
    io.poll();     // queued in the mutex
    held.reset();     // granted: its completion now waits in `io`, which never runs again
    EXPECT_TRUE(mutex.is_locked());
  }
  EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
}  // namespace veltrane::base::async
