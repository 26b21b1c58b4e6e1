// A one-shot: one value (or one error) handed from one task to another, exactly once. The waiting
// side also learns when the sending side was dropped without sending ("sender gone"), which is how
// a request learns that the reader that would have answered it has ended.
//
//   auto [tx, rx] = make_oneshot<Json, AgentError>();
//   table.insert(id, std::move(tx));                 // the reader later calls send() or fail()
//   auto result = co_await rx.async_receive();       // value, error, or sender gone
//
// Time-outs come from racing the receive with a timer (`rx.async_receive() || timer...`); a
// cancelled receive leaves the result in place for a later receive.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/use_awaitable.hpp>

#include "base/async/wait_core.hpp"

namespace veltrane::base::async {

// What a one-shot delivers: the value, the error, or neither because the sender is gone.
template <typename T, typename E>
class OneShotResult {
 public:
  OneShotResult() = default;  // sender gone
  static OneShotResult of_value(T value) {
    OneShotResult result;
    result.value_.emplace(std::move(value));
    return result;
  }
  static OneShotResult of_error(E error) {
    OneShotResult result;
    result.error_.emplace(std::move(error));
    return result;
  }

  bool has_value() const { return value_.has_value(); }
  bool has_error() const { return error_.has_value(); }
  bool sender_gone() const { return !value_ && !error_; }
  // Preconditions: has_value() / has_error().
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  E& error() { return *error_; }
  const E& error() const { return *error_; }

 private:
  std::optional<T> value_;
  std::optional<E> error_;
};

namespace detail {

template <typename T, typename E>
class OneShotCore final : public Core<OneShotResult<T, E>> {
  using Result = OneShotResult<T, E>;
  using Node = typename Core<Result>::Node;

 public:
  // The sender's one delivery (value, error or gone). False when the receiver is gone (or the
  // result was already delivered); the result is then dropped.
  bool deliver(Result result) {
    std::unique_lock lock(this->mutex_);
    if (delivered_ || !receiver_open_) {
      delivered_ = true;
      lock.unlock();
      return false;
    }
    delivered_ = true;
    if (Node* waiter = this->front_waiter()) {
      this->grant(*waiter, std::move(result));
    } else {
      slot_.emplace(std::move(result));
    }
    return true;
  }

  bool receiver_closed() {
    std::lock_guard lock(this->mutex_);
    return !receiver_open_;
  }

  void close_receiver() {
    std::optional<Result> dropped;
    std::lock_guard lock(this->mutex_);
    receiver_open_ = false;
    dropped.swap(slot_);
  }

  std::optional<Result> try_receive() {
    std::lock_guard lock(this->mutex_);
    if (!slot_ || !this->waiters_.empty()) return std::nullopt;
    return take();
  }

  template <typename Token>
  auto async_receive(Token&& token) {
    return this->async_wait(std::forward<Token>(token), [this](Node& node) {
      if (this->waiters_.empty() && slot_) this->grant(node, take());
    });
  }

 private:
  // After the result has been taken, later receives see "sender gone".
  Result take() {
    Result result = std::move(*slot_);
    slot_.emplace();
    return result;
  }

  void give_back(Result result) override {
    slot_.emplace(std::move(result));
    if (Node* waiter = this->front_waiter()) this->grant(*waiter, take());
  }

  std::optional<Result> slot_;
  bool delivered_ = false;
  bool receiver_open_ = true;
};

}  // namespace detail

template <typename T, typename E>
class OneShotReceiver;

// The sending side. Move-only; sends once. Destroying it without sending tells the receiver that
// the sender is gone. Thread-safe with respect to its receiver.
template <typename T, typename E = std::monostate>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      finish();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneShotSender() { finish(); }

  // Delivers the value (or the error). The sender is spent afterwards. Returns false when the
  // receiver is gone, or the sender was already spent; the value is then dropped.
  bool send(T value) { return deliver(OneShotResult<T, E>::of_value(std::move(value))); }
  bool fail(E error) { return deliver(OneShotResult<T, E>::of_error(std::move(error))); }

  // Whether the receiver is gone (a send would be dropped). True for a spent sender.
  bool is_closed() const { return !core_ || core_->receiver_closed(); }

 private:
  template <typename U, typename F>
  friend std::pair<OneShotSender<U, F>, OneShotReceiver<U, F>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotCore<T, E>> core)
      : core_(std::move(core)) {}

  bool deliver(OneShotResult<T, E> result) {
    auto core = std::move(core_);
    return core && core->deliver(std::move(result));
  }
  void finish() {
    if (core_) deliver(OneShotResult<T, E>());
  }

  std::shared_ptr<detail::OneShotCore<T, E>> core_;
};

// The receiving side. Move-only. Destroying it makes later sends return false.
template <typename T, typename E = std::monostate>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneShotReceiver() { close(); }

  // Waits for the result (signature void(error_code, OneShotResult<T, E>)): the value, the error,
  // or "sender gone". Once the result has been received, later receives see "sender gone".
  template <typename Token = asio::use_awaitable_t<>>
  auto async_receive(Token&& token = {}) {
    return core_->async_receive(std::forward<Token>(token));
  }

  // The result when it is already there; nothing otherwise.
  std::optional<OneShotResult<T, E>> try_receive() { return core_->try_receive(); }

 private:
  template <typename U, typename F>
  friend std::pair<OneShotSender<U, F>, OneShotReceiver<U, F>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotCore<T, E>> core)
      : core_(std::move(core)) {}

  void close() {
    if (!core_) return;
    core_->close_receiver();
    core_->abort_waiters();
    core_.reset();
  }

  std::shared_ptr<detail::OneShotCore<T, E>> core_;
};

template <typename T, typename E = std::monostate>
std::pair<OneShotSender<T, E>, OneShotReceiver<T, E>> make_oneshot() {
  auto core = std::make_shared<detail::OneShotCore<T, E>>();
  return {OneShotSender<T, E>(core), OneShotReceiver<T, E>(core)};
}

}  // namespace veltrane::base::async
