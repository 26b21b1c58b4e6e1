/*
 * Tests extract_archive and the two path checks it relies on: archive_entry_components splits an
 * entry name into parts, with backslashes as separators, and rejects names that are rooted or
 * climb above the top, while link_target_stays_inside judges a link target from where the link
 * sits. Each extraction case builds an archive with the test support writers inside a TempFolder,
 * extracts it, and checks the resulting tree, the file contents, the permission bits or the exact
 * error text. Across the cases, escaping entries are skipped, links are never written through,
 * limits stop extraction and keep what was already written, and unreadable input leaves no
 * destination.
 */
#include "base/archive.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"
#include "tests/support/archive_builder.hpp"

namespace veltrane::base {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every path below `root`, relative, sorted.
std::set<std::string> tree(const fs::path& root) {
  // A set both removes duplicates and sorts, so the expected sets below can be compared without
  // depending on the order of the directory walk.
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out.insert(entry.path().lexically_relative(root).generic_string());
  return out;
}

// Each case maps a raw name to its expected parts, or to nullopt when the name is rejected. Empty
// and "." parts drop out, and ".." pops one part: for "a/../../x.txt", the first ".." pops "a" and
// the second has nothing left to pop, so the name is rejected. Rooted names, UNC paths, drive
// letters even without a slash, and an embedded NUL are rejected too.
TEST(ArchiveNames, ComponentsByTheWindowsRules) {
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
  // The name is streamed after the check so that a failing case shows which input it was.
  for (const auto& [name, expected] : cases) EXPECT_EQ(archive_entry_components(name), expected) << name;
}

TEST(ZipExtract, SkipsEscapingNamesAndUnpacksTheRest) {
  test::TempFolder scratch;
  const fs::path archive = scratch / "in.zip";
  // Four names that escape the destination are mixed with plain files, folder entries ending in a
  // separator, and names that use backslashes.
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
  // The destination sits one level below "root", so an entry that climbed out by one level would
  // show up in the tree of "root".
  const fs::path out = scratch / "root" / "dest";
  ASSERT_TRUE(extract_archive(archive, out));
  // "f\\i\\" comes out as a folder even though it carries empty data, because its trailing
  // separator marks it as one.
  EXPECT_EQ(tree(out), (std::set<std::string>{"ok.txt", "a", "a/b", "a/b/c.txt", "d", "d/e", "f", "f/g",
                                              "f/g/h.txt", "f/i"}));
  EXPECT_EQ(tree(scratch / "root"), (std::set<std::string>{"dest", "dest/ok.txt", "dest/a", "dest/a/b",
                                                           "dest/a/b/c.txt", "dest/d", "dest/d/e", "dest/f",
                                                           "dest/f/g", "dest/f/g/h.txt", "dest/f/i"}))
      << "nothing lands beside the destination";
  // The escaping names also must not reach the scratch folder itself.
  EXPECT_FALSE(fs::exists(scratch / "x.txt"));
  EXPECT_EQ(test::read_text(out / "a/b/c.txt"), "deep");
  EXPECT_EQ(test::read_text(out / "f/g/h.txt"), "back");
  EXPECT_TRUE(fs::is_directory(out / "d/e"));
}

TEST(ZipExtract, OverwritesEntriesAndKeepsOtherFiles) {
  test::TempFolder scratch;
  // The old text is longer than the new one: if the file were not truncated, writing "new" over it
  // would leave "new and longer", so an exact match of "new" shows a full overwrite.
  test::write_text(scratch / "dest/same.txt", "old and longer");
  test::write_text(scratch / "dest/other.txt", "stays");
  test::write_zip(scratch / "in.zip", {{.name = "same.txt", .data = "new"}});
  ASSERT_TRUE(extract_archive(scratch / "in.zip", scratch / "dest"));
  EXPECT_EQ(test::read_text(scratch / "dest/same.txt"), "new");
  EXPECT_EQ(test::read_text(scratch / "dest/other.txt"), "stays");
}

// Both failures must happen before the destination folder is created.
TEST(ZipExtract, NotAZipAndMissingArchiveLeaveNoDestination) {
  test::TempFolder scratch;
  test::write_text(scratch / "junk.zip", "this is not an archive at all");
  const auto junk = extract_archive(scratch / "junk.zip", scratch / "dest");
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error(), StartsWith("not a zip or tar.xz archive: "));
  EXPECT_FALSE(fs::exists(scratch / "dest"));

