// The four changes of the app list on a temporary config.json: what each writes, what it answers,
// and that a failure leaves the file as it was.
#include "src/apps/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using test::read_text;
using test::TempFolder;
using test::write_text;

// Each test gets its own temporary home holding config.json. set() fails the test if the write
// fails. get() assumes the file reads back. text() returns the raw bytes so a test can tell
// whether a refused call rewrote the file.
struct Home {
  TempFolder home;
  std::string program(const std::string& name) {
    write_text(home / "programs" / name, "x");
    return (home / "programs" / name).string();
  }
  void set(ComputerConfig config) { ASSERT_TRUE(write_computer_config(home.path(), config)); }
  ComputerConfig get() { return read_computer_config(home.path()).value(); }
  std::string text() { return read_text(home / "config.json"); }
};

// Name and path are trimmed. The id is "my-" plus the name's slug, numbered -2, -3 once taken.
// "maya" collides with "Maya" because both slug the same. The version comes from the file name,
// and a name whose slug is empty ("!!!") gives just "my". Each success is appended to the end of
// apps.
TEST(AddApp, IdsVersionsAndHiddenPaths) {
  Home h;
  const auto maya = h.program("maya.exe");
  const auto maya2 = h.program("Maya2024.exe");
  const auto maya3 = h.program("Nuke15.1v1.exe");
  const auto bangs = h.program("bangs");
  // maya2 starts hidden, so adding it must take it out of hidden_apps while "/other" and env stay
  // as they were.
  h.set(ComputerConfig{.hidden_apps = {maya2, "/other"}, .env = {{"KEEP", "me"}}});

  struct Case {
    std::string name, path;
    ConfiguredApp added;
  } cases[] = {
      {"  Maya ", " " + maya + "\t", {.id = "my-maya", .name = "Maya", .path = maya}},
      {"Maya", maya2, {.id = "my-maya-2", .name = "Maya", .path = maya2, .version = "2024"}},
      {"maya", maya3, {.id = "my-maya-3", .name = "maya", .path = maya3, .version = "15.1v1"}},
      {"!!!", bangs, {.id = "my", .name = "!!!", .path = bangs}},
  };
  for (const auto& c : cases) {
    auto added = add_app(h.home.path(), c.name, c.path);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, c.added);
    EXPECT_EQ(h.get().apps.back(), c.added);
  }
  // Adding a removed path brings it back; other fields are kept.
  EXPECT_EQ(h.get().hidden_apps, std::vector<std::string>{"/other"});
  EXPECT_EQ(h.get().env, (std::map<std::string, std::string>{{"KEEP", "me"}}));
}

// Each refusal returns its message and leaves config.json byte for byte as before. A blank path is
// reported as an empty path. A path already added is refused with the new, trimmed name.
TEST(AddApp, RefusalsLeaveTheFileAlone) {
  Home h;
  const auto tool = h.program("tool");
  ASSERT_TRUE(add_app(h.home.path(), "Tool", tool));
  const std::string before = h.text();
  struct Case {
    std::string name, path, error;
  } cases[] = {
      {"  ", tool, "Give the app a name."},
      {"X", "  ", "Nothing is at ."},
      {"X", " /no/such/program ", "Nothing is at /no/such/program."},
      {" Another name ", tool, "Another name is already added."},
  };
  for (const auto& c : cases) {
    auto added = add_app(h.home.path(), c.name, c.path);
    ASSERT_FALSE(added) << c.error;
    EXPECT_EQ(added.error(), c.error);
    EXPECT_EQ(h.text(), before) << c.error;
  }
}

// hide_app trims the path and stores it only once, and it also drops every added app with that
// exact path. The unrelated "x" remains.
TEST(HideApp, RecordsThePathOnceAndDropsAddedAppsWithIt) {
  Home h;
  const auto tool = h.program("tool");
  h.set(ComputerConfig{.apps = {{.id = "my-tool", .name = "Tool", .path = tool}, {.id = "x", .name = "X", .path = "/x"}}});
  ASSERT_TRUE(hide_app(h.home.path(), "  " + tool + " "));
  ASSERT_TRUE(hide_app(h.home.path(), tool));
  EXPECT_EQ(h.get().hidden_apps, std::vector<std::string>{tool});
  ASSERT_EQ(h.get().apps.size(), 1u);
  EXPECT_EQ(h.get().apps[0].id, "x");
  // Hiding again rewrites the file even though nothing changed.
  std::filesystem::remove(h.home / "config.json");
  ASSERT_TRUE(hide_app(h.home.path(), tool));
  EXPECT_EQ(h.get().hidden_apps, std::vector<std::string>{tool});
  auto blank = hide_app(h.home.path(), " \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Say which app to remove.");
}

// All four failing calls run inside the array initializer against the same unchanged file. They
// compare text exactly, with no trimming, so a stray blank never matches.
TEST(RemoveAndRestore, CompareExactlyAndFailWithoutWriting) {
  Home h;
  h.set(ComputerConfig{.apps = {{.id = "my-tool", .name = "Tool", .path = "/t"}, {.id = "my-tool", .name = "Twin", .path = "/u"}},
                       .hidden_apps = {"/found/maya", "/found/maya"}});
  const std::string before = h.text();
  struct Failing {
    const char* name;
    std::expected<void, std::string> result;
    const char* error;
  } failing[] = {
      {"remove with a trailing blank", remove_added_app(h.home.path(), "my-tool "), "That app was not added on this computer."},
      {"remove unknown", remove_added_app(h.home.path(), "nope"), "That app was not added on this computer."},
      {"restore with a blank", restore_app(h.home.path(), " /found/maya"), "That app is not removed on this computer."},
      {"restore never removed", restore_app(h.home.path(), "/found/blender"), "That app is not removed on this computer."},
  };
  for (const auto& f : failing) {
    ASSERT_FALSE(f.result) << f.name;
    EXPECT_EQ(f.result.error(), f.error) << f.name;
  }
  EXPECT_EQ(h.text(), before);

  // Removal drops every added app with the id, and restoring drops both copies of the duplicated
  // hidden path.
  ASSERT_TRUE(remove_added_app(h.home.path(), "my-tool"));
  EXPECT_TRUE(h.get().apps.empty());  // every entry with the id
  ASSERT_TRUE(restore_app(h.home.path(), "/found/maya"));
  EXPECT_TRUE(h.get().hidden_apps.empty());
}

// Each of the four calls stops at the unreadable file. Each names the file in its error and leaves
// "{broken" on disk.
TEST(AppConfig, AnUnreadableConfigurationIsReportedUnchanged) {
  Home h;
  const auto tool = h.program("tool");
  write_text(h.home / "config.json", "{broken");
  const std::string file = (h.home / "config.json").string();
  for (const std::string& error : {add_app(h.home.path(), "T", tool).error(), hide_app(h.home.path(), tool).error(),
                                   remove_added_app(h.home.path(), "x").error(), restore_app(h.home.path(), "x").error()}) {
    EXPECT_THAT(error, testing::StartsWith(file + " is not valid: "));
  }
  EXPECT_EQ(h.text(), "{broken");
}

}  // namespace
}  // namespace veltrane::helper
