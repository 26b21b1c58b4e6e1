/*
 * Turns a millisecond Unix timestamp into fixed-width UTC text. Floor division splits the
 * timestamp into days, second of day and millisecond, and the day count is then converted to a
 * year, month and day. unix_ms_now reads the wall clock, and format_now chains the two.
 */
#include "base/time_format.hpp"

#include <fmt/format.h>

namespace veltrane::base {
namespace {

// Floor division and its remainder, so that times before 1970 count back correctly.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so a nonzero remainder with mixed signs steps the quotient
  // down. For -1 / 1000 this gives -1 where plain division gives 0, and floor_mod gives 999, so -1
  // ms reads 1969-12-31T23:59:59.999Z.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

}  // namespace

std::string format_unix_ms(std::int64_t unix_ms) {
  const std::int64_t millis = floor_mod(unix_ms, 1000);
  const std::int64_t seconds = floor_div(unix_ms, 1000);
  const std::int64_t second_of_day = floor_mod(seconds, 86400);
  const std::int64_t days = floor_div(seconds, 86400);

  // Civil date from a day count (days since 1970-01-01), years counted from March.
  const std::int64_t z = days + 719468;
  // Traced for unix_ms 0: z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10, day =
  // 1 and month = 1. The January bump then turns 1969 into 1970.
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;

  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, second_of_day / 3600,
                     second_of_day % 3600 / 60, second_of_day % 60, millis);
}

std::int64_t unix_ms_now(const Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::string format_now(const Clock& clock) { return format_unix_ms(unix_ms_now(clock)); }

}  // namespace veltrane::base
