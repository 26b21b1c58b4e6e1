// BroadcastNotifier: wakes every task that is waiting at the moment of the notification, and
// keeps nothing for later ones. A task that must not miss a notification between checking a
// condition and waiting takes the notifier's epoch first:
//
//   auto epoch = ready.epoch();          // register before looking
//   if (condition()) return;
//   co_await ready.async_wait_after(epoch);  // at once if a notify came since `epoch`
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/use_awaitable.hpp>

#include "base/async/wait_core.hpp"

namespace veltrane::base::async {

namespace detail {

class BroadcastCore final : public Core<void> {
 public:
  void notify_all();
  std::uint64_t epoch();
  template <typename Token>
  auto async_wait(std::optional<std::uint64_t> since, Token&& token) {
    return Core<void>::async_wait(std::forward<Token>(token), [this, since](Node& node) {
      if (since && *since != epoch_) grant(node, {});
    });
  }

 private:
  void give_back(std::monostate) override {}  // every waiter was woken; nothing to pass on
  std::uint64_t epoch_ = 0;
};

}  // namespace detail

// Thread-safe: notify from any thread, wait from any task. Destroying it while tasks wait
// completes their waits with operation_aborted.
class BroadcastNotifier {
 public:
  BroadcastNotifier();
  ~BroadcastNotifier();
  BroadcastNotifier(const BroadcastNotifier&) = delete;
  BroadcastNotifier& operator=(const BroadcastNotifier&) = delete;

  // Wakes every current waiter and starts a new epoch.
  void notify_all() { core_->notify_all(); }

  // The number of notifications so far.
  std::uint64_t epoch() const { return core_->epoch(); }

  // Waits for the next notification (signature void(error_code)).
  template <typename Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) {
    return core_->async_wait(std::nullopt, std::forward<Token>(token));
  }

  // Waits for a notification after `epoch` (a value of epoch()): completes at once when one
  // has already come.
  template <typename Token = asio::use_awaitable_t<>>
  auto async_wait_after(std::uint64_t since_epoch, Token&& token = {}) {
    return core_->async_wait(since_epoch, std::forward<Token>(token));
  }

 private:
  std::shared_ptr<detail::BroadcastCore> core_;
};

}  // namespace veltrane::base::async
