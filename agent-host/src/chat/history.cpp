#include "agent-host/src/chat/history.hpp"

#include "base/text.hpp"

namespace veltrane::host {
namespace {

// A signed decimal of exactly field.size() characters: an optional sign, then only digits (at
// least one).
std::optional<std::int64_t> read_field(std::string_view field) {
  std::size_t at = 0;
  bool negative = false;
  if (field[0] == '+' || field[0] == '-') {
    negative = field[0] == '-';
    at = 1;
  }
  if (at == field.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; at < field.size(); ++at) {
    if (field[at] < '0' || field[at] > '9') return std::nullopt;
    value = value * 10 + (field[at] - '0');
  }
  return negative ? -value : value;
}

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

std::optional<std::int64_t> parse_record_time(std::string_view text) {
  text = base::trim_white_space(text);
  if (text.size() < 19) return std::nullopt;
  for (std::size_t separator : {4, 7, 10, 13, 16}) {
    if (static_cast<unsigned char>(text[separator]) >= 0x80) return std::nullopt;
  }
  auto year = read_field(text.substr(0, 4));
  auto month = read_field(text.substr(5, 2));
  auto day = read_field(text.substr(8, 2));
  auto hour = read_field(text.substr(11, 2));
  auto minute = read_field(text.substr(14, 2));
  auto second = read_field(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

  std::int64_t millis = 0;
  if (text.size() > 19 && text[19] == '.') {
    std::size_t digits = 0;
    for (std::size_t at = 20; at < text.size() && digits < 3 && text[at] >= '0' && text[at] <= '9'; ++at) {
      millis = millis * 10 + (text[at] - '0');
      ++digits;
    }
    for (; digits < 3; ++digits) millis *= 10;
  }

  // Day number of the proleptic Gregorian calendar, years counted from March.
  const std::int64_t y = *year - (*month < 3 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t year_of_era = y - 400 * era;
  const std::int64_t shifted_month = *month < 3 ? *month + 9 : *month - 3;
  const std::int64_t day_of_year = (153 * shifted_month + 2) / 5 + *day - 1;
  const std::int64_t day_of_era = 365 * year_of_era + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const std::int64_t days = 146097 * era + day_of_era - 719468;
  return ((days * 86400 + *hour * 3600 + *minute * 60 + *second) * 1000) + millis;
}

}  // namespace veltrane::host
