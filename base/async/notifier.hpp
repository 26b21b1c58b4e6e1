// Notifier: wakes one waiting task, and keeps one wake-up pending when nobody waits. This is the
// "something changed, go and look" signal of a worker task: changes made while the worker is busy
// cause exactly one more round, however many there were.
#pragma once

#include <memory>

#include <boost/asio/use_awaitable.hpp>

#include "base/async/wait_core.hpp"

namespace veltrane::base::async {

namespace detail {

class NotifierCore final : public Core<void> {
 public:
  void notify_one();
  bool has_pending();
  template <typename Token>
  auto async_wait(Token&& token) {
    return Core<void>::async_wait(std::forward<Token>(token), [this](Node& node) {
      if (pending_) {
        pending_ = false;
        grant(node, {});
      }
    });
  }

 private:
  void notify_locked();
  void give_back(std::monostate) override { notify_locked(); }
  bool pending_ = false;
};

}  // namespace detail

// Thread-safe: notify from any thread, wait from any task. Destroying it while tasks wait
// completes their waits with operation_aborted.
class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Wakes the longest-waiting task; with none waiting, leaves one wake-up pending (a second
  // notify before anyone waits changes nothing).
  void notify_one() { core_->notify_one(); }

  // Completes (signature void(error_code)) at once when a wake-up is pending, consuming it, else
  // at the next notify_one that picks this waiter. A cancelled wait consumes nothing: a wake-up
  // given to it before it ran passes to the next waiter or stays pending.
  template <typename Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) {
    return core_->async_wait(std::forward<Token>(token));
  }

  // Whether a wake-up is pending (already stale when it returns; for tests).
  bool has_pending() const { return core_->has_pending(); }

 private:
  std::shared_ptr<detail::NotifierCore> core_;
};

}  // namespace veltrane::base::async
