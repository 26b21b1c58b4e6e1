#include "base/zip.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"
#include "tests/support/zip_builder.hpp"

namespace veltrane::base {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every path below `root`, relative, sorted.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out.insert(entry.path().lexically_relative(root).generic_string());
  return out;
}

TEST(ZipNames, ComponentsByTheWindowsRules) {
  using Parts = std::vector<std::string>;
  const std::vector<std::pair<std::string, std::optional<Parts>>> cases = {
      {"a/b/c.txt", Parts{"a", "b", "c.txt"}},
      {"a\\b\\c.txt", Parts{"a", "b", "c.txt"}},
      {"./a/./b/", Parts{"a", "b"}},
      {"a/../b", Parts{"b"}},
      {"a//b", Parts{"a", "b"}},
      {".", Parts{}},
      {"../x.txt", std::nullopt},
      {"a/../../x.txt", std::nullopt},
      {"a\\..\\..\\x.txt", std::nullopt},
      {"/x.txt", std::nullopt},
      {"\\x.txt", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"C:\\x.txt", std::nullopt},
      {"c:x.txt", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(zip_entry_components(name), expected) << name;
}

TEST(ZipExtract, SkipsEscapingNamesAndUnpacksTheRest) {
  test::TempFolder scratch;
  const fs::path archive = scratch / "in.zip";
  test::write_zip(archive, {
                               {.name = "../x.txt", .data = "up"},
                               {.name = "a/../../x.txt", .data = "up"},
                               {.name = "/x.txt", .data = "root"},
                               {.name = "C:\\x.txt", .data = "drive"},
                               {.name = "ok.txt", .data = "fine"},
                               {.name = "a/b/c.txt", .data = "deep"},
                               {.name = "d/e/"},
                               {.name = "f\\g\\h.txt", .data = "back"},
                               {.name = "f\\i\\", .data = ""},
                           });
  const fs::path out = scratch / "root" / "dest";
  ASSERT_TRUE(extract_zip(archive, out));
  EXPECT_EQ(tree(out), (std::set<std::string>{"ok.txt", "a", "a/b", "a/b/c.txt", "d", "d/e", "f", "f/g",
                                              "f/g/h.txt", "f/i"}));
  EXPECT_EQ(tree(scratch / "root"), (std::set<std::string>{"dest", "dest/ok.txt", "dest/a", "dest/a/b",
                                                           "dest/a/b/c.txt", "dest/d", "dest/d/e", "dest/f",
                                                           "dest/f/g", "dest/f/g/h.txt", "dest/f/i"}))
      << "nothing lands beside the destination";
  EXPECT_FALSE(fs::exists(scratch / "x.txt"));
  EXPECT_EQ(test::read_text(out / "a/b/c.txt"), "deep");
  EXPECT_EQ(test::read_text(out / "f/g/h.txt"), "back");
  EXPECT_TRUE(fs::is_directory(out / "d/e"));
}

TEST(ZipExtract, OverwritesEntriesAndKeepsOtherFiles) {
  test::TempFolder scratch;
  test::write_text(scratch / "dest/same.txt", "old and longer");
  test::write_text(scratch / "dest/other.txt", "stays");
  test::write_zip(scratch / "in.zip", {{.name = "same.txt", .data = "new"}});
  ASSERT_TRUE(extract_zip(scratch / "in.zip", scratch / "dest"));
  EXPECT_EQ(test::read_text(scratch / "dest/same.txt"), "new");
  EXPECT_EQ(test::read_text(scratch / "dest/other.txt"), "stays");
}

TEST(ZipExtract, NotAZipAndMissingArchiveLeaveNoDestination) {
  test::TempFolder scratch;
  test::write_text(scratch / "junk.zip", "this is not an archive at all");
  const auto junk = extract_zip(scratch / "junk.zip", scratch / "dest");
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error(), StartsWith("not a zip archive: "));
  EXPECT_FALSE(fs::exists(scratch / "dest"));

  const auto missing = extract_zip(scratch / "none.zip", scratch / "dest");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(scratch / "dest"));
}

