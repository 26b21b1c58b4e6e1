// An unbounded first-in-first-out channel with many senders and one receiver, for handing items
// from producers (the realtime stream, agent readers) to one consuming task.
//
//   auto [tx, rx] = make_channel<Event>();
//   tx.send(event);                                    // never waits
//   while (auto event = co_await rx.async_receive())   // nullopt: every sender is gone
//     handle(*event);
//
// Sending never waits and never fails loudly: once the receiver is closed or destroyed, items are
// dropped and `send` says so by returning false. The channel ends when the last sender goes;
// the receiver still gets every item sent before that, then the end.
//
// A bounded channel (make_bounded_channel) weighs what is queued, each item by the weight its
// sender gives it (its bytes, say). Sending still never waits; a producer that must not run ahead
// of its consumer waits for room before it makes more:
//
//   auto [tx, rx] = make_bounded_channel<Event>(4 << 20);
//   co_await tx.wait_for_room();                       // queued weight below the limit, or closed
//   tx.send(std::move(event), event_bytes);
//
// So what is queued stays below the limit plus what one producer sends after its last wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/broadcast_notifier.hpp"
#include "base/async/wait_core.hpp"

namespace veltrane::base::async {

namespace detail {

template <typename T>
class ChannelCore final : public Core<std::optional<T>> {
  using Base = Core<std::optional<T>>;
  using Node = typename Base::Node;

 public:
  // `limit` 0: unbounded.
  explicit ChannelCore(std::size_t limit = 0)
      : limit_(limit), room_(limit != 0 ? std::make_unique<BroadcastNotifier>() : nullptr) {}

  bool send(T item, std::size_t weight) {
    std::unique_lock lock(this->mutex_);
    if (!receiver_open_) {
      lock.unlock();  // the item dies outside the lock
      return false;
    }
    if (Node* waiter = this->front_waiter()) {
      // The receiver runs after the sender's current step on the sender's thread (when that thread
      // runs the receiver's context): a stream of items costs no thread wake-up per item.
      waiter->continuation = true;
      this->grant(*waiter, std::optional<T>(std::move(item)));
    } else {
      items_.push_back(std::move(item));
      if (room_) {
        weights_.push_back(weight);
        queued_weight_ += weight;
      }
    }
    return true;
  }

  bool has_room() {
    std::lock_guard lock(this->mutex_);
    return !room_ || !receiver_open_ || queued_weight_ < limit_;
  }

  std::size_t queued_weight() {
    std::lock_guard lock(this->mutex_);
    return queued_weight_;
  }

  std::size_t size() {
    std::lock_guard lock(this->mutex_);
    return items_.size();
  }

  // Completes once there is room (at once when there is now), or the receiver is closed.
  asio::awaitable<void> wait_for_room() {
    if (!room_) co_return;
    for (;;) {
      const std::uint64_t epoch = room_->epoch();  // before looking, so no wake-up is missed
      if (has_room()) co_return;
      co_await room_->async_wait_after(epoch, asio::use_awaitable);
    }
  }

