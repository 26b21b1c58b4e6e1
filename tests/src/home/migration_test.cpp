/*
 * Tests the move from the older home, where one config.json held both the pairing and the computer
 * settings, to a folder per workspace. migrate_legacy_layout returns an empty optional when there
 * is nothing to move, and otherwise the workspace folder. A move writes the pairing fields to
 * workspaces/<folder>/config.json, carries a file-stored secret and the actions folder there,
 * removes status.json, and rewrites the home config.json with only the computer settings. After a
 * failure the next start can finish the work, and a completed move is not repeated.
 */
#include "src/home/migration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/home/config.hpp"
#include "src/home/workspace_config.hpp"
#include "tests/support/temp_folder.hpp"

using namespace veltrane::helper;
using veltrane::test::read_text;
using veltrane::test::TempFolder;
using veltrane::test::write_text;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// An older-layout file: an address with spaces and mixed case, pairing fields, a secret value that
// must not be carried anywhere, and computer settings (apps, env, updates).
constexpr const char* kOlderFile = R"({
  "workspace": " https://Team.Example ",
  "helper_id": "h-123",
  "name": "Desk",
  "mode": "personal",
  "secret_store": "file",
  "secret": "never read",
  "roots": {"proj": "/work/proj"},
  "apps": [{"id": "blender", "name": "Blender", "path": "/usr/bin/blender"}],
  "env": {"A": "1"},
  "updates": false
})";

// The folder this address maps to: the trimmed, lowercased host.
std::filesystem::path ws_dir(const TempFolder& home) { return home / "workspaces" / "team.example"; }

// Nothing moves without a config.json, or when it has no address and only a blank helper_id. The
// file is then not rewritten and status.json stays.
TEST(Migration, NothingToMove) {
  TempFolder home;
  auto none = migrate_legacy_layout(home.path());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(home / "config.json"));

  const std::string current = "{\"apps\": [],\n   \"env\": {}, \"helper_id\": \"  \"}";
  write_text(home / "config.json", current);
  write_text(home / "status.json", "{}");
  none = migrate_legacy_layout(home.path());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(read_text(home / "config.json"), current);  // not rewritten
  EXPECT_TRUE(std::filesystem::exists(home / "status.json"));

  // JSON that is null, or an array, is not an older-layout object either.
  write_text(home / "config.json", "null");
  EXPECT_EQ(*migrate_legacy_layout(home.path()), std::nullopt);
  write_text(home / "config.json", "[\"workspace\"]");
  EXPECT_EQ(*migrate_legacy_layout(home.path()), std::nullopt);
}

TEST(Migration, MovesPairingSecretActionsAndSplitsTheSettings) {
  TempFolder home;
  write_text(home / "config.json", kOlderFile);
  write_text(home / "secret", "s3cret");
  write_text(home / "actions" / "hello.py", "print('hi')");
  write_text(home / "status.json", "{}");

  // The result wraps an optional WorkspaceFolder inside the expected, so it is checked twice: once
  // for success and once for a folder.
  auto moved = migrate_legacy_layout(home.path());
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_TRUE(*moved);
  EXPECT_EQ((*moved)->dir, ws_dir(home));
  EXPECT_EQ((*moved)->home, home.path());

  EXPECT_EQ(read_text(ws_dir(home) / "secret"), "s3cret");
  EXPECT_EQ(read_text(ws_dir(home) / "actions" / "hello.py"), "print('hi')");
  EXPECT_FALSE(std::filesystem::exists(home / "secret"));
  EXPECT_FALSE(std::filesystem::exists(home / "actions"));
  EXPECT_FALSE(std::filesystem::exists(home / "status.json"));
  // The address is trimmed but keeps its case, while the folder name is lowercased. The secret key
  // is dropped, and only pairing fields are written, in this fixed order.
  EXPECT_EQ(read_text(ws_dir(home) / "config.json"),
            "{\n  \"workspace\": \"https://Team.Example\",\n  \"helper_id\": \"h-123\",\n  \"name\": \"Desk\",\n"
            "  \"mode\": \"personal\",\n  \"secret_store\": \"file\",\n  \"roots\": {\n    \"proj\": \"/work/proj\"\n  }\n}\n");
  auto computer = read_computer_config(home.path());
  ASSERT_TRUE(computer);
  EXPECT_EQ(computer->apps.size(), 1u);
  EXPECT_EQ(computer->env.at("A"), "1");
  EXPECT_EQ(computer->updates, false);
  // The pairing and the secret leave the home config. No config.json.old is kept because the
  // computer settings read cleanly.
  const std::string home_config = read_text(home / "config.json");
  EXPECT_THAT(home_config, testing::Not(HasSubstr("helper_id")));
  EXPECT_THAT(home_config, testing::Not(HasSubstr("never read")));
  EXPECT_FALSE(std::filesystem::exists(home / "config.json.old"));

  // The next start finds nothing to move.
  EXPECT_EQ(*migrate_legacy_layout(home.path()), std::nullopt);
}

