/*
 * Checks same_path against a table of Windows-style path pairs, each compared in both orders. The
 * cases show that backslashes and forward slashes match, repeated and trailing separators are
 * ignored, and "." components drop out. They also show that ".." is not resolved, that letter case
 * matters except in the drive letter, and that verbatim "\\?\" paths are compared as written apart
 * from their drive letter.
 */
#include "src/paths.hpp"

#include <gtest/gtest.h>

using veltrane::helper::same_path;

namespace {

TEST(SamePath, WindowsRules) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"(C:\Work\Ws)", "c:/Work/Ws/", true},
      {R"(C:\Work\.\Ws)", R"(C:\Work\Ws)", true},
      {R"(C:\Work\..\Work\Ws)", R"(C:\Work\Ws)", false},
      {R"(C:\Work\ws)", R"(C:\Work\Ws)", false},
      {R"(C:\Work)", "C:Work", false},
      {R"(\\?\C:\Work)", R"(C:\Work)", false},
      {R"(\\server\share\dir)", "//server/share/dir", true},
      {R"(\\server\share)", R"(\\server\share\)", true},
      {R"(\\Server\share\dir)", R"(\\server\share\dir)", false},
      {R"(C:\\Work\\\Ws\\)", R"(C:\Work\Ws)", true},
      {R"(.\a)", "a", false},
      {R"(.\a)", "./a/", true},
      {R"(a\.\b)", R"(a\b)", true},
      {R"(\\?\C:\a\.\b)", R"(\\?\C:\a\b)", false},
      {R"(\\?\C:\a/b)", R"(\\?\C:\a\b)", false},
      {R"(\\?\c:\a)", R"(\\?\C:\a)", true},
      {R"(\\?\UNC\srv\sh\x)", R"(\\?\UNC\srv\sh\x)", true},
      {R"(\\?\UNC\srv\sh\x)", R"(\\srv\sh\x)", false},
      {R"(\\.\COM1)", "//./COM1", true},
      {R"(\a\b)", "/a/b", true},
      {R"(\a)", "a", false},
      {"", "", true},
      {"", ".", false},
  };
  // Each pair is checked both ways, so any case that holds in only one order fails.
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

}  // namespace
