/*
 * Tests parse_record_time, which reads date-time text into Unix milliseconds or gives nullopt. It
 * is checked against a table of accepted and rejected texts, and by reading back the program's own
 * format_unix_ms output.
 */
#include "agent-host/src/chat/history.hpp"

#include <gtest/gtest.h>

#include "base/time_format.hpp"

using namespace veltrane::host;

namespace {

// One table row: name becomes the instantiated test's suffix, and an expected of nullopt means the
// text must be rejected.
struct TimeCase {
  const char* name;
  std::string text;
  std::optional<std::int64_t> expected;
};

class ParseRecordTime : public testing::TestWithParam<TimeCase> {};

TEST_P(ParseRecordTime, ReadsUnixMilliseconds) { EXPECT_EQ(parse_record_time(GetParam().text), GetParam().expected); }

// Base for rows that differ only in their fraction or trailing text. The fraction is cut to three
// digits, not rounded, so ".5" adds 500, ".12" adds 120 and ".999999" adds 999.
constexpr std::int64_t k20240506 = 1714979289000;  // 2024-05-06 07:08:09

// Fields sit at fixed positions, '/' and '.' are accepted in place of '-' and ':', and an
// out-of-range month rolls into the next year instead of failing.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRecordTime,
    testing::Values(
        TimeCase{"backend_form", "2024-05-06 07:08:09.123Z", 1714979289123},
        TimeCase{"t_form", "2024-05-06T07:08:09.123Z", 1714979289123},
        TimeCase{"epoch", "1970-01-01 00:00:00", 0},
        TimeCase{"before_epoch", "1969-12-31 23:59:59", -1000},
        TimeCase{"no_fraction", "2024-05-06 07:08:09", k20240506},
        TimeCase{"full_stop_without_digit", "2024-05-06 07:08:09.", k20240506},
        TimeCase{"one_digit_fraction", "2024-05-06 07:08:09.5", k20240506 + 500},
        TimeCase{"two_digit_fraction", "2024-05-06 07:08:09.12Z", k20240506 + 120},
        TimeCase{"long_fraction_is_cut", "2024-05-06 07:08:09.999999", k20240506 + 999},
        TimeCase{"offset_ignored", "2024-05-06 07:08:09+02:00", k20240506},
        TimeCase{"blanks_around", "  2024-05-06 07:08:09  ", k20240506},
        TimeCase{"other_separators", "2024/05/06 07.08.09", k20240506},
        TimeCase{"month_13", "2024-13-01 00:00:00", 1735689600000},  // 2025-01-01
        TimeCase{"signed_fields", "+024-+5-06 07:08:09", -61398924711000},
        TimeCase{"too_short", "2024-05-06", std::nullopt},
        TimeCase{"fields_off_position", "2024-5-06 07:08:09.000Z", std::nullopt},
        TimeCase{"letters", "abcd-05-06 07:08:09", std::nullopt},
        TimeCase{"sign_alone", "2024-05-06 07:08:+ ", std::nullopt},
        TimeCase{"non_ascii_separator", "2024\xc3\xa9" "05-06 07:08:09", std::nullopt},
        TimeCase{"empty", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The program's own time text reads back as the same time, across leap days, centuries and the
// years before 1970 (as far as a four-place year reaches).
TEST(ParseRecordTime, ReadsWhatTheProgramWrites) {
  const std::int64_t first = -93'000'000'000'000;  // year -978
  const std::int64_t last = 253'402'300'799'999;   // 9999-12-31T23:59:59.999Z
  const std::int64_t step = 9'876'543'210'987;     // odd, so every field varies
  int checked = 0;
  // Steps by step / 97 = 101,819,002,175 ms, so about 3,400 instants between first and last are
  // checked.
  for (std::int64_t ms = first; ms <= last; ms += step / 97) {
    const std::string text = veltrane::base::format_unix_ms(ms);
    // ASSERT stops at the first mismatch and prints the text that did not read back.
    ASSERT_EQ(parse_record_time(text), ms) << text;
    ++checked;
  }
  EXPECT_GT(checked, 2000);
}

}  // namespace
