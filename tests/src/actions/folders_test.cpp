/*
 * Exercises the folder browser. list_folders resolves a typed path, which is either
 * root-name:relative, a full path, or blank for a starting place. It answers with an ordered JSON
 * object holding a status, breadcrumbs, the parent, the subfolders and the roots this computer
 * sees. list_subfolders reads one directory, compare_folder_names orders the names, and
 * pick_folder passes a start folder to a WindowProvider. The ListFolders fixture builds a
 * temporary tree with a studio root, a home profile and a root whose folder never exists, and
 * every listing goes through list with the same roots and known folders.
 */
#include "src/actions/folders.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_known_folders.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using common::StorageRoot;

// Crumbs and folder entries are objects with name before path. ordered_json keeps key order, so
// the expectations are built in that same order.
json place(const std::string& name, const fs::path& path) {
  return json{{"name", name}, {"path", path.string()}};
}

class ListFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, so the expected strings match the paths that list_folders has resolved.
    root_ = fs::canonical(temp_.path());
    fs::create_directories(root_ / "studio" / "shots" / "010");
    fs::create_directories(root_ / "home" / "Pictures");
    test::write_text(root_ / "studio" / "notes.txt", "x");
    folders_.profile = root_ / "home";
    // The gone root names a folder that is never created, so it is never seen. The projects path
    // keeps a trailing slash, which the reported roots repeat while the crumbs drop it.
    roots_ = {{"gone", (root_ / "gone").string()}, {"projects", (root_ / "studio").string() + "/"}};
  }

  json list(std::string_view path, bool shared) { return list_folders(path, roots_, shared, folders_); }

  test::TempFolder temp_;
  fs::path root_;
  test::FakeKnownFolders folders_;
  std::vector<StorageRoot> roots_;
};

// A failure still carries all eleven keys, in one order and with empty values. home is blank for a
// shared helper, and roots lists only the roots seen, so gone never appears.
TEST_F(ListFolders, AnswersEveryStatusWithTheKeysInOrder) {
  const json seen_roots = json::array({place("projects", (root_ / "studio").string() + "/")});
  const auto failure = [&](const char* status, const std::string& message, bool shared,
                           json roots) {
    return json{{"status", status},   {"message", message}, {"path", ""},
                {"name", ""},         {"parent", ""},       {"crumbs", json::array()},
                {"folders", json::array()}, {"truncated", false},
                {"home", shared ? "" : (root_ / "home").string()},
                {"roots", std::move(roots)}, {"repo", ""}};
  };
  EXPECT_EQ(list("projects:..", false),
            failure("refused", "projects:.. climbs out of its storage root", false, seen_roots));
  EXPECT_EQ(list("relative/x", true),
            failure("refused", "relative/x is not a full path", true, seen_roots));
  EXPECT_EQ(list("projects:nope", false),
            failure("not_found", "projects:nope does not exist on this computer", false, seen_roots));
  EXPECT_EQ(list("gone:x", true),
            failure("not_found",
                    "This computer does not see the storage root gone: " + (root_ / "gone").string() +
                        " is not there",
                    true, seen_roots));
  // The spaces around the path are trimmed before the root is resolved.
  EXPECT_EQ(list(" projects:notes.txt ", false),
            failure("not_a_folder", (root_ / "studio" / "notes.txt").string() + " is a file, not a folder",
                    false, seen_roots));
  // Dropping projects leaves only gone, which is not seen, so a blank start has nowhere to go.
  roots_.pop_back();
  EXPECT_EQ(list("  ", true),
            failure("nowhere", "This computer sees none of the workspace's storage roots", true,
                    json::array()));
  // Without a profile, a personal helper has no home either, so its answer matches the shared form
  // with a blank home.
  folders_.profile.reset();
  EXPECT_EQ(list("", false), failure("nowhere",
                                     "This computer sees none of the workspace's storage roots",
                                     true, json::array()));
}

TEST_F(ListFolders, StartsAtHomeOrAtTheFirstRootSeen) {
  const json personal = list("", false);
  EXPECT_EQ(personal["status"], "ok");
  EXPECT_EQ(personal["path"], (root_ / "home").string());
  EXPECT_EQ(personal["name"], "home");
  EXPECT_EQ(personal["parent"], root_.string());
  EXPECT_EQ(personal["folders"], json::array({place("Pictures", root_ / "home" / "Pictures")}));
  EXPECT_EQ(personal["home"], (root_ / "home").string());
  ASSERT_GE(personal["crumbs"].size(), 2u);
  EXPECT_EQ(personal["crumbs"].front(), place("/", "/"));
  EXPECT_EQ(personal["crumbs"].back(), place("home", root_ / "home"));
  // There is one crumb per component of root_, plus one for home. For a root_ of /tmp/x the path
  // iterates as /, tmp, x, which gives four crumbs once home is added.
  EXPECT_EQ(personal["crumbs"].size(), std::distance(root_.begin(), root_.end()) + 1);

  // A shared helper starts at its first root seen, whose top is the root itself.
  const json shared = list("", true);
  EXPECT_EQ(shared["status"], "ok");
  EXPECT_EQ(shared["path"], (root_ / "studio").string());
  // At a root's top, parent is blank even though the folder has a parent on disk.
  EXPECT_EQ(shared["parent"], "");
  EXPECT_EQ(shared["crumbs"], json::array({place("projects", root_ / "studio")}));
  EXPECT_EQ(shared["home"], "");

  const json deep = list("projects:shots/010", true);
  EXPECT_EQ(deep["crumbs"], json::array({place("projects", root_ / "studio"),
                                         place("shots", root_ / "studio" / "shots"),
                                         place("010", root_ / "studio" / "shots" / "010")}));
  EXPECT_EQ(deep["parent"], (root_ / "studio" / "shots").string());
}

