/*
 * Checks how select_workspace picks one paired workspace from the config.json files under a home's
 * workspaces folder, given an optional name the user typed. Each test builds a fresh TempFolder,
 * writes configs with pair_into, then calls select_workspace and checks either the chosen config
 * and folder or the error's exact text, its unreadable flag and its exit code. A folder counts as
 * paired only when its helper_id is non-empty. An unreadable config is reported by its path
 * instead of as "not paired".
 */
#include "src/home/workspace_choice.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"

using namespace veltrane::helper;
using veltrane::test::TempFolder;
using veltrane::test::write_text;

namespace {

// The doubled braces in the fmt pattern print literal braces around the JSON object. The default
// helper_id "h" makes the folder paired, and an empty one leaves it unpaired.
void pair_into(const TempFolder& home, const char* folder, const char* address, const char* helper_id = "h") {
  write_text(home / "workspaces" / folder / "config.json",
             fmt::format(R"({{"workspace": "{}", "helper_id": "{}"}})", address, helper_id));
}

TEST(SelectWorkspace, NothingPaired) {
  TempFolder home;
  pair_into(home, "half.example", "https://half.example", "");  // never completed: not paired
  // No name, an unknown name and a whitespace-only name all give the same not-paired text, since
  // no folder here counts as paired.
  for (const std::optional<std::string>& wanted : {std::optional<std::string>(), std::optional<std::string>("x"), std::optional<std::string>("  ")}) {
    auto got = select_workspace(home.path(), wanted);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "This computer is not paired yet. Run: veltrane-helper pair <workspace>");
  }
}

TEST(SelectWorkspace, TheOnlyOneOrTheNamedOne) {
  TempFolder home;
  pair_into(home, "team.example", "https://team.example");
  // With exactly one paired workspace and no name given, that one is chosen without asking.
  auto only = select_workspace(home.path(), std::nullopt);
  ASSERT_TRUE(only) << only.error().text;
  EXPECT_EQ(only->config.workspace, "https://team.example");
  EXPECT_EQ(only->folder.dir, home / "workspaces" / "team.example");

  // Once there are three workspaces, a missing name would be ambiguous, so every case below names
  // one.
  pair_into(home, "localhost-8090", "http://localhost:8090");
  pair_into(home, "odd", "https://odd.example");
  const struct {
    const char* wanted;
    const char* address;
  } cases[] = {
      {"team.example", "https://team.example"},            // folder name
      {"Team.Example", "https://team.example"},            // through the normalised address
      {"https://team.example/", "https://team.example"},   // trailing slash: through the folder name
      {" localhost:8090 ", "http://localhost:8090"},
      {"odd", "https://odd.example"},                      // folder name not made from the address
      {"https://odd.example", "https://odd.example"},      // stored address typed exactly
  };
  for (const auto& c : cases) {
    // Each wanted value must reach its workspace either by folder name or by address, as the
    // table's notes say; the error text is printed if it does not.
    auto got = select_workspace(home.path(), std::string(c.wanted));
    ASSERT_TRUE(got) << c.wanted << ": " << got.error().text;
    EXPECT_EQ(got->config.workspace, c.address) << c.wanted;
  }
}

TEST(SelectWorkspace, AmbiguousOrUnknown) {
  TempFolder home;
  // b is paired before a, yet both messages list a first, so the listing does not follow pairing
  // order.
  pair_into(home, "b.example", "https://b.example");
  pair_into(home, "a.example", "https://a.example");
  auto none = select_workspace(home.path(), std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "This computer is paired with https://a.example, https://b.example: name one with --workspace.");
  // The padded name appears trimmed in the message, as "c.example".
  auto unknown = select_workspace(home.path(), std::string(" c.example "));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text,
            "This computer is not paired with c.example; it is paired with https://a.example, https://b.example.");
}

// Each broken config must surface as an unreadable error that names the file and its reason, both
// with and without a name given, and must never fall back to "not paired".
TEST(SelectWorkspace, AnUnreadableConfigurationIsNamedInsteadOfNotPaired) {
  const struct {
    const char* name;
    const char* content;
    const char* why;
  } cases[] = {
      {"not JSON", "{", " is not valid: "},
      {"wrong type", R"({"workspace": 5, "helper_id": "h"})", " is not valid: "},
      {"not UTF-8", "{\"workspace\": \"\xff\"}", "could not read "},
  };
  for (const auto& c : cases) {
    TempFolder home;
    const auto file = home / "workspaces" / "team.example" / "config.json";
    write_text(file, c.content);
    for (const std::optional<std::string>& wanted : {std::optional<std::string>(), std::optional<std::string>("team.example")}) {
      auto got = select_workspace(home.path(), wanted);
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().unreadable) << c.name;
      // An unreadable config maps to exit code 1.
      EXPECT_EQ(got.error().exit_code(), 1) << c.name;
      EXPECT_NE(got.error().text.find(file.string()), std::string::npos) << c.name << ": " << got.error().text;
      EXPECT_NE(got.error().text.find(c.why), std::string::npos) << c.name << ": " << got.error().text;
      EXPECT_EQ(got.error().text.find("not paired"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
