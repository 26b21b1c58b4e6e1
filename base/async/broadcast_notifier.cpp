/*
 * Bumps the epoch and grants every queued waiter under one lock, so a wait started with an older
 * epoch completes at once; destruction aborts pending waits.
 */
#include "base/async/broadcast_notifier.hpp"

namespace veltrane::base::async {
namespace detail {

void BroadcastCore::notify_all() {
  std::lock_guard lock(mutex_);
  ++epoch_;
  while (Node* waiter = front_waiter()) grant(*waiter, {});
}

std::uint64_t BroadcastCore::epoch() {
  std::lock_guard lock(mutex_);
  return epoch_;
}

}  // namespace detail

BroadcastNotifier::BroadcastNotifier() : core_(std::make_shared<detail::BroadcastCore>()) {}

BroadcastNotifier::~BroadcastNotifier() { core_->abort_waiters(); }

}  // namespace veltrane::base::async
