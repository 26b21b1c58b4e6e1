/*
 * Checks reading the SHA-256 digest of one file name out of a published checksum list, where each
 * line holds a 64-digit hex digest, blank space and the name. The name must match exactly, the
 * digest comes back in lower case, and anything malformed gives no digest.
 */
#include "agent-host/src/agent/checksums.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::host {
namespace {

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kName = "node-v24.22.2-linux-x64.tar.xz";

TEST(PublishedChecksums, TheLineNamingExactlyTheFileGivesItsDigest) {
  // Repeating an identical line is accepted, while two different digests for the same file give no
  // answer at all.
  const struct {
    const char* name;
    std::string list;
    std::optional<std::string> digest;
  } cases[] = {
      {"two spaces", kB + "  node-v24.22.2-win-x64.zip\n" + kA + "  " + kName + "\n", kA},
      {"binary mode", kA + " *" + kName + "\n", kA},
      {"crlf and no final line end", kB + "  other\r\n" + kA + "  " + kName + "\r", kA},
      {"upper case digest", std::string(64, 'A') + "  " + kName + "\n", kA},
      {"a tab", kA + "\t" + kName, kA},
      {"the same line twice", kA + "  " + kName + "\n" + kA + "  " + kName + "\n", kA},
      {"two digests for the file", kA + "  " + kName + "\n" + kB + "  " + kName + "\n", std::nullopt},
      {"not named", kA + "  node-v24.22.2-linux-x64.tar.gz\n", std::nullopt},
      {"a longer name", kA + "  " + kName + ".sig\n", std::nullopt},
      {"a name in a folder", kA + "  v24/" + kName + "\n", std::nullopt},
      {"trailing blank", kA + "  " + kName + " \n", std::nullopt},
      {"short digest", std::string(63, 'a') + "  " + kName + "\n", std::nullopt},
      {"not hex", std::string(63, 'a') + "g  " + kName + "\n", std::nullopt},
      {"no blank after the digest", kA + kName + "\n", std::nullopt},
      {"empty list", "", std::nullopt},
      {"an html page", "<html><body>Not found</body></html>", std::nullopt},
  };
  // Each case's name is printed on failure to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(published_sha256(c.list, kName), c.digest) << c.name;
  // An empty name matches nothing, even a line whose name part is empty.
  EXPECT_EQ(published_sha256(kA + "  \n", ""), std::nullopt) << "no name asked for";
}

}  // namespace
}  // namespace veltrane::host
