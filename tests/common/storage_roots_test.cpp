/*
 * Tests storage roots: named folders from a JSON list whose path is read under this computer's
 * system key. They can be referred to as "name:rest" or reached by full paths. read_storage_roots
 * builds the list with per-name overrides, parse_root_reference and join_root_path handle
 * reference text, and resolve_root_path turns text into a canonical path. That resolution follows
 * links but refuses to climb out of a root, and for a shared helper it refuses full paths not on a
 * root this computer sees. StorageRootsOnDisk builds a scratch tree with links inside, outside and
 * dangling, so these rules are exercised on a real disk.
 */
#include "common/storage_roots.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace veltrane::common {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using ResolveKind = ResolveError::Kind;

TEST(ReadStorageRoots, TurnsTheListIntoRoots) {
  struct Case {
    const char* name;
    json list;
    std::map<std::string, std::string> overrides;
    std::vector<StorageRoot> expected;
  };
  // Besides two valid "proj" entries and one " spaced" entry, the list holds a blank path, a
  // missing path, a non-string path, an empty name, a missing name and an element that is not an
  // object.
  const json list = json::parse(R"([
    {"name": "proj", "linux": "  /mnt/projects  ", "windows": "D:/Projects"},
    {"name": "blank", "linux": "   "},
    {"name": "nopath"},
    {"name": "number", "linux": 7},
    {"name": "", "linux": "/mnt/empty-name"},
    {"linux": "/mnt/no-name"},
    " not an object ",
    {"name": " spaced", "linux": "/mnt/spaced"},
    {"name": "proj", "linux": "/mnt/second"}
  ])");
  // Elements whose path is missing, blank or not a string, or whose name is missing or empty, are
  // dropped, as are non-objects. Names are not trimmed, and duplicates stay in list order. An
  // override replaces the path of every element with that name, and it also supplies a path for an
  // element that had none. An override of blanks drops those elements. Anything but an array gives
  // an empty list.
  const Case cases[] = {
      {"list order, trimmed paths, bad elements dropped", list, {},
       {{"proj", "/mnt/projects"}, {" spaced", "/mnt/spaced"}, {"proj", "/mnt/second"}}},
      {"the system key picks the path", json::parse(R"([{"name":"proj","windows":" D:/P "}])"),
       {}, {}},
      {"an override replaces the path of every element of that name", list,
       {{"proj", " /mnt/mirror "}, {"nopath", "/mnt/here"}},
       {{"proj", "/mnt/mirror"}, {"nopath", "/mnt/here"}, {" spaced", "/mnt/spaced"},
        {"proj", "/mnt/mirror"}}},
      {"an override of blanks drops the element", list, {{"proj", " \t"}},
       {{" spaced", "/mnt/spaced"}}},
      {"not an array", json::parse(R"({"name":"proj","linux":"/x"})"), {}, {}},
      {"null", json(), {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_storage_roots(c.list, c.overrides), c.expected) << c.name;
  }
  // The trailing U+3000 ideographic space is trimmed, so trimming covers Unicode white space and
  // not only ASCII.
  EXPECT_EQ(read_storage_roots(json::parse(R"([{"name":"proj","linux":" /p\u3000"}])"), {}),
            (std::vector<StorageRoot>{{"proj", "/p"}}));
}

// The key a root's path is read under is the platform's, for every reader of the list.
TEST(ReadStorageRoots, ReadsThePathUnderThisComputersKey) {
  EXPECT_EQ(kHostSystemKey, platform::kHostRuntimeTraits.system_key);
  EXPECT_EQ(platform::kWindowsRuntimeTraits.system_key, "windows");
  // The element holds a path under both windows and the host key, and only the host key's path is
  // used.
  const json list = json::array({json{{"name", "proj"}, {"windows", "D:/Projects"}, {std::string(kHostSystemKey), "/here"}}});
  EXPECT_EQ(read_storage_roots(list, {}), (std::vector<StorageRoot>{{"proj", "/here"}}));
}