TEST_F(ListFolders, TheTopOfTheComputer) {
  const json top = list("/", false);
  EXPECT_EQ(top["status"], "ok");
  EXPECT_EQ(top["name"], "/");
  EXPECT_EQ(top["parent"], "");
  EXPECT_EQ(top["crumbs"], json::array({place("/", "/")}));
}

// Expected order: names compare lower-cased first, Beta comes before beta to break the tie, and
// the multi-byte É sorts after every ASCII name. Files, dot-named entries, a dangling link, a link
// to a file and a dot-named link are all skipped. A link to a folder is listed under its own path,
// not its target's.
TEST_F(ListFolders, SubFoldersSortedFilteredAndCut) {
  const fs::path folder = root_ / "studio" / "mixed";
  for (const char* name : {"gamma", "beta", "Beta", "alpha", ".hidden", "\xC3\x89mile", "zeta"}) {
    fs::create_directories(folder / name);
  }
  test::write_text(folder / "a-file", "x");
  test::write_text(folder / ".dotfile", "x");
  fs::create_directories(root_ / "target");
  fs::create_directory_symlink(root_ / "target", folder / "linked");
  fs::create_directory_symlink(root_ / "missing", folder / "dangling");
  fs::create_symlink(folder / "a-file", folder / "file-link");
  fs::create_directory_symlink(root_ / "target", folder / ".hidden-link");

  const auto [places, truncated] = list_subfolders(folder);
  std::vector<std::string> names;
  for (const Place& p : places) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "beta", "gamma", "linked", "zeta",
                                             "\xC3\x89mile"}));
  EXPECT_FALSE(truncated);
  EXPECT_EQ(places[4].path, (folder / "linked").string());
  // A folder that does not exist yields an empty list rather than an error.
  EXPECT_TRUE(list_subfolders(root_ / "nowhere").first.empty());
}

TEST_F(ListFolders, AtMostAThousand) {
  // With 1001 folders, the last one, f1000, is cut and truncated is set. Zero padding keeps f0999
  // last in name order in both runs.
  for (int count : {1000, 1001}) {
    const fs::path folder = root_ / ("many-" + std::to_string(count));
    for (int i = 0; i < count; ++i) fs::create_directories(folder / fmt::format("f{:04}", i));
    const json listing = list(folder.string(), false);
    EXPECT_EQ(listing["folders"].size(), 1000u) << count;
    EXPECT_EQ(listing["truncated"], count > 1000) << count;
    EXPECT_EQ(listing["folders"].back()["name"], "f0999") << count;
  }
}

TEST(CompareFolderNames, LowerCaseFirstThenTheNames) {
  EXPECT_LT(compare_folder_names("alpha", "Beta"), 0);
  EXPECT_LT(compare_folder_names("Beta", "beta"), 0);
  EXPECT_GT(compare_folder_names("gamma", "beta"), 0);
  EXPECT_EQ(compare_folder_names("same", "same"), 0);
  EXPECT_LT(compare_folder_names("STRASSE", "stra\xC3\x9F" "e"), 0);  // "ss" < "ß" (0xC3)
  EXPECT_LT(compare_folder_names("\xC3\x89" "a", "\xC3\xA9" "b"), 0);  // É lower-cases to é
}

// Records every start folder it receives and returns answer, which stays empty, meaning a cancel,
// until a test sets it.
class FakeWindowProvider final : public WindowProvider {
 public:
  std::optional<std::string> choose_folder(std::string_view start) override {
    starts.emplace_back(start);
    return answer;
  }
  std::vector<std::string> starts;
  std::optional<std::string> answer;
};

TEST(PickFolder, AsksTheProviderWhenThereIsOne) {
  // With no provider the outcome fails at once. A cancel is not a failure but an empty path, and
  // the start is trimmed before it reaches the provider.
  const JobOutcome none = pick_folder("/x", nullptr);
  EXPECT_TRUE(none.failed);
  EXPECT_EQ(none.error, "This computer runs no window, so it cannot open a folder dialog");

  FakeWindowProvider provider;
  JobOutcome cancelled = pick_folder("  /start ", &provider);
  EXPECT_EQ(cancelled.outputs, (json{{"path", ""}}));
  provider.answer = "/chosen";
  JobOutcome chosen = pick_folder("", &provider);
  EXPECT_EQ(chosen.outputs, (json{{"path", "/chosen"}}));
  EXPECT_EQ(provider.starts, (std::vector<std::string>{"/start", ""}));
}

}  // namespace
}  // namespace veltrane::helper
