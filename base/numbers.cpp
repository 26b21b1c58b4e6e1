/*
 * Truncates a double toward zero and clamps it to the 64-bit target's range, with NaN giving 0;
 * the rounding forms round first, then clamp the same way.
 */
#include "base/numbers.hpp"

#include <cmath>
#include <limits>

namespace veltrane::base {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;   // 2^63, exact as a double
constexpr double kTwo64 = 18446744073709551616.0;  // 2^64

}  // namespace

std::int64_t saturate_to_int64(double value) {
  if (std::isnan(value)) return 0;
  const double whole = std::trunc(value);
  // 2^63 is one above the largest int64, so equality must saturate too; -2^63 is the minimum
  // itself and converts exactly.
  if (whole >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (whole < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(whole);
}

std::uint64_t saturate_to_uint64(double value) {
  if (std::isnan(value)) return 0;
  const double whole = std::trunc(value);
  if (whole >= kTwo64) return std::numeric_limits<std::uint64_t>::max();
  // Negative values, including -infinity, give 0.
  if (whole <= 0) return 0;
  return static_cast<std::uint64_t>(whole);
}

std::int64_t round_to_int64(double value) { return saturate_to_int64(std::round(value)); }

std::uint64_t round_to_uint64(double value) { return saturate_to_uint64(std::round(value)); }

}  // namespace veltrane::base
