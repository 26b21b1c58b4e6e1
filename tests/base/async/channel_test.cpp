#include "base/async/channel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

namespace veltrane::base::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;

TEST(Channel, ItemsArriveInOrderThenTheEndWhenTheLastSenderGoes) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>();
  auto second = tx;  // a copy is one more sender
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(second.send("b"));
  auto consume = [&, rx = std::move(rx)]() mutable -> awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    got.push_back(*co_await rx.async_receive());
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> awaitable<void> {
      tx.send("c");
      { auto gone = std::move(tx); }   // the first sender goes; the copy keeps it open
      second.send("d");
      { auto gone = std::move(second); }
      co_return;
    }, asio::detached);
    while (auto item = co_await rx.async_receive()) got.push_back(*item);
    EXPECT_TRUE(rx.ended());
    EXPECT_FALSE(co_await rx.async_receive()) << "the end stays the end";
    co_return got;
  };
  auto received = run_to_completion(io, consume());
  EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(Channel, SendsAreDroppedOnceTheReceiverIsClosedOrGone) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(1);
  EXPECT_TRUE(tx.send(item));
  EXPECT_FALSE(tx.is_closed());
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(item));
  // What was queued before the close can still be taken, then the channel has ended.
  auto first = rx.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, 1);
  EXPECT_TRUE(rx.ended());

  auto [tx2, rx2] = make_channel<std::shared_ptr<int>>();
  tx2.send(item);
  EXPECT_EQ(item.use_count(), 3);  // item, *first and the queued copy
  { auto gone = std::move(rx2); }
  EXPECT_EQ(item.use_count(), 2) << "the queued item is dropped with the receiver";
  EXPECT_TRUE(tx2.is_closed());
  EXPECT_FALSE(tx2.send(item));
  EXPECT_EQ(item.use_count(), 2);
}

TEST(Channel, UnconnectedSenderDropsEverything) {
  ChannelSender<int> nobody;
  EXPECT_TRUE(nobody.is_closed());
  EXPECT_FALSE(nobody.send(1));
}

// A receive that loses a race with a timer takes nothing: the item stays for the next receive.
TEST(Channel, CancelledReceiveTakesNothing) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  run_to_completion(io, [&]() -> awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    auto raced = co_await (rx.async_receive() || timer.async_wait(use_awaitable));
    EXPECT_EQ(raced.index(), 1u);
    tx.send(7);
    auto item = co_await rx.async_receive();
    EXPECT_EQ(item, 7);
  }());
}

TEST(Channel, ItemGrantedToACancelledReceiveGoesBackToTheHead) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>();
  asio::cancellation_signal signal;
  bool aborted = false;
  rx.async_receive(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(io, [&](error_code ec, std::optional<int> item) {
        aborted = ec == asio::error::operation_aborted && !item;
      })));
  tx.send(1);  // granted to the waiting receive and posted...
  tx.send(2);
  signal.emit(asio::cancellation_type::terminal);  // ...but cancelled before it ran
  io.run();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

// Many producers on other threads, one consumer: nothing lost, each producer's order kept.
TEST(Channel, ManyProducersOneConsumer) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  constexpr int kProducers = 4;
  constexpr int kItems = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, sender = tx] {
      for (int i = 0; i < kItems; ++i) sender.send({p, i});
    });
  }
  { auto gone = std::move(tx); }
  auto counts = run_to_completion(io, [&]() -> awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto item = co_await rx.async_receive()) {
      EXPECT_EQ(item->second, next[item->first]) << "producer " << item->first;
      ++next[item->first];
    }
    co_return next;
  }(), 2);
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(counts, std::vector<int>(kProducers, kItems));
}

TEST(Channel, ContextDestroyedWhileTheReceiverWaits) {
  auto [tx, rx] = make_channel<int>();
  auto shared_rx = std::make_shared<ChannelReceiver<int>>(std::move(rx));
  bool resumed = false;
  {
    asio::io_context io;
    asio::co_spawn(io, [shared_rx, &resumed]() -> awaitable<void> {
      co_await shared_rx->async_receive();
      resumed = true;
    }, asio::detached);
    io.poll();  // the receive is waiting
  }
  EXPECT_FALSE(resumed);
  EXPECT_FALSE(tx.is_closed());
  shared_rx.reset();
  EXPECT_TRUE(tx.is_closed());
}

// A consumer that keeps giving up on its receives (short time-outs) while producers on other
// threads send: every item still arrives exactly once and in each producer's order.
TEST(Channel, ReceivesWithTimeOutsLoseNothing) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  constexpr int kProducers = 3;
  constexpr int kItems = 40;
  std::atomic<bool> go = false;  // the producers start once the consumer has timed out
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, sender = tx, &go] {
      go.wait(false);
      for (int i = 0; i < kItems; ++i) {
        sender.send({p, i});
        // Slower than the consumer, so that items and time-outs keep arriving together.
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + 150 * p));
      }
    });
  }
  { auto gone = std::move(tx); }
  int timeouts = 0;
  // The consumer runs on a strand: with several threads, a `||` race is only sound there.
  auto consumer = [&]() -> awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0;; ++i) {
      timer.expires_after(std::chrono::microseconds(i % 7 * 100));
      auto raced = co_await (rx.async_receive() || timer.async_wait(use_awaitable));
      if (raced.index() == 1) {
        ++timeouts;
        go = true;
        go.notify_all();
        continue;
      }
      auto& item = std::get<0>(raced);
      if (!item) break;
      EXPECT_EQ(item->second, next[item->first]) << "producer " << item->first;
      next[item->first] = item->second + 1;
    }
    co_return next;
  };
  auto counts = run_to_completion(
      io, asio::co_spawn(asio::make_strand(io), consumer(), asio::use_awaitable), 2);
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(counts, std::vector<int>(kProducers, kItems));
  EXPECT_GT(timeouts, 0);
}