TEST(ParseRootReference, RecognisesOnlyReferences) {
  using Parts = std::optional<std::pair<std::string_view, std::string_view>>;
  // A name of 40 characters is accepted and one of 41 is not, so 40 is the upper limit.
  const std::string forty(40, 'a');
  const std::string forty_one(41, 'a');
  const struct {
    std::string text;
    Parts expected;
  } cases[] = {
      {"projects:clients/acme", Parts{{"projects", "clients/acme"}}},
      {"projects:", Parts{{"projects", ""}}},
      {"p2_x-y:a:b", Parts{{"p2_x-y", "a:b"}}},
      {"ab:/x", Parts{{"ab", "/x"}}},
      {forty + ":x", Parts{{forty, "x"}}},
      {forty_one + ":x", std::nullopt},
      {"C:\\Work", std::nullopt},
      {"a:x", std::nullopt},
      {"Projects:x", std::nullopt},
      {"pRojects:x", std::nullopt},
      {"2d:x", std::nullopt},
      {"_ab:x", std::nullopt},
      {"https://example.com", std::nullopt},
      {"proj://server", std::nullopt},
      {" proj:x", std::nullopt},
      {"proj x:y", std::nullopt},
      {"projects", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_root_reference(c.text), c.expected) << c.text;
}

TEST(JoinRootPath, JoinsByTheSystemsRules) {
  const struct {
    const char* root;
    const char* rest;
    const char* system;
    const char* expected;
  } cases[] = {
      {"D:/Projects/", "a//b/./c", "windows", "D:\\Projects\\a\\b\\c"},
      {"D:\\Projects\\", "", "windows", "D:\\Projects"},
      {"D:", "x", "windows", "D:\\x"},
      {"D:", "", "windows", "D:\\"},
      {"D:/", "./", "windows", "D:\\"},
      {"", "", "windows", "\\"},
      {"\\\\srv\\share", "a\\..\\b", "windows", "\\\\srv\\share\\a\\..\\b"},
      {"/mnt/projects/", "a//b/./c", "linux", "/mnt/projects/a/b/c"},
      {"/mnt/projects", "a\\b", "linux", "/mnt/projects/a/b"},
      {"/mnt/projects//", "", "linux", "/mnt/projects"},
      {"/", "", "linux", "/"},
      {"/", "x", "linux", "/x"},
      {"D:", "", "linux", "D:"},
      {"odd\\", "", "linux", "odd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_root_path(c.root, c.rest, c.system), c.expected)
        << c.root << " + " << c.rest << " (" << c.system << ")";
  }
}

TEST(RootsToJson, KeepsTheFirstPositionAndTheLastPath) {
  json expected = json::parse(R"({"proj": "/two", "art": "/art"})");
  // When two roots share a name, the name keeps the position it first had and takes the path it
  // had last. The comparison is on the dumped text, so the key order counts.
  EXPECT_EQ(roots_to_json({{"proj", "/one"}, {"art", "/art"}, {"proj", "/two"}}).dump(),
            expected.dump());
  EXPECT_EQ(roots_to_json({}).dump(), "{}");
}

// A scratch tree:
//   proj/               a root, with shots/a, file.txt, a link out and a link inside
//   proj/out -> outside
//   proj/inner -> proj/shots
//   proj/dangling_out -> nowhere/none, proj/dangling_in -> shots/later (relative), proj/loop -> loop
//                        links whose targets are missing
//   art -> proj/shots    a root that is itself a link
//   outside/
class StorageRootsOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name includes the process id and the test's name, so parallel runs and separate
    // tests do not collide. Any leftover from an earlier run is removed first.
    base_ = fs::temp_directory_path() /
            ("veltrane-roots-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "proj" / "shots" / "a");
    fs::create_directories(base_ / "outside" / "secret");
    std::ofstream(base_ / "proj" / "file.txt") << "x";
    fs::create_directory_symlink(base_ / "outside", base_ / "proj" / "out");
    fs::create_directory_symlink(base_ / "proj" / "shots", base_ / "proj" / "inner");
    fs::create_directory_symlink(base_ / "proj" / "shots", base_ / "art");
    fs::create_symlink(base_ / "nowhere" / "none", base_ / "proj" / "dangling_out");
    fs::create_symlink("shots/later", base_ / "proj" / "dangling_in");
    fs::create_symlink("loop", base_ / "proj" / "loop");
    // base_ is made canonical after the tree exists, so expected paths match resolved ones even if
    // the temp folder is reached through a link.
    base_ = fs::canonical(base_);
    // The first "proj" root has a trailing slash. "gone" points at nothing, "art" is a link, and a
    // second "proj" root points at outside.
    roots_ = {{"proj", (base_ / "proj").string() + "/"},
              {"gone", (base_ / "missing").string()},
              {"art", (base_ / "art").string()},
              {"proj", (base_ / "outside").string()}};
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string at(const std::string& rest) const { return (base_ / rest).string(); }

  fs::path base_;
  std::vector<StorageRoot> roots_;
};

TEST_F(StorageRootsOnDisk, FilterExistingRootsKeepsFoldersAndLinksToFolders) {
  std::vector<StorageRoot> roots = {{"proj", at("proj")},
                                    {"file", at("proj/file.txt")},
                                    {"gone", at("missing")},
                                    {"art", at("art")}};
  // Roots whose path is missing or is a file are dropped. A link to a folder counts as a folder.
  // Only the names are returned, in list order.
  EXPECT_EQ(filter_existing_roots(roots), (std::vector<std::string>{"proj", "art"}));
}

TEST_F(StorageRootsOnDisk, ResolvesReferencesAndFullPaths) {
  struct Case {
    std::string text;
    bool shared;
    bool must_exist;
    std::expected<fs::path, ResolveError> expected;
  };
  const auto fails = [](ResolveKind kind, std::string message) {
    return std::unexpected(ResolveError{kind, std::move(message)});
  };
  const std::string proj = at("proj");
  // A reference resolves through the first root of its name, with links inside the root followed.
  // Any ".." piece is refused, even when it would stay inside, but "..." and "..a" are ordinary
  // names. An unknown name is reported before a "..", and a "..", is reported before the root's
  // folder is found missing. A link that leads outside the root is refused whether or not its
  // target exists, while a loop counts as not found. A full path may lie anywhere unless the
  // helper is shared, but ".." after a missing piece is still refused. Text is trimmed, and blank
  // text, bare names, URLs and Windows paths count as given but not full.
  const Case cases[] = {
      {"proj:", false, true, fs::path(proj)},
      {"  proj:shots//./a  ", false, true, fs::path(proj + "/shots/a")},
      {"proj:shots\\a", false, true, fs::path(proj + "/shots/a")},
      {"proj:inner/a", false, true, fs::path(proj + "/shots/a")},
      {"art:a", true, true, fs::path(proj + "/shots/a")},
      {"proj:new/sub", false, false, fs::path(proj + "/new/sub")},
      {"proj:shots/a/new/", false, false, fs::path(proj + "/shots/a/new")},
      {"proj:new/sub", false, true, fails(ResolveKind::NotFound, "proj:new/sub does not exist on this computer")},
      {"proj:a/../b", false, false, fails(ResolveKind::Refused, "proj:a/../b climbs out of its storage root")},
      {"proj:..", false, false, fails(ResolveKind::Refused, "proj:.. climbs out of its storage root")},
      {"proj:...", false, false, fs::path(proj + "/...")},
      {"proj:..a", false, false, fs::path(proj + "/..a")},
      {"nosuch:../x", false, false, fails(ResolveKind::NotFound, "This computer does not see the storage root nosuch")},
      {"gone:x", false, false, fails(ResolveKind::NotFound, "This computer does not see the storage root gone: " + at("missing") + " is not there")},
      {"gone:../x", false, false, fails(ResolveKind::Refused, "gone:../x climbs out of its storage root")},
      {"proj:out/secret", false, true, fails(ResolveKind::Refused, "proj:out/secret leads out of its storage root through a link")},
      {"proj:out/new", false, false, fails(ResolveKind::Refused, "proj:out/new leads out of its storage root through a link")},
      // A link whose target does not exist yet is judged by where it leads.
      {"proj:dangling_out", false, false, fails(ResolveKind::Refused, "proj:dangling_out leads out of its storage root through a link")},
      {"proj:dangling_out/new", false, false, fails(ResolveKind::Refused, "proj:dangling_out/new leads out of its storage root through a link")},
      {"proj:dangling_in/new", false, false, fs::path(proj + "/shots/later/new")},
      {"proj:loop/new", false, false, fails(ResolveKind::NotFound, "proj:loop/new does not exist on this computer")},
      {at("proj/dangling_out/new"), false, false, fs::path(at("nowhere/none/new"))},
      {at("proj/dangling_out/new"), true, false, fails(ResolveKind::Refused, at("proj/dangling_out/new") + " is not on a storage root this computer sees, and a shared helper reaches nothing else")},
      {"", false, true, fails(ResolveKind::Refused, "No path was given")},
      {" \t\n", false, true, fails(ResolveKind::Refused, "No path was given")},
      {"Temp", false, true, fails(ResolveKind::Refused, "Temp is not a full path")},
      {"https://example.com/x", false, true, fails(ResolveKind::Refused, "https://example.com/x is not a full path")},
      {"C:\\Temp", false, true, fails(ResolveKind::Refused, "C:\\Temp is not a full path")},
      {at("outside"), false, true, fs::path(at("outside"))},
      {at("proj/out/secret"), false, true, fs::path(at("outside/secret"))},
      {at("proj/new/sub"), false, false, fs::path(proj + "/new/sub")},
      {at("proj/new/sub"), false, true, fails(ResolveKind::NotFound, at("proj/new/sub") + " does not exist on this computer")},
      {at("proj/nope/.."), false, false, fails(ResolveKind::Refused, at("proj/nope/..") + " climbs out with ..")},
      {at("proj/nope/../x"), false, false, fails(ResolveKind::Refused, at("proj/nope/../x") + " climbs out with ..")},
      {at("proj/shots"), true, true, fs::path(proj + "/shots")},
      // The later root of the same name counts for full paths of a shared helper.
      {at("outside/secret"), true, true, fs::path(at("outside/secret"))},
      {"/", true, true, fails(ResolveKind::Refused, "/ is not on a storage root this computer sees, and a shared helper reaches nothing else")},
      {"/", false, true, fs::path("/")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_root_path(c.text, roots_, c.shared, c.must_exist), c.expected)
        << "text " << c.text << " shared " << c.shared << " must_exist " << c.must_exist;
  }
}

TEST_F(StorageRootsOnDisk, ReferencesGoThroughTheFirstRootOfTheirName) {
  // The second root named "proj" is `outside`, which holds `secret`; the first one does not.
  EXPECT_EQ(resolve_root_path("proj:secret", roots_, false, true).error(),
            (ResolveError{ResolveKind::NotFound, "proj:secret does not exist on this computer"}));
}

TEST_F(StorageRootsOnDisk, SharedHelperSkipsRootsWhoseFolderIsMissing) {
  std::vector<StorageRoot> roots = {{"gone", at("missing")}, {"art", at("art")}};
  // The missing "gone" root is skipped rather than failing the call. A path under the folder that
  // the "art" link points to is accepted through that link, and a file outside that folder is
  // refused.
  EXPECT_EQ(resolve_root_path(at("proj/shots/a"), roots, true, true),
            fs::path(at("proj/shots/a")));
  EXPECT_FALSE(resolve_root_path(at("proj/file.txt"), roots, true, true).has_value());
}

TEST_F(StorageRootsOnDisk, CanonicalTargetWithNothingThatExists) {
  // A relative path with nothing existing is reported using the display name passed in, not the
  // path itself.
  EXPECT_EQ(canonical_target("veltrane-no-such-relative/x", false, "shown"),
            std::unexpected(ResolveError{ResolveKind::NotFound, "shown does not exist on this computer"}));
  // "." pieces are removed and the missing last piece is appended to the canonical parent.
  EXPECT_EQ(canonical_target(base_ / "proj" / "." / "new" / ".", false, "s"),
            fs::path(at("proj/new")));
}

TEST(PlainWindowsPath, DropsTheVerbatimPrefixOnlyWhenThePlainFormIsTheSame) {
  const std::string long_name(253, 'n');  // 7 + 253 = 260 units in all
  const std::string too_long_name(256, 'n');
  // Without the prefix this path would be "C:\" plus 120, a separator and 140, which is 264 units
  // and over the limit, so it keeps the prefix.
  const std::string long_path = "\\\\?\\C:\\" + std::string(120, 'a') + "\\" + std::string(140, 'b');
  const struct {
    std::string verbatim;
    std::string expected;
  } cases[] = {
      {"\\\\?\\C:\\Work\\shot", "C:\\Work\\shot"},
      {"\\\\?\\d:\\", "d:\\"},
      {"\\\\?\\C:\\" + long_name, "C:\\" + long_name},
      {"\\\\?\\C:\\" + too_long_name, "\\\\?\\C:\\" + too_long_name},
      {long_path, long_path},
      {"\\\\?\\C:\\Work\\trailing.", "\\\\?\\C:\\Work\\trailing."},
      {"\\\\?\\C:\\Work\\trailing ", "\\\\?\\C:\\Work\\trailing "},
      {"\\\\?\\C:\\Work\\a|b", "\\\\?\\C:\\Work\\a|b"},
      {"\\\\?\\C:\\Work\\a\tb", "\\\\?\\C:\\Work\\a\tb"},
      {"\\\\?\\C:\\Work\\nul", "\\\\?\\C:\\Work\\nul"},
      {"\\\\?\\C:\\Work\\Com7.txt", "\\\\?\\C:\\Work\\Com7.txt"},
      {"\\\\?\\C:\\Work\\LPT1", "\\\\?\\C:\\Work\\LPT1"},
      {"\\\\?\\C:\\Work\\COM0", "C:\\Work\\COM0"},
      {"\\\\?\\C:\\Work\\console", "C:\\Work\\console"},
      {"\\\\?\\C:\\Work\\caf\xc3\xa9", "C:\\Work\\caf\xc3\xa9"},
      {"\\\\?\\C:\\Work\\\\x", "\\\\?\\C:\\Work\\\\x"},
      {"\\\\?\\UNC\\server\\share", "\\\\?\\UNC\\server\\share"},
      {"\\\\?\\Volume{1234}\\x", "\\\\?\\Volume{1234}\\x"},
      {"C:\\Work", "C:\\Work"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_windows_path(c.verbatim), c.expected) << c.verbatim;
}

TEST(LiesOnRoot, ComparesComponents) {
  const struct {
    const char* path;
    const char* root;
    PathStyle style;
    bool expected;
  } cases[] = {
      {"C:\\Projects\\a", "C:\\Projects", PathStyle::Windows, true},
      {"c:\\Projects\\a", "C:\\Projects\\", PathStyle::Windows, true},
      {"C:\\projects\\a", "C:\\Projects", PathStyle::Windows, false},
      {"C:\\Projects2", "C:\\Projects", PathStyle::Windows, false},
      {"C:\\Projects", "C:\\Projects", PathStyle::Windows, true},
      {"C:\\", "C:\\Projects", PathStyle::Windows, false},
      {"D:\\Projects\\a", "C:\\Projects", PathStyle::Windows, false},
      {"C:\\x", "C:\\", PathStyle::Windows, true},
      {"\\\\srv\\share\\x", "\\\\srv\\share", PathStyle::Windows, true},
      {"\\\\srv\\other\\x", "\\\\srv\\share", PathStyle::Windows, false},
      {"\\\\?\\C:\\x", "\\\\?\\c:\\", PathStyle::Windows, true},
      {"/mnt/projects/a", "/mnt/projects", PathStyle::Posix, true},
      {"/mnt/projects", "/mnt/projects/", PathStyle::Posix, true},
      {"/mnt/projects2", "/mnt/projects", PathStyle::Posix, false},
      {"/mnt/Projects/a", "/mnt/projects", PathStyle::Posix, false},
      {"/anything", "/", PathStyle::Posix, true},
      {"/mnt", "/mnt/projects", PathStyle::Posix, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lies_on_root(c.path, c.root, c.style), c.expected) << c.path << " on " << c.root;
  }
}

}  // namespace
}  // namespace veltrane::common
