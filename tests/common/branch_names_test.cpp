/*
 * Table test of has_invalid_branch_char. Only ASCII letters, digits, '/', '-', '_' and '.' pass;
 * any other byte, including NUL and bytes of non-ASCII text, is flagged, and the empty string is
 * not.
 */
#include "common/branch_names.hpp"

#include <gtest/gtest.h>

namespace veltrane::common {
namespace {

TEST(HasInvalidBranchChar, AllowsOnlyAsciiLettersDigitsAndFourMarks) {
  struct Case {
    std::string_view text;
    bool invalid;
  };
  const Case cases[] = {
      {"", false},
      {"feature/ABC-12_x.y", false},
      {"0123456789", false},
      {"a b", true},
      {"a~b", true},
      {"a:b", true},
      {"a\\b", true},
      {"a@b", true},
      {"caf\xC3\xA9", true},
      {std::string_view("a\0b", 3), true},
      {"a+b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(has_invalid_branch_char(c.text), c.invalid) << c.text;
}

}  // namespace
}  // namespace veltrane::common