// ---- bounded ----

// The queued weight counts what the sender gave; room comes back once the receiver took enough.
TEST(BoundedChannel, RoomIsTheQueuedWeightBelowTheLimit) {
  auto [tx, rx] = make_bounded_channel<std::string>(10);
  EXPECT_TRUE(tx.has_room());
  EXPECT_TRUE(tx.send("a", 4));
  EXPECT_TRUE(tx.send("b", 5));
  EXPECT_EQ(rx.queued_weight(), 9u);
  EXPECT_TRUE(tx.has_room());
  EXPECT_TRUE(tx.send("c", 6)) << "sending never waits: the limit is for producers to wait on";
  EXPECT_EQ(rx.queued_weight(), 15u);
  EXPECT_FALSE(tx.has_room());
  EXPECT_EQ(rx.try_receive(), "a");
  EXPECT_FALSE(tx.has_room()) << "11 is still at the limit";
  EXPECT_EQ(rx.try_receive(), "b");
  EXPECT_TRUE(tx.has_room());
  EXPECT_EQ(rx.queued_weight(), 6u);
  rx.close();
  EXPECT_TRUE(tx.has_room()) << "a closed receiver is never waited for";

  auto [plain_tx, plain_rx] = make_channel<int>();
  for (int i = 0; i < 100; ++i) plain_tx.send(i, 1'000);
  EXPECT_TRUE(plain_tx.has_room()) << "an unbounded channel always has room";
  EXPECT_EQ(plain_rx.queued_weight(), 0u);
}

// A producer that waits for room before each send never runs more than one item past the limit,
// however slow the consumer, and the consumer gets every item in order. The producer is on its
// own thread's context, so its waits and the consumer's takes really race.
TEST(BoundedChannel, AProducerThatWaitsStaysWithinTheLimitAndLosesNothing) {
  constexpr std::size_t kLimit = 64;
  constexpr int kItems = 3'000;
  auto [tx, rx] = make_bounded_channel<int>(kLimit);
  std::atomic<std::size_t> most_queued = 0;
  std::thread producer([tx = std::move(tx), &rx, &most_queued]() mutable {
    asio::io_context io;
    run_to_completion(io, [&]() -> awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        co_await tx.wait_for_room();
        tx.send(i, 1 + static_cast<std::size_t>(i % 5));
        std::size_t queued = rx.queued_weight();
        std::size_t seen = most_queued.load();
        while (queued > seen && !most_queued.compare_exchange_weak(seen, queued)) {
        }
      }
      auto gone = std::move(tx);  // the end of the channel
    }());
  });
  asio::io_context io;
  auto received = run_to_completion(io, [&]() -> awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto item = co_await rx.async_receive()) {
      got.push_back(*item);
      if (got.size() % 7 == 0) std::this_thread::yield();  // now and then slower than the producer
    }
    co_return got;
  }());
  producer.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(received[i], i);
  EXPECT_LT(most_queued.load(), kLimit + 5);
}

// A producer waiting for room on a full channel goes on when the consumer takes, or when the
// consumer goes away, or ends when its wait is cancelled (a stop): it never hangs on the full
// channel.
TEST(BoundedChannel, AWaitForRoomEndsWithTheConsumersTakeItsGoingOrACancel) {
  enum class Then { take, close, drop_receiver, cancel };
  struct Case {
    const char* name;
    Then then;
    bool room_after;  // whether the wait ended with room (else it was cancelled)
  };
  for (const Case& c : {Case{"take", Then::take, true}, Case{"close", Then::close, true},
                        Case{"receiver gone", Then::drop_receiver, true}, Case{"cancel", Then::cancel, false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = make_bounded_channel<int>(2);
    tx.send(1, 1);
    tx.send(2, 1);
    ASSERT_FALSE(tx.has_room());
    std::optional<bool> ended_with_room;  // unset while the wait is on
    asio::cancellation_signal stop;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      co_await tx.wait_for_room();
      ended_with_room = tx.has_room();
    }, asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr error) {
      if (error) ended_with_room = false;
    }));
    io.poll();
    ASSERT_FALSE(ended_with_room) << "the wait goes on while the channel is full";
    switch (c.then) {
      case Then::take:
        EXPECT_EQ(rx.try_receive(), 1);
        break;
      case Then::close:
        rx.close();
        break;
      case Then::drop_receiver: {
        auto gone = std::move(rx);
        break;
      }
      case Then::cancel:
        stop.emit(asio::cancellation_type::terminal);
        break;
    }
    io.run();
    ASSERT_TRUE(ended_with_room);
    EXPECT_EQ(*ended_with_room, c.room_after);
  }
}

// Items granted to a receive that was then cancelled go back without weighing on the limit, and
// a later take frees room as usual.
TEST(BoundedChannel, AGivenBackItemKeepsTheWeightRight) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_channel<int>(3);
  asio::cancellation_signal signal;
  rx.async_receive(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(io, [](error_code, std::optional<int>) {})));
  tx.send(1, 2);  // straight to the waiting receive: never queued, never weighed
  tx.send(2, 2);
  EXPECT_EQ(rx.queued_weight(), 2u);
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.queued_weight(), 2u);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.queued_weight(), 0u);
  EXPECT_TRUE(tx.has_room());
}

}  // namespace
}  // namespace veltrane::base::async
