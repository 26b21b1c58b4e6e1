/*
 * Tests reading and writing a workspace's config.json and the helpers built on it: the actions
 * folder path, loading every paired workspace under a home, and choosing which of them a run
 * serves. read_workspace_config and write_workspace_config round-trip a WorkspaceConfig, writing
 * keys in a fixed order and leaving out empty optional ones. Their errors are strings that start
 * with the file's path. load_paired_workspaces produces the PairedWorkspace list that
 * select_served_workspaces and first_personal_workspace filter in the last test.
 */
#include "src/home/workspace_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"

using namespace veltrane::helper;
using veltrane::test::read_text;
using veltrane::test::TempFolder;
using veltrane::test::write_text;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// The first member is the home and the second the workspace folder under home/workspaces; the
// folder is not created here, so reading from it finds no file until one is written.
WorkspaceFolder folder_in(const TempFolder& home, const char* name) {
  return {home.path(), home / "workspaces" / name};
}

// A missing file is not an error: it reads as a default-constructed WorkspaceConfig.
TEST(WorkspaceConfig, MissingFileGivesTheDefault) {
  TempFolder home;
  auto config = read_workspace_config(folder_in(home, "team.example"));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, WorkspaceConfig{});
}

TEST(WorkspaceConfig, WritesKeysInOrderLeavingOutEmptyOptionalOnes) {
  TempFolder home;
  const auto folder = folder_in(home, "team.example");
  WorkspaceConfig config{.workspace = "https://team.example", .helper_id = "h1", .name = "Desk"};
  ASSERT_TRUE(write_workspace_config(folder, config));
  // mode, actions and roots are left out while empty, but secret_store is written even as "". The
  // output uses two-space indentation and ends with a newline.
  EXPECT_EQ(read_text(folder.dir / "config.json"),
            "{\n  \"workspace\": \"https://team.example\",\n  \"helper_id\": \"h1\",\n  \"name\": \"Desk\",\n"
            "  \"secret_store\": \"\"\n}\n");

  config.mode = "shared";
  config.secret_store = "file";
  config.actions = "D:/actions";
  // The roots are given as proj then art but written as art then proj, so root keys come out
  // sorted.
  config.roots = {{"proj", "/p"}, {"art", "/a"}};
  ASSERT_TRUE(write_workspace_config(folder, config));
  EXPECT_EQ(read_text(folder.dir / "config.json"),
            "{\n  \"workspace\": \"https://team.example\",\n  \"helper_id\": \"h1\",\n  \"name\": \"Desk\",\n"
            "  \"mode\": \"shared\",\n  \"secret_store\": \"file\",\n  \"actions\": \"D:/actions\",\n"
            "  \"roots\": {\n    \"art\": \"/a\",\n    \"proj\": \"/p\"\n  }\n}\n");
  auto back = read_workspace_config(folder);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, config);
}

// A repeated key inside roots keeps the later value, while a repeated top-level key is rejected in
// InvalidFiles. The unknown key "extra" is read past and is not written back.
TEST(WorkspaceConfig, UnknownKeysAreDroppedAndRepeatedRootsKeepTheLater) {
  TempFolder home;
  const auto folder = folder_in(home, "w");
  write_text(folder.dir / "config.json",
             R"({"helper_id": "h", "extra": 1, "roots": {"r": "/one", "r": "/two"}})");
  auto config = read_workspace_config(folder);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->roots.at("r"), "/two");
  ASSERT_TRUE(write_workspace_config(folder, *config));
  EXPECT_THAT(read_text(folder.dir / "config.json"), testing::Not(HasSubstr("extra")));
}

TEST(WorkspaceConfig, InvalidFiles) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {R"({"helper_id": "a", "helper_id": "b"})", "duplicate field `helper_id`"},
      {R"({"name": 5})", "invalid type: number, expected a string"},
      {R"({"roots": []})", "expected a map"},
      {"nope", "parse error"},
  };
  for (const auto& c : cases) {
    TempFolder home;
    const auto folder = folder_in(home, "w");
    write_text(folder.dir / "config.json", c.text);
    auto config = read_workspace_config(folder);
    ASSERT_FALSE(config) << c.text;
    // Every failure starts with "<path> is not valid: " and then carries the parser's own reason.
    EXPECT_THAT(config.error(), StartsWith((folder.dir / "config.json").string() + " is not valid: "));
    EXPECT_THAT(config.error(), HasSubstr(c.why));
  }
}

TEST(WorkspaceConfig, ActionsFolder) {
  const WorkspaceFolder folder{"/h", "/h/workspaces/w"};
  // Empty or whitespace-only actions fall back to dir/actions. Any other value is trimmed and used
  // as given, and a relative path is not joined to the folder.
  EXPECT_EQ(actions_folder_path(folder, {}), std::filesystem::path("/h/workspaces/w/actions"));
  EXPECT_EQ(actions_folder_path(folder, {.actions = "  \t"}), std::filesystem::path("/h/workspaces/w/actions"));
  EXPECT_EQ(actions_folder_path(folder, {.actions = " rel/acts \n"}), std::filesystem::path("rel/acts"));
}

TEST(WorkspaceConfig, LoadingSkipsUnpairedAndInvalidFolders) {
  TempFolder home;
  // Folders are written b, a, c, d. The result is ordered a then b. c is skipped for its empty
  // helper_id, and d is dropped silently as not JSON, leaving two.
  write_text(home / "workspaces" / "b" / "config.json", R"({"workspace": "https://b.example", "helper_id": "hb"})");
  write_text(home / "workspaces" / "a" / "config.json", R"({"workspace": "https://a.example", "helper_id": "ha"})");
  write_text(home / "workspaces" / "c" / "config.json", R"({"workspace": "https://c.example", "helper_id": ""})");
  write_text(home / "workspaces" / "d" / "config.json", "not json");
  const auto paired = load_paired_workspaces(home.path());
  ASSERT_EQ(paired.size(), 2u);
  EXPECT_EQ(paired[0].config.helper_id, "ha");
  EXPECT_EQ(paired[1].config.helper_id, "hb");
  EXPECT_EQ(paired[1].folder.dir, home / "workspaces" / "b");
}

TEST(WorkspaceConfig, ServedAndPersonalWorkspaces) {
  const std::vector<PairedWorkspace> list = {
      {{"/h", "/h/workspaces/a"}, {.helper_id = "1", .mode = "shared"}},
      {{"/h", "/h/workspaces/b"}, {.helper_id = "2", .mode = "Shared"}},
      {{"/h", "/h/workspaces/c"}, {.helper_id = "3"}},
  };
  // With no path and shared-only off, every workspace is served; with shared-only on, only a mode
  // of exactly "shared" passes.
  EXPECT_EQ(select_served_workspaces(list, std::nullopt, false), list);
  const auto shared = select_served_workspaces(list, std::nullopt, true);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].config.helper_id, "1");
  // A trailing slash on the wanted path still matches folder c. c is not shared, so asking for it
  // with shared-only on gives nothing.
  const auto one = select_served_workspaces(list, std::filesystem::path("/h/workspaces/c/"), false);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].config.helper_id, "3");
  EXPECT_TRUE(select_served_workspaces(list, std::filesystem::path("/h/workspaces/c"), true).empty());

  EXPECT_EQ(first_personal_workspace(list)->helper_id, "2");  // "Shared" is not exactly "shared"
  // Both entries are "shared", so there is no personal workspace.
  EXPECT_EQ(first_personal_workspace({list[0], list[0]}), std::nullopt);
}

}  // namespace
