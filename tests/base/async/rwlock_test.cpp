/*
 * Tests AsyncRwLock, which many readers can hold together or one writer alone. It can be taken
 * with try_read_lock or try_write_lock, which test false when refused, with async_read_lock,
 * async_write_lock or read_lock, each giving a Guard that lets go on reset, release or
 * destruction. Waiters are served in arrival order, so a queued writer blocks the readers behind
 * it, and a waiter that is cancelled leaves the queue. The last case runs six coroutines on
 * separate strands over four threads.
 */
#include "base/async/rwlock.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  AsyncRwLock lock;
  auto r1 = lock.try_read_lock();
  auto r2 = lock.try_read_lock();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(lock.readers(), 2u);
  // Two readers hold the lock, so a writer is refused.
  EXPECT_FALSE(lock.try_write_lock());
  r1.reset();
  r2.reset();
  auto w = lock.try_write_lock();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->exclusive());
  // While the writer holds the lock, both kinds of request are refused.
  EXPECT_FALSE(lock.try_read_lock());
  EXPECT_FALSE(lock.try_write_lock());
}

// Arrival order: a writer that queued behind readers goes before the readers that came after it,
// and the readers after it then go in together.
TEST(AsyncRwLock, WriterIsNotStarvedByLaterReaders) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> log;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first_reader = co_await lock.async_read_lock();
    // Each task takes the lock of its kind, logs its entry, holds the lock for 2ms, then logs its
    // exit, and its guard lets go at the end of the coroutine.
    auto task = [&](std::string name, bool exclusive) -> awaitable<void> {
      AsyncRwLock::Guard guard;
      if (exclusive) {
        guard = co_await lock.async_write_lock();
      } else {
        guard = co_await lock.read_lock();
      }
      log.push_back(name + " in");
      co_await sleep_for(2ms);
      log.push_back(name + " out");
    };
    asio::co_spawn(ex, task("writer", true), asio::detached);
    // Gives the writer time to queue behind the reader that already holds the lock.
    co_await sleep_for(1ms);
    EXPECT_FALSE(lock.try_read_lock()) << "a reader must not jump the waiting writer";
    asio::co_spawn(ex, task("reader A", false), asio::detached);
    asio::co_spawn(ex, task("reader B", false), asio::detached);
    co_await sleep_for(1ms);
    // Letting go of the only reader admits the queued writer first; readers A and B go in only
    // after it leaves.
    first_reader.release();
    while (log.size() < 6) co_await sleep_for(1ms);
  }());
  // Expected order: writer in, writer out, then both readers in before either leaves.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], "writer in");
  EXPECT_EQ(log[1], "writer out");
  // Both readers are in before either leaves.
  EXPECT_EQ(log[2].substr(log[2].size() - 2), "in");
  EXPECT_EQ(log[3].substr(log[3].size() - 2), "in");
}

// A free lock is taken without a pass of the scheduler: nothing posted before runs first. A held
// one is waited for and taken once let go.
TEST(AsyncRwLock, ReadLockTakesAFreeLockAtOnceAndWaitsForAWriter) {
  asio::io_context io;
  AsyncRwLock lock;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool posted_ran = false;
    // The post is queued before the lock request, so if read_lock suspended through the scheduler
    // the handler would have run and set the flag.
    asio::post(ex, [&] { posted_ran = true; });
    auto first = co_await lock.read_lock();
    EXPECT_TRUE(first.owns());
    EXPECT_FALSE(posted_ran);
    first.release();

    // With the write lock held, the spawned reader has to wait until the writer guard is reset.
    auto writer = lock.try_write_lock();
    EXPECT_TRUE(writer);
    bool reader_in = false;
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      auto guard = co_await lock.read_lock();
      reader_in = guard.owns();
    }, asio::detached);
    co_await sleep_for(1ms);
    EXPECT_FALSE(reader_in);
    writer.reset();
    // Polls for up to about one second for the reader to be woken.
    for (int i = 0; i < 1000 && !reader_in; ++i) co_await sleep_for(1ms);
    EXPECT_TRUE(reader_in);
  }());
}

// A writer that gives up while queued must not keep the readers behind it waiting.
TEST(AsyncRwLock, AbandonedWriterLetsTheReadersBehindItIn) {
  asio::io_context io;
  AsyncRwLock lock;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto reader = co_await lock.async_read_lock();
    asio::cancellation_signal give_up;
    error_code writer_result;
    // Started with a completion handler rather than awaited, so it can be cancelled through
    // give_up while it is queued.
    lock.async_write_lock(asio::bind_cancellation_slot(
        give_up.slot(),
        asio::bind_executor(ex, [&](error_code ec, AsyncRwLock::Guard) { writer_result = ec; })));
    bool second_reader_in = false;
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      auto guard = co_await lock.async_read_lock();
      second_reader_in = true;
    }, asio::detached);
    co_await sleep_for(1ms);
    EXPECT_FALSE(second_reader_in);  // queued behind the writer
    // Terminal cancellation takes the writer out of the queue; the second reader then joins the
    // first, and the handler gets operation_aborted.
    give_up.emit(asio::cancellation_type::terminal);
    while (!second_reader_in) co_await sleep_for(1ms);
    EXPECT_EQ(writer_result, asio::error::operation_aborted);
    EXPECT_FALSE(lock.write_locked());
  }());
}

// Token pattern under load: readers copy, a writer swaps; readers never see a torn value.
TEST(AsyncRwLock, ManyReadersAndAWriterAcrossThreads) {
  asio::io_context io;
  AsyncRwLock lock;
  std::string token = "a:a";
  std::atomic<int> done = 0;
  run_to_completion(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Each coroutine runs on its own strand, so with four threads they can run at the same time.
    // Coroutine zero writes on every tenth of its 150 steps, which makes 15 writes setting letters
    // a to o, and reads on the other steps; the rest only read.
    for (int t = 0; t < 6; ++t) {
      asio::co_spawn(asio::make_strand(ex), [&, t]() -> awaitable<void> {
        for (int i = 0; i < 150; ++i) {
          if (t == 0 && i % 10 == 0) {
            auto guard = co_await lock.async_write_lock();
            // The writer puts the same letter on both sides of the colon, so a reader that saw a
            // half-written token would find the two letters unequal.
            const std::string next(1, static_cast<char>('a' + i / 10));
            token = next + ":" + next;
          } else {
            auto guard = co_await lock.async_read_lock();
            std::string copy = token;
            EXPECT_EQ(copy.substr(0, 1), copy.substr(2, 1));
          }
        }
        // Counted atomically because the coroutines finish on different threads; the outer loop
        // waits for all six.
        ++done;
      }, asio::detached);
    }
    while (done < 6) co_await sleep_for(1ms);
  }(), 4);
  // Every guard has been destroyed, so no reader count and no write hold remain.
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_FALSE(lock.write_locked());
}

}  // namespace
}  // namespace veltrane::base::async
