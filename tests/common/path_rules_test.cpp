/*
 * Checks the path helpers under both Windows and POSIX rules. These are splitting and joining
 * search-path lists, telling full paths from relative ones, and comparing two paths piece by
 * piece. Each test is a table run against both styles, and the style is always passed explicitly.
 * The only exception is path_style_of, which maps a system key to a style.
 */
#include "common/path_rules.hpp"

#include <gtest/gtest.h>

namespace veltrane::common {
namespace {

using Entries = std::vector<std::string>;

// Windows splits on ';', and an entry wrapped in double quotes keeps its ';' and loses the quotes.
// POSIX splits only on ':', so ';' is ordinary there. Empty entries are kept, and an empty string
// gives one empty entry rather than none.
TEST(PathLists, SplitByTheSystemsRules) {
  const struct {
    const char* text;
    PathStyle style;
    Entries expected;
  } cases[] = {
      {"C:\\Python;D:\\lib", PathStyle::Windows, {"C:\\Python", "D:\\lib"}},
      {"\"C:\\a;b\";D:\\x", PathStyle::Windows, {"C:\\a;b", "D:\\x"}},
      {"a;;b;", PathStyle::Windows, {"a", "", "b", ""}},
      {"/usr/lib:/opt/x", PathStyle::Posix, {"/usr/lib", "/opt/x"}},
      {"/a;b:/c", PathStyle::Posix, {"/a;b", "/c"}},
      {"", PathStyle::Posix, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_path_list(c.text, c.style), c.expected) << c.text;
}

// Joining quotes a Windows entry that contains ';'. It gives nullopt when an entry cannot be
// written at all: a '"' under Windows or a ':' under POSIX. An empty list joins to "".
TEST(PathLists, JoinByTheSystemsRules) {
  const struct {
    Entries entries;
    PathStyle style;
    std::optional<std::string> expected;
  } cases[] = {
      {{"C:\\pkg", "D:\\lib"}, PathStyle::Windows, "C:\\pkg;D:\\lib"},
      {{"C:\\a;b", "x"}, PathStyle::Windows, "\"C:\\a;b\";x"},
      {{"C:\\a\"b"}, PathStyle::Windows, std::nullopt},
      {{"/pkg", "/usr/lib", ""}, PathStyle::Posix, "/pkg:/usr/lib:"},
      {{"/pkg", "/odd:dir"}, PathStyle::Posix, std::nullopt},
      {{}, PathStyle::Posix, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path_list(c.entries, c.style), c.expected);
  // Joining undoes splitting.
  const Entries quoted = {"C:\\a;b", "", "D:\\x"};
  // The quoted entry and the empty entry must both survive a join followed by a split.
  EXPECT_EQ(split_path_list(*join_path_list(quoted, PathStyle::Windows), PathStyle::Windows),
            quoted);
}

TEST(FullPaths, FollowTheSystemsRules) {
  const struct {
    const char* text;
    PathStyle style;
    bool full;
    bool folder_part;
  } cases[] = {
      {"C:\\Work", PathStyle::Windows, true, true},
      {"c:/Work", PathStyle::Windows, true, true},
      {"\\\\server\\share\\x", PathStyle::Windows, true, true},
      {"\\\\?\\C:\\x", PathStyle::Windows, true, true},
      {"\\\\.\\pipe\\x", PathStyle::Windows, true, true},
      {"C:Work", PathStyle::Windows, false, true},
      {"\\Work", PathStyle::Windows, false, true},
      {"Work\\x", PathStyle::Windows, false, true},
      {"python", PathStyle::Windows, false, false},
      {"py.exe", PathStyle::Windows, false, false},
      {"/usr/bin", PathStyle::Posix, true, true},
      {"bin/python3", PathStyle::Posix, false, true},
      {"C:\\Work", PathStyle::Posix, false, false},
      {"python3", PathStyle::Posix, false, false},
      {"", PathStyle::Posix, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_full_path(c.text, c.style), c.full) << c.text;
    EXPECT_EQ(has_folder_part(c.text, c.style), c.folder_part) << c.text;
  }
  // The key "windows" maps to the Windows style, and the host's own key maps to the host's style.
  EXPECT_EQ(path_style_of("windows"), PathStyle::Windows);
  EXPECT_EQ(path_style_of(kHostSystemKey), kHostPathStyle);
}

TEST(SamePath, ComparesComponentsByTheSystemsRules) {
  const struct {
    const char* a;
    const char* b;
    PathStyle style;
    bool same;
  } cases[] = {
      {R"(C:\Work\Ws)", "c:/Work/Ws/", PathStyle::Windows, true},
      {R"(C:\Work\.\Ws)", R"(C:\Work\Ws)", PathStyle::Windows, true},
      {R"(C:\Work\..\Work\Ws)", R"(C:\Work\Ws)", PathStyle::Windows, false},
      {R"(C:\Work\ws)", R"(C:\Work\Ws)", PathStyle::Windows, false},
      {R"(C:\Work)", "C:Work", PathStyle::Windows, false},
      {R"(\\?\C:\Work)", R"(C:\Work)", PathStyle::Windows, false},
      {R"(\\server\share\dir)", "//server/share/dir", PathStyle::Windows, true},
      {R"(\\server\share)", R"(\\server\share\)", PathStyle::Windows, true},
      {R"(\\Server\share\dir)", R"(\\server\share\dir)", PathStyle::Windows, false},
      {R"(C:\\Work\\\Ws\\)", R"(C:\Work\Ws)", PathStyle::Windows, true},
      {R"(.\a)", "a", PathStyle::Windows, false},
      {R"(.\a)", "./a/", PathStyle::Windows, true},
      {R"(a\.\b)", R"(a\b)", PathStyle::Windows, true},
      {R"(\\?\C:\a\.\b)", R"(\\?\C:\a\b)", PathStyle::Windows, false},
      {R"(\\?\C:\a/b)", R"(\\?\C:\a\b)", PathStyle::Windows, false},
      {R"(\\?\c:\a)", R"(\\?\C:\a)", PathStyle::Windows, true},
      {R"(\\?\UNC\srv\sh\x)", R"(\\?\UNC\srv\sh\x)", PathStyle::Windows, true},
      {R"(\\?\UNC\srv\sh\x)", R"(\\srv\sh\x)", PathStyle::Windows, false},
      {R"(\\.\COM1)", "//./COM1", PathStyle::Windows, true},
      {R"(\a\b)", "/a/b", PathStyle::Windows, true},
      {R"(\a)", "a", PathStyle::Windows, false},
      {"", "", PathStyle::Windows, true},
      {"", ".", PathStyle::Windows, false},
      {"/usr//bin/", "/usr/bin", PathStyle::Posix, true},
      {"/usr/./bin", "/usr/bin", PathStyle::Posix, true},
      {"./bin", "bin", PathStyle::Posix, false},
      {"./bin", "./bin/", PathStyle::Posix, true},
      {"/usr/Bin", "/usr/bin", PathStyle::Posix, false},
      {"/a/../b", "/b", PathStyle::Posix, false},
      {R"(a\b)", "a/b", PathStyle::Posix, false},
      {"/x", "x", PathStyle::Posix, false},
  };
  // Each pair is checked in both orders to show that the comparison is symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b, c.style), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_path(c.b, c.a, c.style), c.same) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace veltrane::common
