#include <gtest/gtest.h>

#include "base/text.hpp"

namespace veltrane::base {
namespace {

// Cut at a byte limit, never inside a UTF-8 sequence, with the count of what was left out.
TEST(CutForLog, KeepsTheStartAndCountsTheRest) {
  const struct {
    const char* text;
    std::size_t limit;
    std::size_t more;
    const char* cut;
  } cases[] = {
      {"short", 10, 0, "short"},
      {"exactly", 7, 0, "exactly"},
      {"one too long", 11, 0, "one too lon... (1 more bytes)"},
      {"", 0, 0, ""},
      {"abc", 0, 0, "... (3 more bytes)"},
      {"fits", 10, 5, "fits... (5 more bytes)"},       // bytes dropped before, by the reader
      {"cut here", 3, 100, "cut... (105 more bytes)"},
      {"a\xC3\xA9z", 2, 0, "a... (3 more bytes)"},        // not inside "é"
      {"a\xF0\x9F\x98\x80z", 4, 0, "a... (5 more bytes)"},  // nor inside an emoji
      {"a\xF0\x9F\x98\x80z", 5, 0, "a\xF0\x9F\x98\x80... (1 more bytes)"},
      {"\x80\x80\x80\x80\x80\x80", 3, 0, "\x80\x80\x80... (3 more bytes)"},  // no UTF-8 to keep whole
  };
  for (const auto& c : cases) EXPECT_EQ(cut_for_log(c.text, c.limit, c.more), c.cut) << c.text << " " << c.limit;
}

}  // namespace
}  // namespace veltrane::base
