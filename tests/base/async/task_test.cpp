/*
 * Tests spawn_task and the TaskHandle it returns. join awaits the outcome as an exception_ptr,
 * null on success. abort cancels a task waiting on a timer, mutex, notifier or channel, and
 * destroying or move-assigning over a handle aborts the task it held. Cases check that aborted
 * tasks release their guards before join completes, leave no waiter behind in the primitives, and
 * that a handle may outlive its io_context.
 */
#include "base/async/task.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/async/channel.hpp"
#include "base/async/mutex.hpp"
#include "base/async/notifier.hpp"
#include "base/async/run.hpp"
#include "tests/base/async/waits.hpp"

namespace veltrane::base::async {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

// Rethrows the captured exception to inspect it: true only for a system_error carrying
// operation_aborted; a null pointer or any other exception gives false.
bool is_aborted(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

using test::forever;

TEST(TaskHandle, JoinGivesTheOutcome) {
  asio::io_context io;
  run_to_completion(io, []() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int ran = 0;
    auto fine = spawn_task(ex, [&ran]() -> awaitable<void> {
      ++ran;
      co_return;
    });
    EXPECT_EQ(co_await fine.join(), nullptr);
    EXPECT_TRUE(fine.is_finished());
    EXPECT_EQ(ran, 1);
    auto failing = spawn_task(ex, []() -> awaitable<void> {
      // The co_return makes the lambda a coroutine, so the throw is captured by the task and
      // handed back by join rather than escaping spawn_task.
      throw std::runtime_error("boom");
      co_return;
    });
    auto error = co_await failing.join();
    EXPECT_TRUE(error);
    if (error) {
      EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
    }
    // A default-constructed handle owns no task, so join completes at once with no error.
    EXPECT_EQ(co_await TaskHandle().join(), nullptr) << "an empty handle";
  }());
}

TEST(TaskHandle, AbortStopsAWaitingTaskAndItsGuardsRelease) {
  asio::io_context io;
  AsyncMutex mutex;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Notifier started;
    auto task = spawn_task(ex, [&]() -> awaitable<void> {
      // The guard is held across the endless wait, so only an abort that unwinds the frame can
      // unlock the mutex.
      auto guard = co_await mutex.async_lock();
      started.notify_one();
      co_await forever();
    });
    co_await started.async_wait();
    EXPECT_TRUE(mutex.is_locked());
    task.abort();
    task.abort();  // idempotent
    // By the time join completes, the frame has unwound and the mutex guard has released.
    EXPECT_TRUE(is_aborted(co_await task.join()));
    EXPECT_FALSE(mutex.is_locked());
  }(), 2);
}

TEST(TaskHandle, DroppingTheHandleAbortsTheTask) {
  asio::io_context io;
  // The shared_ptr is moved into the task's lambda; the weak_ptr expires only once the lambda, and
  // so the task, has been destroyed.
  auto lives = std::make_shared<int>(0);
  run_to_completion(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::weak_ptr<int> watch = lives;
    {
      auto task = spawn_task(ex, [held = std::move(lives)]() -> awaitable<void> {
        co_await forever();
      });
      asio::steady_timer pause(ex, 1ms);
      co_await pause.async_wait(use_awaitable);
      EXPECT_FALSE(watch.expired());
    }
    // The task unwinds on its own strand and frees its lambda.
    asio::steady_timer timer(ex);
    // The handle was destroyed at the end of the block, which aborts the task; this polls for up
    // to about one second for the lambda to be freed.
    for (int i = 0; i < 1000 && !watch.expired(); ++i) {
      timer.expires_after(1ms);
      co_await timer.async_wait(use_awaitable);
    }
    EXPECT_TRUE(watch.expired());
  }());
}

TEST(TaskHandle, MovingAssignAbortsTheTaskHeldBefore) {
  asio::io_context io;
  run_to_completion(io, []() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = spawn_task(ex, forever());
    TaskHandle keeper = spawn_task(ex, forever());
    TaskHandle observer;
    // After the swap, first is empty, so destroying it later aborts nothing.
    std::swap(observer, first);  // observer now owns the first task
    auto second = spawn_task(ex, forever());
    // Move-assigning aborts the task second held before; second now owns the keeper's task, which
    // is still running.
    second = std::move(keeper);  // aborts the second task, takes the keeper's
    observer.abort();
    EXPECT_TRUE(is_aborted(co_await observer.join()));
    EXPECT_FALSE(second.is_finished());
    second.abort();
    EXPECT_TRUE(is_aborted(co_await second.join()));
  }());
}

// The handle outlives its io_context: dropping it afterwards is harmless.
TEST(TaskHandle, HandleOutlivesItsContext) {
  TaskHandle task;
  {
    asio::io_context io;
    // poll runs only handlers that are ready, so the task is left suspended on its hour-long timer
    // when the context is destroyed.
    task = spawn_task(io.get_executor(), forever());
    io.poll();
  }
  EXPECT_FALSE(task.is_finished());
  task.abort();
}

// An aborted task that was waiting in a primitive leaves nothing behind there: a later item, lock
// or wake-up goes to whoever comes next.
TEST(TaskHandle, AbortedWhileWaitingLeavesNoTrace) {
  asio::io_context io;
  AsyncMutex mutex;
  Notifier signal;
  auto [tx, rx] = make_channel<int>();
  run_to_completion(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await mutex.async_lock();
    auto locker = spawn_task(ex, [&]() -> awaitable<void> {
      auto guard = co_await mutex.async_lock();
    });
    auto waiter = spawn_task(ex, [&]() -> awaitable<void> { co_await signal.async_wait(); });
    auto reader = spawn_task(ex, [&]() -> awaitable<void> { co_await rx.async_receive(); });
    asio::steady_timer pause(ex, 2ms);
    co_await pause.async_wait(use_awaitable);  // all three are waiting
    locker.abort();
    waiter.abort();
    reader.abort();
    EXPECT_TRUE(is_aborted(co_await locker.join()));
    EXPECT_TRUE(is_aborted(co_await waiter.join()));
    EXPECT_TRUE(is_aborted(co_await reader.join()));
    // The aborted locker must not have been granted the mutex, so releasing the held guard leaves
    // it unlocked.
    held.release();
    EXPECT_FALSE(mutex.is_locked());
    signal.notify_one();
    // The aborted waiter is gone, so the wake-up is kept pending instead of being spent on it.
    EXPECT_TRUE(signal.has_pending());
    tx.send(3);
    // The value stays in the channel because the aborted reader no longer takes it.
    EXPECT_EQ(rx.try_receive(), 3);
  }(), 2);
}

}  // namespace
}  // namespace veltrane::base::async
