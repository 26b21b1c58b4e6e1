/*
 * Supplies the process-wide SystemClock and a TestClock whose two readings change only through
 * advance, shift_wall and set_wall. These take the same mutex as the readers, so no reader sees a
 * half-applied update.
 */
#include "base/clock.hpp"

namespace veltrane::base {

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

TestClock::TestClock() : TestClock(wall_clock::now(), steady_clock::now()) {}

TestClock::TestClock(wall_clock::time_point wall, steady_clock::time_point steady)
    : wall_(wall), steady_(steady) {}

Clock::wall_clock::time_point TestClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Clock::steady_clock::time_point TestClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void TestClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  // duration_cast truncates any part of d finer than a clock's tick, so with different tick sizes
  // the two readings can move by slightly different amounts.
  wall_ += std::chrono::duration_cast<wall_clock::duration>(d);
  steady_ += std::chrono::duration_cast<steady_clock::duration>(d);
}

void TestClock::shift_wall(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<wall_clock::duration>(d);
}

void TestClock::set_wall(wall_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

}  // namespace veltrane::base
