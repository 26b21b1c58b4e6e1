/*
 * Checks four double-to-64-bit-integer conversions, including the inputs a plain cast leaves
 * undefined. NaN gives 0. Infinities and out-of-range values clamp to the type's bounds, and
 * negatives clamp to 0 for unsigned. The saturate_ functions truncate toward zero, and the round_
 * functions round halves away from zero.
 */
#include "base/numbers.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace veltrane::base {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// One input, with the expected result of each of the four conversions.
struct Case {
  const char* name;
  double value;
  std::int64_t toward_zero;
  std::int64_t rounded;
  std::uint64_t toward_zero_unsigned;
  std::uint64_t rounded_unsigned;
};

TEST(Numbers, ConversionsAreDefinedForEveryInput) {
  // 2^63 is one past the int64 maximum, so it clamps there while still fitting uint64.
  // 0.49999999999999994 + 0.5 rounds to 1.0 in double arithmetic, so the expected 0 rules out
  // rounding by adding a half and truncating.
  const Case cases[] = {
      {"zero", 0.0, 0, 0, 0, 0},
      {"negative zero", -0.0, 0, 0, 0, 0},
      {"NaN", kNaN, 0, 0, 0, 0},
      {"positive infinity", kInf, kMax64, kMax64, kMaxU64, kMaxU64},
      {"negative infinity", -kInf, kMin64, kMin64, 0, 0},
      {"1e300", 1e300, kMax64, kMax64, kMaxU64, kMaxU64},
      {"-1e300", -1e300, kMin64, kMin64, 0, 0},
      {"half", 0.5, 0, 1, 0, 1},
      {"minus half", -0.5, 0, -1, 0, 0},
      {"two and a half", 2.5, 2, 3, 2, 3},
      {"minus two and a half", -2.5, -2, -3, 0, 0},
      {"1500.5", 1500.5, 1500, 1501, 1500, 1501},
      {"just under a half", 0.49999999999999994, 0, 0, 0, 0},
      {"2^63 exactly", 9223372036854775808.0, kMax64, kMax64, 9223372036854775808ull,
       9223372036854775808ull},
      {"-2^63 exactly", -9223372036854775808.0, kMin64, kMin64, 0, 0},
      {"largest double below 2^63", 9223372036854774784.0, 9223372036854774784ll,
       9223372036854774784ll, 9223372036854774784ull, 9223372036854774784ull},
      {"2^64 exactly", 18446744073709551616.0, kMax64, kMax64, kMaxU64, kMaxU64},
      {"largest double below 2^64", 18446744073709549568.0, kMax64, kMax64,
       18446744073709549568ull, 18446744073709549568ull},
  };
  for (const Case& c : cases) {
    // Names the failing case, since one loop checks them all.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(saturate_to_int64(c.value), c.toward_zero);
    EXPECT_EQ(round_to_int64(c.value), c.rounded);
    EXPECT_EQ(saturate_to_uint64(c.value), c.toward_zero_unsigned);
    EXPECT_EQ(round_to_uint64(c.value), c.rounded_unsigned);
  }
}

}  // namespace
}  // namespace veltrane::base
