// AsyncMutex: a mutual-exclusion lock for coroutines. Waiting suspends the task instead of
// blocking its thread; waiters get the lock strictly in the order in which they asked for it.
//
// Use it where a lock must be held across a wait (an adapter's writer held across writing one
// frame). For state that is only copied or updated, a Locked<T> (base/locked.hpp) is the tool.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/wait_core.hpp"

namespace veltrane::base::async {

namespace detail {
class PermitCore;
}

// Ownership of an AsyncMutex, or of a Gate's permit. Movable; releases on destruction, including
// the destruction of a coroutine frame that holds it (an aborted task, a context shut down).
// An empty guard (default-constructed, moved from, or released) owns nothing.
class PermitGuard {
 public:
  PermitGuard() = default;
  PermitGuard(PermitGuard&& other) noexcept = default;
  PermitGuard& operator=(PermitGuard&& other) noexcept;
  ~PermitGuard();

  bool owns() const { return core_ != nullptr; }
  explicit operator bool() const { return owns(); }
  // Releases now; the guard becomes empty. Does nothing on an empty guard.
  void release();

 private:
  friend class detail::PermitCore;
  explicit PermitGuard(std::shared_ptr<detail::PermitCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::PermitCore> core_;
};

namespace detail {

// One permit handed over in FIFO order: the state behind AsyncMutex and Gate.
class PermitCore final : public Core<PermitGuard> {
 public:
  std::optional<PermitGuard> try_acquire();
  template <typename Token>
  auto async_acquire(Token&& token) {
    return async_wait(std::forward<Token>(token), [this](Node& node) {
      if (!held_) {
        held_ = true;
        grant(node, make_guard());
      }
    });
  }
  bool held();
  void release();

 private:
  PermitGuard make_guard();
  void release_locked();
  void give_back(PermitGuard guard) override;

  bool held_ = false;
};

}  // namespace detail

// Thread-safe; any task on any thread may lock and unlock. Not reentrant: a task that waits for
// a lock it already holds waits forever. Destroying the mutex while tasks wait completes their
// waits with operation_aborted; guards still held keep its state alive and release harmlessly.
class AsyncMutex {
 public:
  using Guard = PermitGuard;

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock and completes with a guard that owns it (signature void(error_code,
  // Guard)). Waiters are served first come, first served. Cancelling the wait (a `||` with a
  // timer, an aborted task) leaves the queue as if the waiter had never come, and a lock granted
  // to it in the meantime passes on to the next waiter.
  template <typename Token = asio::use_awaitable_t<>>
  auto async_lock(Token&& token = {}) {
    return core_->async_acquire(std::forward<Token>(token));
  }

  // Takes the lock only if it is free and nobody waits for it; nothing otherwise.
  std::optional<Guard> try_lock() { return core_->try_acquire(); }

  // The lock, taken at once when it is free, else waited for as async_lock does. A wait completes
  // through the executor's queue (a trip through the scheduler, often a wake-up of another
  // thread); a free lock needs none of that. FIFO holds: try_lock fails while others wait.
  asio::awaitable<Guard> lock();

  // Whether someone holds the lock right now (already stale when it returns; for tests and logs).
  bool is_locked() const { return core_->held(); }

 private:
  std::shared_ptr<detail::PermitCore> core_;
};

}  // namespace veltrane::base::async
