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
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "base/async/wait_core.hpp"

namespace veltrane::base::async {

namespace detail {

template <typename T>
class ChannelCore final : public Core<std::optional<T>> {
  using Base = Core<std::optional<T>>;
  using Node = typename Base::Node;

 public:
  bool send(T item) {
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
    }
    return true;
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
      if (drop_items) dropped.swap(items_);
      pump();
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
    if (item) items_.push_front(std::move(*item));
    pump();
  }

  std::deque<T> items_;
  std::size_t senders_ = 0;
  bool receiver_open_ = true;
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
  // receiver is closed or this sender is not connected.
  bool send(T item) const { return core_ && core_->send(std::move(item)); }

  // Whether sends are dropped now (the receiver closed or gone). Once true it stays true.
  bool is_closed() const { return !core_ || core_->receiver_closed(); }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();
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

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel();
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

}  // namespace veltrane::base::async