  const auto missing = extract_archive(scratch / "none.zip", scratch / "dest");
  ASSERT_FALSE(missing);
  // A missing archive reports the plain system text for ENOENT, with no prefix.
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(scratch / "dest"));
}

TEST(ZipExtract, LinkEntriesLeavingTheDestinationAreSkippedAndLinksInItNeverWrittenThrough) {
  test::TempFolder scratch;
  test::write_text(scratch / "outside/secret.txt", "untouched");
  // A link entry, then a file through it: the link is skipped, so the file lands in a real folder.
  test::write_zip(scratch / "links.zip", {{.name = "ln", .data = "../outside", .unix_mode = S_IFLNK | 0777},
                                          {.name = "ln/secret.txt", .data = "evil"},
                                          {.name = "keep.txt", .data = "ok"}});
  ASSERT_TRUE(extract_archive(scratch / "links.zip", scratch / "dest"));
  // The link entry is not made, so "ln" becomes a real folder, created for the later
  // "ln/secret.txt" entry.
  EXPECT_FALSE(fs::is_symlink(scratch / "dest/ln"));
  EXPECT_EQ(test::read_text(scratch / "dest/ln/secret.txt"), "evil");
  EXPECT_EQ(test::read_text(scratch / "outside/secret.txt"), "untouched");

  // Links already in the destination: as a folder on the way and as the file itself.
  fs::create_directories(scratch / "dest2");
  // Links planted before extraction, one to a folder outside the destination and one to a file
  // outside it.
  fs::create_directory_symlink(scratch / "outside", scratch / "dest2/dir");
  fs::create_symlink(scratch / "outside/secret.txt", scratch / "dest2/file");
  test::write_zip(scratch / "through-dir.zip", {{.name = "dir/secret.txt", .data = "evil"}});
  test::write_zip(scratch / "through-file.zip", {{.name = "file", .data = "evil"}});
  test::write_zip(scratch / "through-folder-entry.zip", {{.name = "dir/sub/"}});
  for (const char* name : {"through-dir.zip", "through-file.zip", "through-folder-entry.zip"}) {
    const auto result = extract_archive(scratch / name, scratch / "dest2");
    ASSERT_FALSE(result) << name;
    // This is the system text for ELOOP. Each archive must fail rather than skip when a folder on
    // the path or the target file is already a link.
    EXPECT_EQ(result.error(), "Too many levels of symbolic links") << name;
  }
  EXPECT_EQ(test::read_text(scratch / "outside/secret.txt"), "untouched");
  // The tree check also covers the folder entry "dir/sub/": nothing new was created under
  // "outside".
  EXPECT_EQ(tree(scratch / "outside"), (std::set<std::string>{"secret.txt"}));
}

