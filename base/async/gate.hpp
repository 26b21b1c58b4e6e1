// Gate: an asynchronous semaphore with one permit. Where AsyncMutex guards data, a gate keeps two
// activities apart, and is typically tried rather than waited for: work that several tasks may
// ask for at once is coalesced by taking the gate without waiting and, when it is taken, leaving
// a "wanted again" flag for its holder.
#pragma once

#include <memory>
#include <optional>

#include "base/async/mutex.hpp"

namespace veltrane::base::async {

// Thread-safe. The permit is a movable PermitGuard: it may be handed to another task and is given
// back when its holder drops it (a destroyed coroutine frame included). Destroying the gate while
// tasks wait completes their waits with operation_aborted.
class Gate {
 public:
  using Permit = PermitGuard;

  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Takes the permit when it is free; nothing when someone holds it (never waits).
  std::optional<Permit> try_acquire() { return core_->try_acquire(); }

  // Waits for the permit (signature void(error_code, Permit)); FIFO among waiters. A cancelled
  // wait leaves no trace and passes a permit granted to it on to the next waiter.
  template <typename Token = asio::use_awaitable_t<>>
  auto async_acquire(Token&& token = {}) {
    return core_->async_acquire(std::forward<Token>(token));
  }

  // Whether the permit is out right now (already stale when it returns; for tests and logs).
  bool is_taken() const { return core_->held(); }

 private:
  std::shared_ptr<detail::PermitCore> core_;
};

}  // namespace veltrane::base::async
