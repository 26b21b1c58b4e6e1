/*
 * Tests reading and writing the computer-wide config.json in a helper home. A missing file or an
 * empty object reads as the default ComputerConfig. Reading skips unknown and per-workspace keys,
 * but it rejects repeated struct fields, wrong types and missing required app fields, naming the
 * file and often a line. Writing uses a fixed key order with sorted maps and creates the home
 * folders. The file is replaced through a temporary file that is gone after both success and
 * failure.
 */
#include "src/home/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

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

// Writing the default gives only the apps and env keys; optional settings with no value are left
// out.
TEST(ComputerConfig, MissingFileGivesTheDefaultAndEmptyObjectToo) {
  TempFolder home;
  auto missing = read_computer_config(home.path());
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, ComputerConfig{});

  write_text(home / "config.json", "{}");
  auto empty = read_computer_config(home.path());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, ComputerConfig{});
  ASSERT_TRUE(write_computer_config(home.path(), *empty));
  EXPECT_EQ(read_text(home / "config.json"), "{\n  \"apps\": [],\n  \"env\": {}\n}\n");
}

// The input mixes unknown keys, per-workspace keys (workspace, helper_id, and an app's workspace)
// and an env name given twice. None of these fail the read, and none of the unknown or
// per-workspace keys are written back.
TEST(ComputerConfig, RoundTripInFixedOrderWithSortedMaps) {
  TempFolder home;
  write_text(home / "config.json", R"({
  "updates": false,
  "unknown": {"kept": "no"},
  "interpreters": {"py3": ["python3"], "old": ["python2", "-u"]},
  "python": ["py", "-3"],
  "env": {"B": "2", "A": "1", "A": "3"},
  "hidden_apps": ["C:/Tools/x.exe"],
  "apps": [{"path": "/usr/bin/blender", "name": "Blender", "id": "blender", "workspace": "ignored"}],
  "workspace": "https://old.example",
  "helper_id": "h1"
})");
  auto config = read_computer_config(home.path());
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->apps.size(), 1u);
  // An app with no version or args reads them as empty, and they are then written out explicitly
  // along with an empty env.
  EXPECT_EQ(config->apps[0].version, "");
  EXPECT_TRUE(config->apps[0].args.empty());
  // Repeated keys inside a map keep the later value, whereas a repeated struct field such as apps
  // is an error (see InvalidFiles).
  EXPECT_EQ(config->env.at("A"), "3");  // the later value of a name given twice
  EXPECT_EQ(config->updates, false);
  ASSERT_TRUE(write_computer_config(home.path(), *config));
  // Output order follows the struct (apps, hidden_apps, env, python, interpreters, updates), not
  // the input order. Map keys come out sorted: A before B, old before py3.
  EXPECT_EQ(read_text(home / "config.json"), R"({
  "apps": [
    {
      "id": "blender",
      "name": "Blender",
      "path": "/usr/bin/blender",
      "version": "",
      "args": [],
      "env": {}
    }
  ],
  "hidden_apps": [
    "C:/Tools/x.exe"
  ],
  "env": {
    "A": "3",
    "B": "2"
  },
  "python": [
    "py",
    "-3"
  ],
  "interpreters": {
    "old": [
      "python2",
      "-u"
    ],
    "py3": [
      "python3"
    ]
  },
  "updates": false
}
)");
}

// updates is an optional bool: true and false are both written, an unset value leaves out the key
// entirely, and a JSON null reads back as unset.
TEST(ComputerConfig, UpdatesFlagIsWrittenOnlyWhenSet) {
  const struct {
    std::optional<bool> updates;
    const char* written;
  } cases[] = {{true, "\"updates\": true"}, {false, "\"updates\": false"}, {std::nullopt, nullptr}};
  for (const auto& c : cases) {
    ComputerConfig config;
    config.updates = c.updates;
    const std::string text = veltrane::base::dump_json_pretty(computer_config_to_json(config));
    if (c.written) {
      EXPECT_THAT(text, HasSubstr(c.written));
    } else {
      EXPECT_THAT(text, testing::Not(HasSubstr("updates")));
    }
  }
  TempFolder home;
  write_text(home / "config.json", R"({"updates": null})");
  EXPECT_EQ(read_computer_config(home.path())->updates, std::nullopt);
}

