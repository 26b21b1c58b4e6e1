/*
 * Tests a single-use channel made by make_oneshot: the sender either sends a value or fails with
 * an error, once, and the receiver's async_receive yields a result holding the value, the error,
 * or a sender-gone mark. Sender and receiver share state, so dropping the receiver closes the
 * sender and dropping the sender wakes a receive that is already waiting. The later cases check
 * that a receive which loses a race or is cancelled leaves the result in place for a later receive
 * or try_receive.
 */
#include "base/async/oneshot.hpp"

#include <chrono>
#include <string>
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
using asio::use_awaitable;

// Error type for the fail path; its code is read back from the result.
struct Failure {
  int code;
};

TEST(OneShot, DeliversValueErrorOrSenderGone) {
  asio::io_context io;
  {
    auto [tx, rx] = make_oneshot<std::string, Failure>();
    // The send happens before any receive, so the value waits in the shared state until the
    // receive collects it.
    EXPECT_TRUE(tx.send("answer"));
    auto result = run_to_completion(io, rx.async_receive());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result.value(), "answer");
    EXPECT_TRUE(tx.is_closed()) << "a spent sender";
    EXPECT_FALSE(tx.send("again"));
  }
  {
    auto [tx, rx] = make_oneshot<std::string, Failure>();
    EXPECT_TRUE(tx.fail(Failure{-32601}));
    auto result = run_to_completion(io, rx.async_receive());
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().code, -32601);
  }
  {
    auto [tx, rx] = make_oneshot<std::string, Failure>();
    { auto gone = std::move(tx); }
    auto result = run_to_completion(io, rx.async_receive());
    EXPECT_TRUE(result.sender_gone());
  }
}

TEST(OneShot, SenderGoneWakesAWaitingReceiver) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  std::thread dropper;
  // The sender is moved into a thread that drops it after 2ms, so the receive is most likely
  // already suspended when the sender goes, and it must be woken.
  auto result = run_to_completion(io, [&]() -> awaitable<OneShotResult<int, std::monostate>> {
    dropper = std::thread([sender = std::move(tx)]() mutable {
      std::this_thread::sleep_for(2ms);
      auto gone = std::move(sender);
    });
    co_return co_await rx.async_receive();
  }());
  dropper.join();
  EXPECT_TRUE(result.sender_gone());
}

TEST(OneShot, SendAfterTheReceiverIsGoneReportsFalse) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

// A request's time-out: the receive loses to a timer, and the answer arriving afterwards is kept
// for a later receive rather than lost or delivered to the abandoned one.
TEST(OneShot, TimedOutReceiveLeavesTheResultInPlace) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  run_to_completion(io, [&]() -> awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    // The || operator cancels whichever operation loses; index 1 means the timer won and the
    // receive was cancelled before any value existed.
    auto raced = co_await (rx.async_receive() || timer.async_wait(use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_FALSE(rx.try_receive());
    EXPECT_TRUE(tx.send(5));
    auto late = co_await rx.async_receive();
    EXPECT_EQ(late.value(), 5);
  }());
}

TEST(OneShot, ResultGrantedToACancelledReceiveIsKept) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  asio::cancellation_signal signal;
  error_code first;
  rx.async_receive(asio::bind_cancellation_slot(
      signal.slot(),
      asio::bind_executor(io, [&](error_code ec, OneShotResult<int, std::monostate>) {
        first = ec;
      })));
  // The value is sent and the cancellation emitted before io.run, so the handler sees both at
  // once; it still gets operation_aborted.
  tx.send(9);
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(first, asio::error::operation_aborted);
  auto kept = rx.try_receive();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->value(), 9);
  // The result was taken by the previous try_receive and the sender is spent, so only sender_gone
  // is left.
  auto after = rx.try_receive();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->sender_gone()) << "the result is delivered once";
}

}  // namespace
}  // namespace veltrane::base::async
