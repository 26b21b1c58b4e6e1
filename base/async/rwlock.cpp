/*
 * Implements the read/write guard and its core. A released guard hands its side back to the core.
 * The core then admits waiters from the head of the queue, either a run of readers or one writer,
 * after each release or removed waiter.
 */
#include "base/async/rwlock.hpp"

namespace veltrane::base::async {

RwLockGuard& RwLockGuard::operator=(RwLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

RwLockGuard::~RwLockGuard() { release(); }

void RwLockGuard::release() {
  if (auto core = std::move(core_)) core->release(exclusive_);
}

namespace detail {

std::optional<RwLockGuard> RwLockCore::try_lock(bool exclusive) {
  std::lock_guard lock(mutex_);
  // Any waiter makes the try fail, so a try never jumps the queue. For example, with two readers
  // holding the lock and nobody queued, a read try succeeds and a write try fails.
  if (!waiters_.empty() || (exclusive ? !free() : writer_)) return std::nullopt;
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
  return RwLockGuard(std::static_pointer_cast<RwLockCore>(shared_from_this()), exclusive);
}

void RwLockCore::release(bool exclusive) {
  std::lock_guard lock(mutex_);
  release_locked(exclusive);
}

std::size_t RwLockCore::readers() {
  std::lock_guard lock(mutex_);
  return readers_;
}

bool RwLockCore::writer() {
  std::lock_guard lock(mutex_);
  return writer_;
}

void RwLockCore::admit(Node& node) {
  const bool exclusive = node.tag == kWriter;
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
  grant(node, RwLockGuard(std::static_pointer_cast<RwLockCore>(shared_from_this()), exclusive));
}

void RwLockCore::release_locked(bool exclusive) {
  if (exclusive) {
    writer_ = false;
  } else {
    --readers_;
  }
  pump();
}

// Lets in, from the head of the queue, every waiter that fits: a run of readers, or one writer.
void RwLockCore::pump() {
  while (Node* next = front_waiter()) {
    // Stops at the first waiter that does not fit. With readers holding the lock and a queue of
    // writer then reader, that reader waits behind the writer.
    if (next->tag == kWriter ? !free() : writer_) break;
    admit(*next);
  }
}

void RwLockCore::give_back(RwLockGuard guard) {
  const bool exclusive = guard.exclusive_;
  // Clearing core_ keeps the guard's destructor from calling release(), which would lock mutex_
  // again.
  guard.core_.reset();  // we hold our own lock: release by hand
  release_locked(exclusive);
}

}  // namespace detail

AsyncRwLock::AsyncRwLock() : core_(std::make_shared<detail::RwLockCore>()) {}

AsyncRwLock::~AsyncRwLock() { core_->abort_waiters(); }

asio::awaitable<RwLockGuard> AsyncRwLock::read_lock() {
  if (auto free = try_read_lock()) co_return std::move(*free);
  co_return co_await async_read_lock();
}

}  // namespace veltrane::base::async
