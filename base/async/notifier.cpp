/*
 * Implements the notifier's core: a wake-up goes straight to the front waiter, or else sets one
 * pending flag.
 */
#include "base/async/notifier.hpp"

namespace veltrane::base::async {
namespace detail {

void NotifierCore::notify_one() {
  std::lock_guard lock(mutex_);
  notify_locked();
}

bool NotifierCore::has_pending() {
  std::lock_guard lock(mutex_);
  return pending_;
}

void NotifierCore::notify_locked() {
  if (Node* waiter = front_waiter()) {
    // Granting directly keeps pending_ false while anyone waits. Repeated notifies with nobody
    // waiting collapse into the one flag.
    grant(*waiter, {});
  } else {
    pending_ = true;
  }
}

}  // namespace detail

Notifier::Notifier() : core_(std::make_shared<detail::NotifierCore>()) {}

Notifier::~Notifier() { core_->abort_waiters(); }

}  // namespace veltrane::base::async
