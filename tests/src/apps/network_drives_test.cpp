// Network drives: remote names split into server and share, connection lines read into records,
// and the finished list (sorted, without repeats, at most 50).
#include "src/apps/network_drives.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace veltrane::helper {
namespace {

using Share = std::optional<std::pair<std::string, std::string>>;

TEST(NetworkDrives, ParseUncRemote) {
  // The rejected rows are a drive-letter path, a server with no share or only separators after it,
  // blank text, "user@host:" with no path, a host made only of dots, and a bare word.
  const std::pair<const char*, Share> cases[] = {
      {"\\\\FileServer\\Projects", Share{{"fileserver", "projects"}}},
      {"//FS01/Projects/2024/", Share{{"fs01", "projects/2024"}}},
      {"  \\\\ada@FS01.corp.\\Share  ", Share{{"fs01.corp", "share"}}},
      {"//a@b@Host/x", Share{{"host", "x"}}},
      {"smb://NAS/Media", Share{{"nas", "media"}}},
      {"host:/export/data", Share{{"host", "export/data"}}},
      {"user@host:/home/ada", Share{{"host", "home/ada"}}},
      {"C:/data", std::nullopt},
      {"\\\\server", std::nullopt},
      {"\\\\server\\", std::nullopt},
      {"//server//", std::nullopt},
      {"   ", std::nullopt},
      {"user@host:", std::nullopt},
      {"//.../share", std::nullopt},
      {"plain", std::nullopt},
  };
  // The remote is streamed after a failed comparison so that the failing row can be found in the
  // output.
  for (const auto& [remote, share] : cases) EXPECT_EQ(parse_unc_remote(remote), share) << remote;
}

// Each line is a local name, a tab, then the remote; a line without a tab is taken as the remote
// alone.
TEST(NetworkDrives, ParseMountLines) {
  // The rows cover a drive letter with a CR LF ending, an empty local name, a local path with a
  // space, a remote that is no share, a line with no tab, a non-ASCII letter before the colon, and
  // a blank line.
  const std::string text =
      "Z:\t\\\\FileServer\\Projects\r\n"
      "\t\\\\nas\\media\n"
      "/mnt/team share\t//Team/Share\n"
      "Y:\tC:/not/a/share\n"
      "\\\\nas\\photos\n"
      "é:\t//h/s\n"
      "\n";
  // A bare drive such as "Z:" gets a backslash appended, and so does "é:". An empty or missing
  // local name takes the remote exactly as written. Local paths keep their spaces. The "Y:" line
  // is dropped because its remote yields no share, and the blank line yields nothing.
  EXPECT_EQ(parse_mount_lines(text), (std::vector<Mount>{
                                         {"fileserver", "projects", "Z:\\"},
                                         {"nas", "media", "\\\\nas\\media"},
                                         {"team", "share", "/mnt/team share"},
                                         {"nas", "photos", "\\\\nas\\photos"},
                                         {"h", "s", "é:\\"},
                                     }));
}

// Sixty distinct servers plus two more "s00" records give 61 distinct entries after the exact
// repeat is removed. Sorting puts s00 at /a before s00 at /m. The cap keeps the first 50, so s01
// through s48 fill indexes 2 to 49.
TEST(NetworkDrives, FinishedListIsSortedWithoutRepeatsAndCapped) {
  std::vector<Mount> mounts;
  // Zero-padding with "{:02}" makes text order match number order, so "s09" sorts before "s10".
  // Pushing from 59 down means the input arrives reversed.
  for (int i = 59; i >= 0; --i) mounts.push_back({fmt::format("s{:02}", i), "share", "/m"});
  // This is an exact repeat of the "s00" record pushed last in the loop, so it must disappear from
  // the result.
  mounts.push_back({"s00", "share", "/m"});
  // This record has the same server and share but another path, so it survives and is ordered by
  // its path.
  mounts.push_back({"s00", "share", "/a"});
  const auto finished = finish_mount_list(mounts);
  // ASSERT stops the test here, because the indexed checks below would read past the end of a
  // shorter vector.
  ASSERT_EQ(finished.size(), 50u);
  EXPECT_EQ(finished[0], (Mount{"s00", "share", "/a"}));
  EXPECT_EQ(finished[1], (Mount{"s00", "share", "/m"}));
  EXPECT_EQ(finished[2].server, "s01");
  EXPECT_EQ(finished[49].server, "s48");
  // Bytes decide: upper-case paths before lower-case ones, "é" after every ASCII letter.
  EXPECT_EQ(finish_mount_list({{"a", "s", "é"}, {"a", "s", "b"}, {"a", "s", "B"}}),
            (std::vector<Mount>{{"a", "s", "B"}, {"a", "s", "b"}, {"a", "s", "é"}}));
}

// The keys come out in the order server, share, path, and the backslash in the path is escaped in
// the dumped text.
TEST(NetworkDrives, JsonForm) {
  EXPECT_EQ(mount_to_json({"nas", "media", "Z:\\"}).dump(), R"({"server":"nas","share":"media","path":"Z:\\"})");
}

}  // namespace
}  // namespace veltrane::helper
