/*
 * Tests how a typed workspace address becomes a canonical web address and a folder name under the
 * helper home. A parsed address yields its lowercased host plus any non-default port, joined by a
 * dash. Text that does not parse is slugged as it stands. Normalising adds a scheme, drops the
 * path, query, fragment, credentials and default port, and rejects non-web schemes with a message
 * that quotes the input.
 */
#include "src/home/address.hpp"

#include <gtest/gtest.h>

using namespace veltrane::helper;

namespace {

// Non-ASCII hosts come out in their punycode form, and leading and trailing dashes and dots are
// trimmed, so --.x.-- gives x.
TEST(WorkspaceAddress, FolderNames) {
  const struct {
    const char* address;
    const char* folder;
  } cases[] = {
      {"https://Team.Example", "team.example"},
      {"http://localhost:8090", "localhost-8090"},
      {"https://team.example:443", "team.example"},
      {"https://team.example:8443/board?x=1", "team.example-8443"},
      {"team.example", "team.example"},    // does not parse: taken as it stands
      {"localhost:8090", "workspace"},     // parses as scheme localhost, no host
      {"", "workspace"},
      {"http://[::1]/", "1"},
      {"http://[::1]:8443", "1-8443"},
      {"https://b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      {"My Team_2", "my-team-2"},
      {"--.x.--", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace_folder_name(c.address), c.folder) << c.address;
}

TEST(WorkspaceAddress, FolderIsUnderWorkspaces) {
  // The folder sits at <home>/workspaces/<folder name>, and the home travels with it in the
  // result.
  const auto folder = workspace_folder("/h", "https://team.example");
  EXPECT_EQ(folder.home, std::filesystem::path("/h"));
  EXPECT_EQ(folder.dir, std::filesystem::path("/h/workspaces/team.example"));
}

TEST(WorkspaceAddress, Normalising) {
  const struct {
    const char* typed;
    const char* address;  // null: fails
  } cases[] = {
      {"localhost:8090", "http://localhost:8090"},
      {"127.0.0.1", "http://127.0.0.1"},
      {"Team.Example/board?x=1", "https://team.example"},
      {"LOCALHOST:8090", "https://localhost:8090"},
      {"https://team.example:443/", "https://team.example"},
      {"  https://user:pw@Team.Example:8443/p#f \n", "https://team.example:8443"},
      {"HTTP://team.example", "http://team.example"},
      {"ftp://team.example", nullptr},
      {"mailto://x", nullptr},
      {"https://", nullptr},
      {"exa mple", nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalize_workspace_address(c.typed);
    if (c.address) {
      ASSERT_TRUE(got) << c.typed << ": " << got.error();
      EXPECT_EQ(*got, c.address) << c.typed;
    } else {
      // Parsing works on trimmed input, but the error quotes the input unchanged and then appends
      // " is not a web address".
      ASSERT_FALSE(got) << c.typed << " gave " << *got;
      EXPECT_EQ(got.error(), std::string(c.typed) + " is not a web address");
    }
  }
  // Blank input gets its own message, which asks for a workspace instead of rejecting an address.
  EXPECT_EQ(normalize_workspace_address(" \t").error(), "Name the workspace, for example https://team.example");
  EXPECT_EQ(normalize_workspace_address(" ftp://x ").error(), " ftp://x  is not a web address");
}

}  // namespace