TEST(ZipExtract, ExecuteBitFollowsTheUnixMode) {
  test::TempFolder scratch;
  // 0610 gives the owner only rw-, and the execute bit is in the group's digit. The expectations
  // below show that any execute bit in the mode sets only the owner's execute bit. "plain" has
  // none, and "dos" carries no unix mode at all.
  test::write_zip(scratch / "in.zip", {{.name = "run", .data = "#!/bin/sh\n", .unix_mode = S_IFREG | 0755},
                                       {.name = "group-only", .data = "x", .unix_mode = S_IFREG | 0610},
                                       {.name = "plain", .data = "x", .unix_mode = S_IFREG | 0644},
                                       {.name = "dos", .data = "x"}});
  ASSERT_TRUE(extract_archive(scratch / "in.zip", scratch / "dest"));
  auto mode = [&](const char* name) { return fs::status(scratch / "dest" / name).permissions(); };
  EXPECT_NE(mode("run") & fs::perms::owner_exec, fs::perms::none);
  EXPECT_NE(mode("group-only") & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(mode("group-only") & fs::perms::group_exec, fs::perms::none) << "only the owner's bit is set";
  EXPECT_EQ(mode("plain") & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(mode("dos") & fs::perms::owner_exec, fs::perms::none);
}

TEST(ZipExtract, ACrcMismatchFailsWithTheReadersTextAndKeepsWhatWasWritten) {
  test::TempFolder scratch;
  // store=true keeps the 4096-byte run of 'p' uncompressed inside the file, so it can be found and
  // one byte in it changed without breaking the archive's structure.
  const std::string payload(4096, 'p');
  test::write_zip(scratch / "in.zip", {{.name = "first.txt", .data = "one"}, {.name = "second.bin", .data = payload}},
                  /*store=*/true);
  std::string bytes = test::read_text(scratch / "in.zip");
  const auto at = bytes.find(payload);
  ASSERT_NE(at, std::string::npos);
  // Offset 100 lies well inside the stored data, so only the CRC check can notice the change.
  bytes[at + 100] = 'q';
  test::write_text(scratch / "in.zip", bytes);
  const auto result = extract_archive(scratch / "in.zip", scratch / "dest");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("CRC"));
  // The first entry was written completely before the damaged one was reached, and it stays.
  EXPECT_EQ(test::read_text(scratch / "dest/first.txt"), "one");
}

// A target may use ".." only as leading parts, and no more times than the link has folders above
// it. {"a","b","c"} sits two folders down, so "../../x" reaches the top and "../../../x" leaves
// it. {"top"} sits at the top, so "../x" leaves while "." stays. An empty target and an empty link
// are both outside.
TEST(ArchiveLinks, ATargetStaysInsideWhenItClimbsOnlyAtItsStartAndNoHigherThanTheTop) {
  using Parts = std::vector<std::string>;
  const struct {
    Parts link;
    std::string target;
    bool inside;
  } cases[] = {
      {{"bin", "npm"}, "../lib/node_modules/npm/bin/npm-cli.js", true},
      {{"bin", "node18"}, "node", true},
      {{"a", "b", "c"}, "../../x", true},
      {{"a", "b", "c"}, "../../../x", false},
      {{"top"}, "../x", false},
      {{"top"}, ".", true},
      {{"bin", "x"}, "sub/../../y", false},  // a climb after a name could leave through a link
      {{"bin", "x"}, "./y/./z", true},
      {{"bin", "x"}, "/usr/bin/node", false},
      {{"bin", "x"}, "\\server\\share", false},
      {{"bin", "x"}, "C:/Windows", false},
      {{"bin", "x"}, "", false},
      {{"bin", "x"}, std::string("a\0b", 3), false},
      {{}, "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(link_target_stays_inside(c.link, c.target), c.inside) << c.target;
}

TEST(TarXzExtract, UnpacksFoldersFilesModesAndLinksThatStayInside) {
  test::TempFolder scratch;
  test::write_text(scratch / "outside/secret.txt", "untouched");
  // From node-v1/bin, "../lib/npm-cli.js" stays inside. "../../../outside" climbs three levels
  // where only two exist, "/etc/passwd" is rooted, and "../escape.txt" is an escaping name.
  test::write_tar_xz(scratch / "node.tar.xz",
                     {{.name = "node-v1/"},
                      {.name = "node-v1/bin/node", .data = "#!/bin/sh\necho node\n", .unix_mode = S_IFREG | 0755},
                      {.name = "node-v1/lib/npm-cli.js", .data = "#!/bin/sh\necho npm\n", .unix_mode = S_IFREG | 0755},
                      {.name = "node-v1/bin/npm", .data = "../lib/npm-cli.js", .unix_mode = S_IFLNK | 0777},
                      {.name = "node-v1/bin/out", .data = "../../../outside", .unix_mode = S_IFLNK | 0777},
                      {.name = "node-v1/bin/abs", .data = "/etc/passwd", .unix_mode = S_IFLNK | 0777},
                      {.name = "node-v1/bin/out/secret.txt", .data = "evil"},
                      {.name = "node-v1/README.md", .data = "read me"},
                      {.name = "../escape.txt", .data = "up"}});
  const fs::path out = scratch / "root" / "dest";
  ASSERT_TRUE(extract_archive(scratch / "node.tar.xz", out));
  // "bin/out" appears as a real folder holding secret.txt because its link was skipped. The "abs"
  // link and escape.txt do not appear at all.
  EXPECT_EQ(tree(scratch / "root"),
            (std::set<std::string>{"dest", "dest/node-v1", "dest/node-v1/bin", "dest/node-v1/bin/node",
                                   "dest/node-v1/bin/npm", "dest/node-v1/bin/out", "dest/node-v1/bin/out/secret.txt",
                                   "dest/node-v1/lib", "dest/node-v1/lib/npm-cli.js", "dest/node-v1/README.md"}));
  EXPECT_TRUE(fs::is_symlink(out / "node-v1/bin/npm"));
  EXPECT_EQ(fs::read_symlink(out / "node-v1/bin/npm"), "../lib/npm-cli.js");
  // Reading through the link gives the script's text, so the relative target resolves to the
  // extracted file.
  EXPECT_EQ(test::read_text(out / "node-v1/bin/npm"), "#!/bin/sh\necho npm\n");
  EXPECT_FALSE(fs::is_symlink(out / "node-v1/bin/out")) << "a link leaving the destination is not made";
  EXPECT_EQ(test::read_text(scratch / "outside/secret.txt"), "untouched");
  EXPECT_NE(fs::status(out / "node-v1/bin/node").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(out / "node-v1/README.md").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(test::read_text(out / "node-v1/README.md"), "read me");
}

TEST(TarXzExtract, ALinkMadeFromTheArchiveIsNeverWrittenThrough) {
  test::TempFolder scratch;
  // The link stays inside, but a later entry through it would land where the link points: refused.
  test::write_tar_xz(scratch / "in.tar.xz", {{.name = "real/"},
                                             {.name = "alias", .data = "real", .unix_mode = S_IFLNK | 0777},
                                             {.name = "alias/file.txt", .data = "through"}});
  // The link is made because its target stays inside, but the later entry under it must fail
  // rather than write into "real".
  const auto result = extract_archive(scratch / "in.tar.xz", scratch / "dest");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(scratch / "dest/real/file.txt"));
}

TEST(TarXzExtract, SizesAndEntryCountsAreBounded) {
  test::TempFolder scratch;
  test::write_tar_xz(scratch / "big.tar.xz", {{.name = "a", .data = std::string(600, 'a')},
                                              {.name = "b", .data = std::string(600, 'b')}});
  // Two 600-byte entries total 1200 bytes. A limit of 1000 is exceeded by the second entry, while
  // a limit of exactly 1200 passes, so a total equal to the limit is allowed.
  const auto bytes = extract_archive(scratch / "big.tar.xz", scratch / "d1", ArchiveLimits{.total_bytes = 1000});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "the archive unpacks to more than 1000 bytes");
  EXPECT_TRUE(extract_archive(scratch / "big.tar.xz", scratch / "d2", ArchiveLimits{.total_bytes = 1200}));

  // With one entry allowed, "a" is written and "b" is refused.
  const auto entries = extract_archive(scratch / "big.tar.xz", scratch / "d3", ArchiveLimits{.entries = 1});
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error(), "the archive holds more than 1 entries");
  EXPECT_EQ(test::read_text(scratch / "d3/a"), std::string(600, 'a')) << "what was written before stays";
}

TEST(TarXzExtract, ADamagedArchiveFailsWithTheReadersText) {
  test::TempFolder scratch;
  std::string bytes = test::tar_xz_bytes({{.name = "a.txt", .data = std::string(20000, 'x')}});
  // Cutting the compressed stream in half leaves data that cannot be decoded. The reader's wording
  // is not fixed, so only a non-empty error is required.
  bytes.resize(bytes.size() / 2);
  test::write_text(scratch / "cut.tar.xz", bytes);
  const auto result = extract_archive(scratch / "cut.tar.xz", scratch / "dest");
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  // Content that is neither xz nor zip gets the same prefix as in the zip case, and leaves no
  // destination.
  test::write_text(scratch / "plain.tar", "not xz, not zip");
  EXPECT_THAT(extract_archive(scratch / "plain.tar", scratch / "other").error(),
              StartsWith("not a zip or tar.xz archive: "));
  EXPECT_FALSE(fs::exists(scratch / "other"));
}

}  // namespace
}  // namespace veltrane::base
