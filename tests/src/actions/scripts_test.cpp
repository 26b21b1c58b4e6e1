/*
 * Tests the on-disk side of Python actions: the package embedded in the helper, installing it
 * under a home folder, the scan that prepares the actions folder, the listing of action files that
 * shows when they change, and parsing the manifest the Python side answers with. ScriptsOnDisk
 * gives each test a fresh folder under the system temp directory, named by process id and test
 * name so that parallel runs and tests do not collide, and removes it afterwards. Failures are
 * checked through the exact error texts in the returned results.
 */
#include "src/actions/scripts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "src/actions/python_package.hpp"

namespace veltrane::helper {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Binary mode keeps the bytes exactly as stored, with no newline translation; a file that cannot
// be opened reads as an empty string.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ScriptsOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("veltrane-scripts-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  // Gives the owner full rights on the package folder first, so remove_all can delete inside it
  // even if its permissions were narrowed; the error is ignored because the folder need not exist.
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(base_ / "home" / "python" / "veltrane", fs::perms::owner_all,
                    fs::perm_options::add, ignored);
    fs::remove_all(base_);
  }

  fs::path base_;
};

// Each embedded file must equal its source under VELTRANE_SOURCE_DIR, and the names must come in
// this order, which later tests rely on when they index the list.
TEST(EmbeddedPackage, CarriesTheSourcesByteForByte) {
  const fs::path sources = fs::path(VELTRANE_SOURCE_DIR) / "python" / "veltrane";
  std::vector<std::string> names;
  for (const EmbeddedFile& file : embedded_python_package()) {
    names.emplace_back(file.name);
    EXPECT_EQ(file.content, read_file(sources / std::string(file.name))) << file.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"__init__.py", "__main__.py", "actions.py", "client.py"}));
}

TEST_F(ScriptsOnDisk, InstallWritesThePackageAndRewritesOnlyWhatDiffers) {
  const fs::path home = base_ / "home";
  auto installed = install_python_package(home);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // The result is the folder to put on PYTHONPATH, the parent of the veltrane package.
  EXPECT_EQ(*installed, home / "python");
  const fs::path folder = home / "python" / "veltrane";
  for (const EmbeddedFile& file : embedded_python_package()) {
    EXPECT_EQ(read_file(folder / std::string(file.name)), file.content) << file.name;
  }

  // An unchanged file keeps its time; one edited by hand is restored.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const char* name : {"__init__.py", "actions.py"}) fs::last_write_time(folder / name, old_time);
  std::ofstream(folder / "actions.py", std::ios::app) << "# edited\n";
  // The edit is followed by resetting the time, so only the content differs; the installer must
  // compare contents to notice it.
  fs::last_write_time(folder / "actions.py", old_time);
  ASSERT_TRUE(install_python_package(home).has_value());
  EXPECT_EQ(fs::last_write_time(folder / "__init__.py"), old_time);
  EXPECT_NE(fs::last_write_time(folder / "actions.py"), old_time);
  // Index 2 is actions.py in the order checked above.
  EXPECT_EQ(read_file(folder / "actions.py"), embedded_python_package()[2].content);

  // No temporary file is left behind.
  std::vector<std::string> left;
  // Any leftover, such as a temporary from replacing actions.py, would show up as an extra name.
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"__init__.py", "__main__.py", "actions.py", "client.py"}));
}

TEST_F(ScriptsOnDisk, InstallFailures) {
  // A regular file used as home makes creating python/veltrane inside it fail with the system's
  // "Not a directory".
  std::ofstream(base_ / "file-home") << "x";
  EXPECT_EQ(install_python_package(base_ / "file-home").error(),
            "could not create " + (base_ / "file-home" / "python" / "veltrane").string() +
                ": Not a directory");

  // A file that cannot be replaced stops the install there.
  const fs::path folder = base_ / "home" / "python" / "veltrane";
  // A non-empty directory under a package file's name cannot be replaced by a file.
  fs::create_directories(folder / "__main__.py");
  std::ofstream(folder / "__main__.py" / "x") << "x";
  auto failed = install_python_package(base_ / "home");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("could not write " + (folder / "__main__.py").string() + ": "))
      << failed.error();
  // Files are written in list order and the install stops at the first failure: __init__.py, which
  // comes before the blocked __main__.py, is there, and actions.py, which comes after it, is not.
  EXPECT_TRUE(fs::exists(folder / "__init__.py"));
  EXPECT_FALSE(fs::exists(folder / "actions.py"));
  size_t temporaries = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    temporaries += entry.path().extension() == ".tmp";
  }
  EXPECT_EQ(temporaries, 0u);
}

