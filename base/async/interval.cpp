/*
 * Implements a one-off sleep and a periodic timer whose deadlines move forward by a fixed period
 * from the first one.
 */
#include "base/async/interval.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltrane::base::async {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

IntervalTimer::IntervalTimer(const asio::any_io_executor& ex, clock::duration period)
    : timer_(ex), period_(period), next_(clock::now() + period) {}

asio::awaitable<void> IntervalTimer::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
  // The deadline moves on only after the wait completes. A cancelled wait therefore leaves the
  // same deadline due, and a deadline already past completes at once.
  next_ += period_;
}

void IntervalTimer::reset() { next_ = clock::now() + period_; }

}  // namespace veltrane::base::async