// With secret_store set to keychain, the secret file stays in the home and only the setting is
// carried over.
TEST(Migration, KeychainSecretStaysInTheHome) {
  TempFolder home;
  write_text(home / "config.json", R"({"workspace": "https://team.example", "helper_id": "h", "secret_store": "keychain"})");
  write_text(home / "secret", "left");
  ASSERT_TRUE(migrate_legacy_layout(home.path()));
  EXPECT_EQ(read_text(home / "secret"), "left");
  EXPECT_FALSE(std::filesystem::exists(ws_dir(home) / "secret"));
  EXPECT_EQ(read_workspace_config({home.path(), ws_dir(home)})->secret_store, "keychain");
}

TEST(Migration, ActionsFolderThatStaysWhereItIs) {
  {
    // The older file names its own actions folder: nothing is moved.
    TempFolder home;
    // An actions path named in the file is trimmed and kept, and the home's actions folder is not
    // moved.
    write_text(home / "config.json", R"({"workspace": "https://team.example", "helper_id": "h", "actions": " D:/acts "})");
    write_text(home / "actions" / "a.py", "");
    ASSERT_TRUE(migrate_legacy_layout(home.path()));
    EXPECT_TRUE(std::filesystem::exists(home / "actions" / "a.py"));
    EXPECT_EQ(read_workspace_config({home.path(), ws_dir(home)})->actions, "D:/acts");
  }
  {
    // The workspace folder already has actions: the home's stay, and the configuration names them.
    TempFolder home;
    // When the workspace already has actions, the home's folder is not merged in; its path is
    // written into the workspace config instead.
    write_text(home / "config.json", R"({"workspace": "https://team.example", "helper_id": "h"})");
    write_text(home / "actions" / "a.py", "");
    write_text(ws_dir(home) / "actions" / "b.py", "");
    ASSERT_TRUE(migrate_legacy_layout(home.path()));
    EXPECT_TRUE(std::filesystem::exists(home / "actions" / "a.py"));
    EXPECT_EQ(read_workspace_config({home.path(), ws_dir(home)})->actions, (home / "actions").string());
  }
}

// An app without an id fails the settings read. The home config then becomes the default, the
// older text is saved verbatim as config.json.old, and the pairing still moves.
TEST(Migration, InvalidComputerSettingsAreKeptBesideTheDefault) {
  TempFolder home;
  const std::string older =
      R"({"workspace": "https://team.example", "helper_id": "h", "apps": [{"name": "No id", "path": "/x"}], "env": {"K": "v"}})";
  write_text(home / "config.json", older);
  auto moved = migrate_legacy_layout(home.path());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(read_workspace_config({home.path(), ws_dir(home)})->helper_id, "h");
  EXPECT_EQ(read_text(home / "config.json"), "{\n  \"apps\": [],\n  \"env\": {}\n}\n");
  EXPECT_EQ(read_text(home / "config.json.old"), older);
}

// If config.json.old cannot be written, the call fails and the home config stays untouched.
// Because the pairing moves first and the settings second, the pairing is already in place.
TEST(Migration, SettingsThatCannotBeKeptAreNotReplaced) {
  TempFolder home;
  const std::string older = R"({"workspace": "https://team.example", "helper_id": "h", "apps": [{"id": "x"}]})";
  write_text(home / "config.json", older);
  write_text(home / "config.json.old" / "in-the-way", "");  // a folder: the copy cannot be saved
  auto failed = migrate_legacy_layout(home.path());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("could not write " + (home / "config.json.old").string() + ": "));
  EXPECT_EQ(read_text(home / "config.json"), older);
  // The pairing was already moved; the next start only has the settings left to do.
  EXPECT_EQ(read_workspace_config({home.path(), ws_dir(home)})->helper_id, "h");
}

// Pairing fields of the wrong JSON type read as empty text, and roots with a non-text value read
// as empty. Neither fails the move.
TEST(Migration, WrongTypesReadAsEmptyText) {
  TempFolder home;
  write_text(home / "config.json",
             R"({"workspace": "https://team.example", "helper_id": "h", "name": 5, "mode": null, "roots": {"a": 1}})");
  ASSERT_TRUE(migrate_legacy_layout(home.path()));
  auto config = read_workspace_config({home.path(), ws_dir(home)});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->name, "");
  EXPECT_EQ(config->mode, "");
  EXPECT_TRUE(config->roots.empty());
}

// An existing workspace config wins: its values stay and the older pairing is discarded.
// status.json is still removed and the settings are still split.
TEST(Migration, AnEarlierMoveIsNotRepeated) {
  TempFolder home;
  write_text(ws_dir(home) / "config.json", R"({"workspace": "https://team.example", "helper_id": "kept", "name": "Mine"})");
  write_text(home / "config.json", R"({"workspace": "https://team.example", "helper_id": "old", "name": "Old"})");
  write_text(home / "status.json", "{}");
  auto moved = migrate_legacy_layout(home.path());
  ASSERT_TRUE(moved) << moved.error();
  auto config = read_workspace_config({home.path(), ws_dir(home)});
  EXPECT_EQ(config->helper_id, "kept");
  EXPECT_EQ(config->name, "Mine");
  EXPECT_FALSE(std::filesystem::exists(home / "status.json"));
  EXPECT_EQ(read_text(home / "config.json"), "{\n  \"apps\": [],\n  \"env\": {}\n}\n");
}

// Without an address the folder falls back to workspace, yet no workspaces folder is created; only
// the computer settings are rewritten.
TEST(Migration, HelperIdWithoutAddressOnlySplitsTheSettings) {
  TempFolder home;
  write_text(home / "config.json", R"({"helper_id": "h", "env": {"A": "1"}})");
  auto moved = migrate_legacy_layout(home.path());
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_TRUE(*moved);
  EXPECT_EQ((*moved)->dir, home / "workspaces" / "workspace");
  EXPECT_FALSE(std::filesystem::exists(home / "workspaces"));
  EXPECT_EQ(read_computer_config(home.path())->env.at("A"), "1");
}

TEST(Migration, FailuresLeaveTheHomeAsItWas) {
  {
    TempFolder home;
    // A file that is no JSON holds nothing to move: it stays as it is, no failure of the move is
    // reported (every command would repeat it), and the commands that need the file name it.
    write_text(home / "config.json", "{\"workspace\": ");
    auto nothing = migrate_legacy_layout(home.path());
    ASSERT_TRUE(nothing) << nothing.error();
    // A file that is not JSON gives the same result as having nothing to move: success with an
    // empty optional.
    EXPECT_FALSE(*nothing);
    EXPECT_EQ(read_text(home / "config.json"), "{\"workspace\": ");
    EXPECT_FALSE(std::filesystem::exists(home / "workspaces"));
  }
  {
    // A broken existing workspace config stops the move before anything changes. status.json and
    // the pairing in the home config both stay.
    TempFolder home;
    write_text(home / "config.json", R"({"workspace": "https://team.example", "helper_id": "h"})");
    write_text(home / "status.json", "{}");
    write_text(ws_dir(home) / "config.json", "broken");
    auto failed = migrate_legacy_layout(home.path());
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith((ws_dir(home) / "config.json").string() + " is not valid: "));
    EXPECT_TRUE(std::filesystem::exists(home / "status.json"));
    EXPECT_THAT(read_text(home / "config.json"), HasSubstr("helper_id"));
  }
  {
    // Something called `workspaces` that is a file: the secret cannot get its folder.
    TempFolder home;
    write_text(home / "config.json", R"({"workspace": "https://team.example", "helper_id": "h", "secret_store": "file"})");
    write_text(home / "secret", "s");
    write_text(home / "workspaces", "a file");
    auto failed = migrate_legacy_layout(home.path());
    ASSERT_FALSE(failed);
    // Either message can come, depending on which step first meets the file named workspaces:
    // creating the folder or reading the workspace config through it.
    EXPECT_THAT(failed.error(), testing::AnyOf(StartsWith("could not create "), StartsWith("could not read ")));
    // The secret and the pairing both stay in the home, so a later start can retry the whole move.
    EXPECT_EQ(read_text(home / "secret"), "s");
    EXPECT_THAT(read_text(home / "config.json"), HasSubstr("helper_id"));
  }
}

}  // namespace
