/*
 * Tests locating the helper home, turning text into folder slugs and listing workspace folders.
 * The home is VELTRANE_HELPER_HOME taken verbatim, else the roaming known folder plus
 * veltrane-helper, else ./veltrane-helper. FakeEnvironment and FakeKnownFolders supply these
 * inputs. Listing keeps only subfolders of workspaces that hold a regular config.json, ordered by
 * raw bytes.
 */
#include "src/home/home.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_environment.hpp"
#include "tests/support/fake_known_folders.hpp"
#include "tests/support/temp_folder.hpp"

using namespace veltrane::helper;
using veltrane::test::FakeEnvironment;
using veltrane::test::FakeKnownFolders;
using veltrane::test::TempFolder;
using veltrane::test::write_text;

namespace {

// The variable is neither trimmed nor made absolute, so the spaces and the relative path survive.
TEST(HelperHome, VariableWinsAsItStands) {
  FakeKnownFolders folders;
  folders.roaming = "/home/u/.config";
  FakeEnvironment relative({{"VELTRANE_HELPER_HOME", " rel/home "}});
  EXPECT_EQ(resolve_helper_home(relative, folders), std::filesystem::path(" rel/home "));
  FakeEnvironment unset;
  EXPECT_EQ(resolve_helper_home(unset, folders), std::filesystem::path("/home/u/.config/veltrane-helper"));
  folders.roaming.reset();
  EXPECT_EQ(resolve_helper_home(unset, folders), std::filesystem::path("./veltrane-helper"));
}

// Slugs lowercase ASCII letters and keep digits, dots and dashes; anything else becomes a dash.
// Runs are not collapsed (a  b gives a--b), and each non-ASCII character, not each byte, gives one
// dash. An empty text stays empty here, with no fallback name.
TEST(HelperHome, Slugs) {
  const struct {
    const char* text;
    const char* slug;
  } cases[] = {
      {"My Team_2", "my-team-2"},
      {"a  b", "a--b"},
      {"\xC3\x9Cn\xC3\xAF" "code", "-n-code"},
      {"[::1]", "---1-"},
      {"Team.Example", "team.example"},
      {"a/b:c", "a-b-c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(make_slug(c.text), c.slug) << c.text;
}

// A folder without config.json, a config.json that is itself a folder, and a plain file are all
// skipped. Byte order puts uppercase Zeta first, and '-' (0x2D) before '.' (0x2E) before '0'
// (0x30).
TEST(HelperHome, ListsFoldersWithAConfigFileInByteOrder) {
  TempFolder home;
  for (const char* name : {"alpha", "Zeta", "a.b", "a-b", "a0", "b"}) {
    write_text(home / "workspaces" / name / "config.json", "{}");
  }
  std::filesystem::create_directories(home / "workspaces" / "no-config");
  std::filesystem::create_directories(home / "workspaces" / "config-is-folder" / "config.json");
  write_text(home / "workspaces" / "plain-file", "x");
  const auto list = list_workspace_folders(home.path());
  std::vector<std::string> names;
  for (const auto& f : list) {
    EXPECT_EQ(f.home, home.path());
    names.push_back(folder_name(f));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "a-b", "a.b", "a0", "alpha", "b"}));
}

// A missing workspaces folder, an empty one, and a plain file named workspaces all give an empty
// list, not an error.
TEST(HelperHome, MissingOrEmptyWorkspacesGiveNothing) {
  TempFolder home;
  EXPECT_TRUE(list_workspace_folders(home.path()).empty());
  std::filesystem::create_directories(home / "workspaces");
  EXPECT_TRUE(list_workspace_folders(home.path()).empty());
  TempFolder other;
  write_text(other / "workspaces", "a file");
  EXPECT_TRUE(list_workspace_folders(other.path()).empty());
}

// Folders order by home first and then by dir, so /a precedes /b whatever the dirs. Paths compare
// bytewise, and a parent sorts before its child.
TEST(HelperHome, FolderOrder) {
  EXPECT_LT((WorkspaceFolder{"/a", "/a/w/x"}), (WorkspaceFolder{"/b", "/a/w/a"}));
  EXPECT_LT((WorkspaceFolder{"/h", "/h/w/Zeta"}), (WorkspaceFolder{"/h", "/h/w/alpha"}));
  EXPECT_LT((WorkspaceFolder{"/h", "/h/w"}), (WorkspaceFolder{"/h", "/h/w/a"}));
  EXPECT_EQ(compare_paths("/h/w", "/h/w"), std::strong_ordering::equal);
}

}  // namespace
