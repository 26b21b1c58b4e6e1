/*
 * Checks that format_unix_ms writes UTC text with milliseconds and a trailing Z for fixed
 * instants, including times before the epoch, years of five or more digits and both int64 limits.
 * Also checks that unix_ms_now and format_now read the wall time of the given TestClock.
 */
#include "base/time_format.hpp"

#include <limits>

#include <gtest/gtest.h>

using namespace veltrane::base;

namespace {

struct FormatCase {
  const char* name;
  std::int64_t unix_ms;
  std::string expected;
};

class FormatUnixMs : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatUnixMs, GivesTheUtcText) { EXPECT_EQ(format_unix_ms(GetParam().unix_ms), GetParam().expected); }

// Negative times round toward the earlier millisecond, so -1 is .999 of the previous day. Years
// pad to four places, a negative year counts its sign as one of them, and larger years widen.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatUnixMs,
    testing::Values(FormatCase{"epoch", 0, "1970-01-01T00:00:00.000Z"},
                    FormatCase{"one_ms_before_epoch", -1, "1969-12-31T23:59:59.999Z"},
                    FormatCase{"recent", 1700000000123, "2023-11-14T22:13:20.123Z"},
                    FormatCase{"leap_day", 951782400000, "2000-02-29T00:00:00.000Z"},
                    FormatCase{"five_digit_year", 253402300800000, "10000-01-01T00:00:00.000Z"},
                    FormatCase{"year_zero", -62135596800001, "0000-12-31T23:59:59.999Z"},
                    FormatCase{"negative_year_keeps_four_places", -62198755200000, "-001-01-01T00:00:00.000Z"},
                    FormatCase{"end_of_1999", 946684799999, "1999-12-31T23:59:59.999Z"},
                    FormatCase{"largest", std::numeric_limits<std::int64_t>::max(),
                               "292278994-08-17T07:12:55.807Z"},
                    FormatCase{"smallest", std::numeric_limits<std::int64_t>::min(),
                               "-292275055-05-16T16:47:04.192Z"}),
    [](const auto& info) { return info.param.name; });

TEST(FormatNow, ReadsTheGivenClock) {
  TestClock clock;
  // The nanosecond count truncates to 123 ms; it does not round up to 124.
  clock.set_wall(Clock::wall_clock::time_point(std::chrono::nanoseconds(1700000000123999999)));
  EXPECT_EQ(unix_ms_now(clock), 1700000000123);
  EXPECT_EQ(format_now(clock), "2023-11-14T22:13:20.123Z");
  // A wall time five seconds before the epoch reads as 0 ms, so the clock-based calls clamp at
  // zero, while format_unix_ms itself accepts negatives.
  clock.set_wall(Clock::wall_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(unix_ms_now(clock), 0);
  EXPECT_EQ(format_now(clock), "1970-01-01T00:00:00.000Z");
}

}  // namespace
