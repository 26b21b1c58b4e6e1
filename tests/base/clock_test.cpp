/*
 * Checks both clocks behind the Clock interface. system_clock() must report times that lie between
 * two readings of the machine's own clocks. TestClock moves only when told: advance moves both
 * readings, and shift_wall and set_wall move the wall reading alone.
 */
#include "base/clock.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace veltrane::base {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, ReadsTheMachine) {
  const auto& clock = system_clock();
  const auto before = std::chrono::system_clock::now();
  const auto wall = clock.wall_now();
  EXPECT_GE(wall, before);
  EXPECT_LE(wall, std::chrono::system_clock::now());
  const auto a = clock.steady_now();
  EXPECT_GE(clock.steady_now(), a);
}

TEST(TestClock, MovesOnlyWhenTold) {
  const auto wall = std::chrono::system_clock::time_point(1'700'000'000s);
  const auto steady = std::chrono::steady_clock::time_point(1000s);
  TestClock clock(wall, steady);
  EXPECT_EQ(clock.wall_now(), wall);
  EXPECT_EQ(clock.steady_now(), steady);

  clock.advance(15s);
  EXPECT_EQ(clock.wall_now(), wall + 15s);
  EXPECT_EQ(clock.steady_now(), steady + 15s);

  // The machine slept for a minute: the wall clock jumps, the monotonic one does not.
  clock.shift_wall(60s);
  EXPECT_EQ(clock.wall_now(), wall + 75s);
  EXPECT_EQ(clock.steady_now(), steady + 15s);

  // At 75 s ahead, a shift of minus 100 s leaves the wall reading 25 s before its start, so a
  // shift may go backwards past the starting point.
  clock.shift_wall(-100s);  // set back
  EXPECT_EQ(clock.wall_now(), wall - 25s);

  // Before 1970.
  clock.set_wall(std::chrono::system_clock::time_point(-5s));
  EXPECT_LT(clock.wall_now().time_since_epoch().count(), 0);
}

TEST(TestClock, UsableThroughTheInterface) {
  TestClock test;
  // Reading through a const Clock reference shows that the interface sees every change made on the
  // concrete TestClock.
  const Clock& clock = test;
  const auto start = clock.steady_now();
  test.advance(330s);
  EXPECT_EQ(clock.steady_now() - start, 330s);
}

}  // namespace
}  // namespace veltrane::base