TEST(ComputerConfig, InvalidFiles) {
  const struct {
    const char* name;
    const char* text;
    const char* why;  // part of the description after "is not valid: "
  } cases[] = {
      {"not json", "{apps", "parse error at line 1, column 2"},
      {"not an object", "[1]", "invalid type: array, expected an object"},
      {"apps twice", "{\"apps\": [],\n\"apps\": []}", "duplicate field `apps` at line 2"},
      {"app without path", R"({"apps": [{"id": "a", "name": "A"}]})", "missing field `path`"},
      {"app id twice", R"({"apps": [{"id": "a", "id": "b", "name": "A", "path": "p"}]})", "duplicate field `id`"},
      {"number as text", "{\"env\": {\"A\": 1}}", "invalid type: number, expected a string at line 1"},
      {"apps not a list", R"({"apps": {}})", "invalid type: object, expected a list"},
      {"updates text", R"({"updates": "yes"})", "expected a boolean"},
      {"python null", R"({"python": null})", "invalid type: null, expected a list"},
  };
  // A null python list fails, unlike a null updates, which reads as unset.
  for (const auto& c : cases) {
    TempFolder home;
    write_text(home / "config.json", c.text);
    auto config = read_computer_config(home.path());
    ASSERT_FALSE(config) << c.name;
    EXPECT_THAT(config.error(), StartsWith((home / "config.json").string() + " is not valid: ")) << c.name;
    EXPECT_THAT(config.error(), HasSubstr(c.why)) << c.name;
  }
}

// Unreadable differs from invalid. Text the reader cannot decode, and a folder standing where the
// file should be, both give "could not read <path>: " instead of "is not valid".
TEST(ComputerConfig, UnreadableFiles) {
  TempFolder home;
  write_text(home / "config.json", "{\"env\": {\"A\": \"\xFF\"}}");
  auto not_utf8 = read_computer_config(home.path());
  ASSERT_FALSE(not_utf8);
  EXPECT_THAT(not_utf8.error(), StartsWith("could not read " + (home / "config.json").string() + ": "));

  TempFolder other;
  std::filesystem::create_directories(other / "config.json");
  auto folder = read_computer_config(other.path());
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error(), StartsWith("could not read " + (other / "config.json").string() + ": "));
}

// A plain file in the middle of the home path stops folder creation, which is reported as "could
// not create <home>: ".
TEST(ComputerConfig, WriteErrors) {
  TempFolder dir;
  write_text(dir / "file", "x");
  auto blocked = write_computer_config(dir / "file" / "home", {});
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error(), StartsWith("could not create " + (dir / "file" / "home").string() + ": "));

  // A folder in place of config.json: the rename fails, and no temporary file is left.
  write_text(dir / "home" / "config.json" / "x", "");
  auto failed = write_computer_config(dir / "home", {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("could not write " + (dir / "home" / "config.json").string() + ": "));
  // Only the config.json folder remains, which shows the temporary file was removed after the
  // failed rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "home"), {}), 1);
}

// Writing creates missing parent folders at any depth. write_config_file writes any JSON value to
// config.json in the given folder, with a trailing newline.
TEST(ComputerConfig, WriteCreatesTheHome) {
  TempFolder dir;
  ASSERT_TRUE(write_computer_config(dir / "a" / "b", {}));
  ASSERT_TRUE(write_config_file(dir / "c", veltrane::base::Json::object()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "c"), {}), 1) << "no temporary file stays";
  EXPECT_EQ(read_text(dir / "c" / "config.json"), "{}\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "a" / "b" / "config.json"));
}

}  // namespace