TEST(ZipExtract, LinkEntriesAreSkippedAndLinksInTheDestinationNeverWrittenThrough) {
  test::TempFolder scratch;
  test::write_text(scratch / "outside/secret.txt", "untouched");
  // A link entry, then a file through it: the link is skipped, so the file lands in a real folder.
  test::write_zip(scratch / "links.zip", {{.name = "ln", .data = "../outside", .unix_mode = S_IFLNK | 0777},
                                          {.name = "ln/secret.txt", .data = "evil"},
                                          {.name = "keep.txt", .data = "ok"}});
  ASSERT_TRUE(extract_zip(scratch / "links.zip", scratch / "dest"));
  EXPECT_FALSE(fs::is_symlink(scratch / "dest/ln"));
  EXPECT_EQ(test::read_text(scratch / "dest/ln/secret.txt"), "evil");
  EXPECT_EQ(test::read_text(scratch / "outside/secret.txt"), "untouched");

  // Links already in the destination: as a folder on the way and as the file itself.
  fs::create_directories(scratch / "dest2");
  fs::create_directory_symlink(scratch / "outside", scratch / "dest2/dir");
  fs::create_symlink(scratch / "outside/secret.txt", scratch / "dest2/file");
  test::write_zip(scratch / "through-dir.zip", {{.name = "dir/secret.txt", .data = "evil"}});
  test::write_zip(scratch / "through-file.zip", {{.name = "file", .data = "evil"}});
  test::write_zip(scratch / "through-folder-entry.zip", {{.name = "dir/sub/"}});
  for (const char* name : {"through-dir.zip", "through-file.zip", "through-folder-entry.zip"}) {
    const auto result = extract_zip(scratch / name, scratch / "dest2");
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), "Too many levels of symbolic links") << name;
  }
  EXPECT_EQ(test::read_text(scratch / "outside/secret.txt"), "untouched");
  EXPECT_EQ(tree(scratch / "outside"), (std::set<std::string>{"secret.txt"}));
}

TEST(ZipExtract, ExecuteBitFollowsTheUnixMode) {
  test::TempFolder scratch;
  test::write_zip(scratch / "in.zip", {{.name = "run", .data = "#!/bin/sh\n", .unix_mode = S_IFREG | 0755},
                                       {.name = "group-only", .data = "x", .unix_mode = S_IFREG | 0610},
                                       {.name = "plain", .data = "x", .unix_mode = S_IFREG | 0644},
                                       {.name = "dos", .data = "x"}});
  ASSERT_TRUE(extract_zip(scratch / "in.zip", scratch / "dest"));
  auto mode = [&](const char* name) { return fs::status(scratch / "dest" / name).permissions(); };
  EXPECT_NE(mode("run") & fs::perms::owner_exec, fs::perms::none);
  EXPECT_NE(mode("group-only") & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(mode("group-only") & fs::perms::group_exec, fs::perms::none) << "only the owner's bit is set";
  EXPECT_EQ(mode("plain") & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(mode("dos") & fs::perms::owner_exec, fs::perms::none);
}

TEST(ZipExtract, ACrcMismatchFailsWithTheReadersTextAndKeepsWhatWasWritten) {
  test::TempFolder scratch;
  const std::string payload(4096, 'p');
  test::write_zip(scratch / "in.zip", {{.name = "first.txt", .data = "one"}, {.name = "second.bin", .data = payload}},
                  /*store=*/true);
  std::string bytes = test::read_text(scratch / "in.zip");
  const auto at = bytes.find(payload);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 100] = 'q';
  test::write_text(scratch / "in.zip", bytes);
  const auto result = extract_zip(scratch / "in.zip", scratch / "dest");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("CRC"));
  EXPECT_EQ(test::read_text(scratch / "dest/first.txt"), "one");
}

}  // namespace
}  // namespace veltrane::base