// The scan creates the nested actions folder, installs the package under home and carries the
// python command and the interpreters map over unchanged.
TEST_F(ScriptsOnDisk, ScanCreatesTheFolderAndCopiesTheSettings) {
  const PythonSettings settings{{"python3", "-X", "utf8"}, {{"maya", {"mayapy"}}}};
  auto setup = scan_actions_folder(base_ / "home", base_ / "ws" / "deep" / "actions", settings);
  ASSERT_TRUE(setup.has_value()) << setup.error();
  EXPECT_TRUE(fs::is_directory(base_ / "ws" / "deep" / "actions"));
  EXPECT_TRUE(fs::is_regular_file(base_ / "home" / "python" / "veltrane" / "__main__.py"));
  EXPECT_EQ(setup->actions_folder, base_ / "ws" / "deep" / "actions");
  EXPECT_EQ(setup->package_folder, base_ / "home" / "python");
  EXPECT_EQ(setup->python, settings.python);
  EXPECT_EQ(setup->interpreters, settings.interpreters);

  // A file where a parent folder should be makes the scan fail with the create error.
  std::ofstream(base_ / "blocker") << "x";
  EXPECT_EQ(scan_actions_folder(base_ / "home", base_ / "blocker" / "actions", settings).error(),
            "could not create " + (base_ / "blocker" / "actions").string() + ": Not a directory");
}

TEST_F(ScriptsOnDisk, ListActionFiles) {
  ActionsSetup setup{base_ / "actions", base_ / "python", {}, {}};
  // A missing actions folder gives an empty listing rather than an error.
  EXPECT_TRUE(list_action_files(setup).empty());  // no folder at all
  // Entries are kept by a case-sensitive ".py" ending whatever their kind, so the directory
  // folder.py and the dangling link are listed while Action.PY, the .txt and the .pyc are not, and
  // the names come sorted.
  fs::create_directories(setup.actions_folder / "folder.py");
  std::ofstream(setup.actions_folder / "b.py") << "12345";
  std::ofstream(setup.actions_folder / "_shared.py") << "";
  std::ofstream(setup.actions_folder / "Action.PY") << "x";
  std::ofstream(setup.actions_folder / "notes.txt") << "x";
  std::ofstream(setup.actions_folder / "a.pyc") << "x";
  fs::create_symlink(setup.actions_folder / "gone", setup.actions_folder / "dangling.py");

  std::vector<std::string> names;
  for (const ActionFileStamp& stamp : list_action_files(setup)) names.push_back(stamp.name);
  EXPECT_EQ(names, (std::vector<std::string>{"_shared.py", "b.py", "dangling.py", "folder.py"}));

  // Listings differ when a file is rewritten or resized, and only then.
  const auto before = list_action_files(setup);
  EXPECT_EQ(list_action_files(setup), before);
  EXPECT_EQ(before[1].size, 5u);
  fs::last_write_time(setup.actions_folder / "b.py",
                      fs::last_write_time(setup.actions_folder / "b.py") + std::chrono::seconds(5));
  EXPECT_NE(list_action_files(setup), before);
}

TEST(ParseActionsManifest, KeepsValidEntriesWhole) {
  const json answer = json::parse(R"json({
    "actions": [
      {"id": "publish", "name": "Publish", "interpreter": "maya", "file": "a.py", "extra": [1]},
      {"id": "publish", "file": "b.py"},
      {"id": "open", "file": "a.py"},
      {"id": "launch", "file": "a.py"},
      {"id": "nofile"},
      {"id": "", "file": "a.py"},
      {"id": 7, "file": "a.py"},
      {"id": "emptyfile", "file": ""},
      "not an object",
      {"id": "report", "file": "b.py", "interpreter": 3}
    ],
    "errors": [{"file": "c.py", "error": "SyntaxError: invalid syntax (line 2)"}, "odd"]
  })json");
  // An entry is kept only with a non-empty string id not taken before and not a built-in name such
  // as open or launch, and a non-empty string file. The first publish wins over the second. A
  // non-string interpreter still keeps the entry but is indexed as empty, and errors are copied
  // whatever their shape.
  PythonActions actions = parse_actions_manifest(answer);
  ASSERT_EQ(actions.entries.size(), 2u);
  EXPECT_EQ(actions.entries[0], answer["actions"][0]);
  EXPECT_EQ(actions.entries[0].dump(), answer["actions"][0].dump());  // key order kept
  EXPECT_EQ(actions.entries[1], answer["actions"][9]);
  EXPECT_EQ(actions.index, (std::map<std::string, ActionIndexEntry>{
                               {"publish", {"a.py", "maya"}}, {"report", {"b.py", ""}}}));
  EXPECT_EQ(actions.errors, (std::vector<json>{answer["errors"][0], answer["errors"][1]}));

  // Wrong types at the top level give an empty result rather than a failure.
  EXPECT_EQ(parse_actions_manifest(json::parse(R"({"actions": {}, "errors": "x"})")), PythonActions{});
  EXPECT_EQ(parse_actions_manifest(json::array()), PythonActions{});
  EXPECT_EQ(single_file_error("boom").errors, (std::vector<json>{json{{"file", ""}, {"error", "boom"}}}));
}

}  // namespace
}  // namespace veltrane::helper
