/*
 * Tests run_blocking from coroutines that run_to_completion drives on an io_context. The function
 * runs away from the awaiting coroutine, its result or its exception comes back through co_await,
 * and the coroutine then resumes on the thread running the io_context.
 */
#include "base/async/blocking.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "base/async/run.hpp"

namespace veltrane::base::async {
namespace {

using asio::awaitable;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersThread) {
  asio::io_context io;
  asio::thread_pool pool(2);
  const auto caller = std::this_thread::get_id();
  run_to_completion(io, [&]() -> awaitable<void> {
    std::thread::id ran_on;
    auto text = co_await run_blocking(pool, [&ran_on] {
      ran_on = std::this_thread::get_id();
      return std::string("done");
    });
    EXPECT_EQ(text, "done");
    EXPECT_NE(ran_on, caller);
    // After the await, the coroutine is expected back on the test's own thread, which is where
    // run_to_completion runs the io_context.
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_await run_blocking(pool, [] {});  // void works too
  }());
}

TEST(RunBlocking, ExceptionsReachTheAwaitingCoroutine) {
  asio::io_context io;
  run_to_completion(io, []() -> awaitable<void> {
    try {
      // No pool is passed here. The exception thrown inside the function comes out of the co_await
      // with its type and message intact.
      co_await run_blocking([]() -> int { throw std::invalid_argument("bad input"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "bad input");
    }
  }());
}

TEST(RunBlocking, MoveOnlyResultsAndFunctions) {
  asio::io_context io;
  // Built outside the coroutine: g++ 12 miscompiles init-captures of coroutine locals.
  auto fn = [owned = std::make_unique<int>(41)] { return std::make_unique<int>(*owned + 1); };
  // The function is moved into the coroutine's parameter, so neither the function nor its
  // unique_ptr result is ever copied: 41 + 1 gives the 42 checked below.
  auto value = run_to_completion(io, [](auto fn) -> awaitable<int> {
    auto result = co_await run_blocking(std::move(fn));
    co_return *result;
  }(std::move(fn)));
  EXPECT_EQ(value, 42);
}

}  // namespace
}  // namespace veltrane::base::async
