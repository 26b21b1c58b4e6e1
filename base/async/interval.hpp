// IntervalTimer: a periodic tick for a task's loop ("every 15 seconds, check the connection").
// Ticks are due at start + period, start + 2 * period, ...: each deadline is the previous one plus
// the period, not "now plus the period", so the schedule does not drift. When the task was busy
// past several deadlines, the ticks it missed come at once, one after the other, until the timer
// is back on its schedule.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace veltrane::base::async {

namespace asio = boost::asio;

// Waits `duration` on the calling task's executor; a cancelled wait throws operation_aborted.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Owned and used by one task at a time (like an Asio timer, it is not thread-safe).
class IntervalTimer {
 public:
  using clock = std::chrono::steady_clock;

  // The first tick is due one period from now. `period` must be positive.
  IntervalTimer(const asio::any_io_executor& ex, clock::duration period);

  // Waits for the next due tick; returns at once when it is already due. Cancelling the wait (an
  // aborted task, a `||` race) throws operation_aborted and leaves that tick due: the next call
  // waits for the same deadline.
  asio::awaitable<void> tick();

  // The deadline the next tick() waits for.
  clock::time_point next_deadline() const { return next_; }

  // Restarts the schedule: the next tick is due one period from now.
  void reset();

 private:
  asio::steady_timer timer_;
  clock::duration period_;
  clock::time_point next_;
};

}  // namespace veltrane::base::async
