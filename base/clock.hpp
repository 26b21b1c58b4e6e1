// Clock: where every "now" of the program comes from, so tests can set it.
//
// Components take a `const Clock&` (SystemClock in the program, a TestClock in tests) and read the
// wall clock for dates and expiries and the monotonic clock for elapsed time. Their periods and
// time-outs sit in a plain `Timings` struct of their own, one field per value, holding the
// product's values as defaults:
//
//   struct Timings {
//     std::chrono::milliseconds watchdog_period{15'000};
//     std::chrono::milliseconds silence_limit{330'000};
//   };
//
// so a test passes shrunk values instead of waiting.
#pragma once

#include <chrono>
#include <mutex>

namespace veltrane::base {

class Clock {
 public:
  using wall_clock = std::chrono::system_clock;
  using steady_clock = std::chrono::steady_clock;

  virtual ~Clock() = default;
  // The wall clock (UTC). It may jump, backwards too.
  virtual wall_clock::time_point wall_now() const = 0;
  // The monotonic clock: for measuring elapsed time. Never goes backwards.
  virtual steady_clock::time_point steady_now() const = 0;
};

// The machine's clocks. Stateless; thread-safe.
class SystemClock final : public Clock {
 public:
  wall_clock::time_point wall_now() const override { return wall_clock::now(); }
  steady_clock::time_point steady_now() const override { return steady_clock::now(); }
};

// The process's SystemClock.
const Clock& system_clock();

// A clock that moves only when told to. Starts at the machine's current readings (or at the given
// ones). Thread-safe.
class TestClock final : public Clock {
 public:
  TestClock();
  TestClock(wall_clock::time_point wall, steady_clock::time_point steady);

  wall_clock::time_point wall_now() const override;
  steady_clock::time_point steady_now() const override;

  // Both clocks move forward by `d` (time passing normally). `d` must not be negative.
  void advance(std::chrono::nanoseconds d);
  // Only the wall clock moves, by `d` (either sign): the system clock being set, or the machine
  // having slept while the monotonic clock stood still.
  void shift_wall(std::chrono::nanoseconds d);
  void set_wall(wall_clock::time_point wall);

 private:
  mutable std::mutex mutex_;
  wall_clock::time_point wall_;
  steady_clock::time_point steady_;
};

}  // namespace veltrane::base