  void add_sender() {
    std::lock_guard lock(this->mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::lock_guard lock(this->mutex_);
    if (--senders_ == 0) pump();
  }

  // Later sends are dropped; `drop_items` also drops what is queued (the receiver is gone).
  void close_receiver(bool drop_items) {
    std::deque<T> dropped;
    {
      std::lock_guard lock(this->mutex_);
      receiver_open_ = false;
      if (drop_items) {
        dropped.swap(items_);
        weights_.clear();
        queued_weight_ = 0;
      }
      pump();
      if (room_) room_->notify_all();  // nothing waits for room that will never come
    }
  }

  bool receiver_closed() {
    std::lock_guard lock(this->mutex_);
    return !receiver_open_;
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(this->mutex_);
    if (items_.empty() || !this->waiters_.empty()) return std::nullopt;
    return pop();
  }

  bool ended() {
    std::lock_guard lock(this->mutex_);
    return (senders_ == 0 || !receiver_open_) && items_.empty();
  }

  template <typename Token>
  auto async_receive(Token&& token) {
    return this->async_wait(std::forward<Token>(token), [this](Node& node) {
      if (!this->waiters_.empty()) return;  // keep the order among waiting receives
      if (!items_.empty()) {
        this->grant(node, pop());
      } else if (senders_ == 0 || !receiver_open_) {
        this->grant(node, std::nullopt);
      }
    });
  }

 private:
  std::optional<T> pop() {
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    if (room_) {
      const bool was_full = queued_weight_ >= limit_;
      queued_weight_ -= weights_.front();
      weights_.pop_front();
      if (was_full && queued_weight_ < limit_) room_->notify_all();
    }
    return item;
  }

  // Serves waiting receives from the queue, or with the end once nothing more can come.
  void pump() {
    while (Node* waiter = this->front_waiter()) {
      if (!items_.empty()) {
        this->grant(*waiter, pop());
      } else if (senders_ == 0 || !receiver_open_) {
        this->grant(*waiter, std::nullopt);
      } else {
        break;
      }
    }
  }

  void give_back(std::optional<T> item) override {
    if (item) {
      items_.push_front(std::move(*item));
      // Its weight was counted off when it was granted; one item per cancelled receive at most,
      // so it comes back weightless rather than with a weight kept for this rare case.
      if (room_) weights_.push_front(0);
    }
    pump();
  }

  std::deque<T> items_;
  std::size_t senders_ = 0;
  bool receiver_open_ = true;
  const std::size_t limit_;
  std::deque<std::size_t> weights_;  // of the queued items, bounded channels only
  std::size_t queued_weight_ = 0;
  // Wakes the senders waiting for room (bounded channels only). Notified under mutex_; it never
  // takes mutex_ itself, so the order of the two locks is always the same.
  std::unique_ptr<BroadcastNotifier> room_;
};

}  // namespace detail

template <typename T>
class ChannelReceiver;

// The sending side. Copyable: every copy is a sender, and the channel ends when the last one is
// destroyed. Thread-safe; any number of copies may send at once from any thread.
template <typename T>
class ChannelSender {
 public:
  ChannelSender() = default;  // not connected: sends are dropped
  ChannelSender(const ChannelSender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~ChannelSender() {
    if (core_) core_->drop_sender();
  }

  // Queues `item` for the receiver without waiting. Returns false, dropping the item, when the
  // receiver is closed or this sender is not connected. `weight` counts towards a bounded
  // channel's limit while the item is queued (an unbounded one ignores it).
  bool send(T item, std::size_t weight = 1) const { return core_ && core_->send(std::move(item), weight); }

  // Whether a bounded channel's queued weight is below its limit (always true for an unbounded
  // one, and once the receiver is closed: sends are dropped then). Stale at once with other senders.
  bool has_room() const { return !core_ || core_->has_room(); }

  // Completes when has_room() is true: at once, or when the receiver has taken enough, or is closed.
  // Cancelling it (aborting the task) ends it at once.
  asio::awaitable<void> wait_for_room() const {
    if (core_) co_await core_->wait_for_room();
  }

  // Whether sends are dropped now (the receiver closed or gone). Once true it stays true.
  bool is_closed() const { return !core_ || core_->receiver_closed(); }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_bounded_channel(std::size_t limit);
  explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    core_->add_sender();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receiving side. Move-only; meant for one consuming task (several receives waiting at once
// are served in their order). Once it is closed every later send is dropped; destroying it also
// drops the items still queued.
template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&& other) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close_and_abort();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~ChannelReceiver() { close_and_abort(); }

  // Waits for the next item (signature void(error_code, std::optional<T>)). Completes with the
  // item, or with nullopt once every sender is gone and every earlier item has been received.
  // A cancelled receive takes nothing: an item granted to it goes back to the head of the queue.
  template <typename Token = asio::use_awaitable_t<>>
  auto async_receive(Token&& token = {}) {
    return core_->async_receive(std::forward<Token>(token));
  }

  // The next item when one is queued (and no receive is waiting); nothing otherwise.
  std::optional<T> try_receive() { return core_->try_receive(); }

  // True once every sender is gone and the queue is empty: nothing more will come.
  bool ended() const { return core_->ended(); }

  // Stops the channel from the receiving end: later sends are dropped (and `is_closed` is true for
  // the senders); the items already queued can still be received, then receives see the end.
  void close() { core_->close_receiver(false); }

  // The weight of the items queued now, of a bounded channel (0 for an unbounded one). Stale at
  // once; for tests and logs.
  std::size_t queued_weight() const { return core_->queued_weight(); }
  // How many items are queued now. Stale at once; for tests and logs.
  std::size_t size() const { return core_->size(); }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_bounded_channel(std::size_t limit);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  void close_and_abort() {
    if (!core_) return;
    core_->close_receiver(true);
    core_->abort_waiters();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

// A channel whose senders can wait while the weight queued is `limit` or more (0: unbounded, as
// make_channel). Everything else is as make_channel's.
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t limit) {
  auto core = std::make_shared<detail::ChannelCore<T>>(limit);
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace veltrane::base::async
