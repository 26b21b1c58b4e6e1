/*
 * Tests two text helpers: quoted_form, which wraps a name in double quotes and escapes whatever
 * could hide or garble it, and the texts given for a finished process's exit status on Windows and
 * on POSIX.
 */
#include "src/actions/texts.hpp"

#include <gtest/gtest.h>

namespace veltrane::helper {
namespace {

TEST(QuotedForm, EscapesWhatWouldHideTheName) {
  const struct {
    std::string name;
    std::string quoted;
  } cases[] = {
      {"publish_shot", "\"publish_shot\""},
      {"", "\"\""},
      {"say \"hi\"\\now", "\"say \\\"hi\\\"\\\\now\""},
      {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u{200b}width\""},
      {"line\xe2\x80\xa8sep", "\"line\\u{2028}sep\""},
      {"bad\xff", "\"bad\\u{fffd}\""},
      {"real\xef\xbf\xbd", "\"real\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.name), c.quoted) << c.quoted;
}

// Windows codes up to 0x7fffffff print in decimal and higher ones in hex. On POSIX a non-zero
// second argument is reported as a signal.
TEST(ExitStatusText, FollowsTheSystemsForm) {
  EXPECT_EQ(windows_exit_status_text(0), "exit code: 0");
  EXPECT_EQ(windows_exit_status_text(3), "exit code: 3");
  EXPECT_EQ(windows_exit_status_text(0x7fffffff), "exit code: 2147483647");
  EXPECT_EQ(windows_exit_status_text(0xc0000005), "exit code: 0xc0000005");
  EXPECT_EQ(windows_exit_status_text(0x80000000), "exit code: 0x80000000");
  EXPECT_EQ(posix_exit_status_text(1, 0), "exit code: 1");
  EXPECT_EQ(posix_exit_status_text(0, 9), "signal: 9");
}

}  // namespace
}  // namespace veltrane::helper
