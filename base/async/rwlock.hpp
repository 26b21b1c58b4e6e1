// AsyncRwLock: a read/write lock for coroutines. Any number of readers share it; a writer has it
// alone. Requests are served in arrival order, readers in a row together, so a writer waits
// only for the readers that came before it and never behind an endless stream of later ones
// (a token refresh gets its turn however busy the requests are).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/use_awaitable.hpp>

#include "base/async/wait_core.hpp"

namespace veltrane::base::async {

namespace detail {
class RwLockCore;
}

// Shared or exclusive ownership of an AsyncRwLock. Movable; releases on destruction, including
// the destruction of a coroutine frame that holds it. An empty guard owns nothing.
class RwLockGuard {
 public:
  RwLockGuard() = default;
  RwLockGuard(RwLockGuard&&) noexcept = default;
  RwLockGuard& operator=(RwLockGuard&& other) noexcept;
  ~RwLockGuard();

  bool owns() const { return core_ != nullptr; }
  explicit operator bool() const { return owns(); }
  bool exclusive() const { return exclusive_; }
  // Releases now; the guard becomes empty.
  void release();

 private:
  friend class detail::RwLockCore;
  RwLockGuard(std::shared_ptr<detail::RwLockCore> core, bool exclusive)
      : core_(std::move(core)), exclusive_(exclusive) {}
  std::shared_ptr<detail::RwLockCore> core_;
  bool exclusive_ = false;
};

namespace detail {

class RwLockCore final : public Core<RwLockGuard> {
 public:
  static constexpr std::uint64_t kReader = 0;
  static constexpr std::uint64_t kWriter = 1;

  template <typename Token>
  auto async_lock(bool exclusive, Token&& token) {
    return async_wait(std::forward<Token>(token), [this, exclusive](Node& node) {
      node.tag = exclusive ? kWriter : kReader;
      if (waiters_.empty() && (exclusive ? free() : !writer_)) admit(node);
    });
  }
  std::optional<RwLockGuard> try_lock(bool exclusive);
  void release(bool exclusive);
  std::size_t readers();
  bool writer();

 private:
  bool free() const { return !writer_ && readers_ == 0; }
  void admit(Node& node);
  void release_locked(bool exclusive);
  void pump();
  void give_back(RwLockGuard guard) override;
  void on_removed() override { pump(); }

  std::size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace detail

// Thread-safe; not reentrant (a task holding it that asks again, for either side, may wait
// forever). Destroying the lock while tasks wait completes their waits with operation_aborted.
class AsyncRwLock {
 public:
  using Guard = RwLockGuard;

  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Waits for shared ownership (signature void(error_code, Guard)). A reader is let in at once
  // only when no writer holds the lock and nobody waits before it.
  template <typename Token = asio::use_awaitable_t<>>
  auto async_read_lock(Token&& token = {}) {
    return core_->async_lock(false, std::forward<Token>(token));
  }

  // Waits for exclusive ownership (signature void(error_code, Guard)).
  template <typename Token = asio::use_awaitable_t<>>
  auto async_write_lock(Token&& token = {}) {
    return core_->async_lock(true, std::forward<Token>(token));
  }

  // Take the lock only when that needs no waiting and jumps no queue; nothing otherwise.
  std::optional<Guard> try_read_lock() { return core_->try_lock(false); }
  std::optional<Guard> try_write_lock() { return core_->try_lock(true); }

  // Shared ownership taken at once when that needs no waiting, else waited for as
  // async_read_lock does. A wait completes through the executor's queue (a pass of the scheduler,
  // often a wake-up of another thread); a free lock needs none of that. Arrival order holds: the
  // try fails while others wait.
  asio::awaitable<Guard> read_lock();

  // How many readers hold it / whether a writer holds it (stale at once; for tests and logs).
  std::size_t readers() const { return core_->readers(); }
  bool write_locked() const { return core_->writer(); }

 private:
  std::shared_ptr<detail::RwLockCore> core_;
};

}  // namespace veltrane::base::async
