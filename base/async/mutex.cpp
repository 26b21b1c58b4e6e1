#include "base/async/mutex.hpp"

namespace veltrane::base::async {

PermitGuard& PermitGuard::operator=(PermitGuard&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

PermitGuard::~PermitGuard() { release(); }

void PermitGuard::release() {
  if (auto core = std::move(core_)) core->release();
}

namespace detail {

std::optional<PermitGuard> PermitCore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return make_guard();
}

bool PermitCore::held() {
  std::lock_guard lock(mutex_);
  return held_;
}

void PermitCore::release() {
  std::lock_guard lock(mutex_);
  release_locked();
}

PermitGuard PermitCore::make_guard() {
  return PermitGuard(std::static_pointer_cast<PermitCore>(shared_from_this()));
}

// The permit goes straight to the first waiter, so it is never free while someone waits.
void PermitCore::release_locked() {
  if (Node* next = front_waiter()) {
    grant(*next, make_guard());
  } else {
    held_ = false;
  }
}

void PermitCore::give_back(PermitGuard guard) {
  // Under our own lock already: disarm the guard and release by hand.
  guard.core_.reset();
  release_locked();
}

}  // namespace detail

AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::PermitCore>()) {}

AsyncMutex::~AsyncMutex() { core_->abort_waiters(); }

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto free = try_lock()) co_return std::move(*free);
  co_return co_await async_lock();
}

}  // namespace veltrane::base::async
