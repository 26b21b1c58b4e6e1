// The app list: the known-apps table and workspace patterns searched in fixture trees under a
// temporary ProgramFiles, the added apps, duplicates, ids and names, and the pieces of the search.
#include "src/apps/apps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <span>

#include "tests/support/fake_environment.hpp"
#include "tests/support/fake_known_folders.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using test::FakeEnvironment;
using test::FakeKnownFolders;
using test::TempFolder;
using test::write_text;

// A flat copy of the six App fields these tests compare, so EXPECT_EQ can compare whole lists with
// the defaulted ==. When a list differs, the stream operator prints each row with its fields split
// by " | ".
struct Listed {
  std::string id, app, name, version, path, source;
  bool operator==(const Listed&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Listed& l) {
    return os << l.id << " | " << l.app << " | " << l.name << " | " << l.version << " | " << l.path << " | "
              << l.source;
  }
};

// Keeps the order list_apps returned, so every expectation checks order as well as content. Icon,
// args and env are left out here and checked separately where a test needs them.
std::vector<Listed> listed(const std::vector<App>& apps) {
  std::vector<Listed> out;
  for (const App& a : apps) out.push_back({a.id, a.app, a.name, a.version, a.path, a.source});
  return out;
}

// A home, a ProgramFiles and a ProgramFiles(x86) tree, a profile folder, and an extractor that
// finds no icon, so nothing outside the fixture is read.
struct Disk {
  // Every fixture path below is built under this folder, and the members after it are initialized
  // in declaration order, so `root` already exists when `pf`, `pf86` and `sys` are computed.
  TempFolder root;
  FakeEnvironment environment;
  FakeKnownFolders folders;
  // These three strings are what the constructor hands to the fake environment as ProgramFiles,
  // ProgramFiles(x86) and VELTRANE_APPS_ROOT. Tests that replace `environment` reuse them.
  std::string pf = (root / "pf").string();
  std::string pf86 = (root / "pf86").string();
  std::string sys = (root / "sys").string();
  // The Windows table unless a test asks for another; "{root}" patterns start at `sys`.
  std::span<const platform::KnownAppRow> rows = platform::kWindowsRuntimeTraits.known_apps;

  // The environment is set here rather than in its initializer, and a test may overwrite it after
  // construction. list() reads it at call time.
  Disk() {
    environment = FakeEnvironment{{"ProgramFiles", pf}, {"ProgramFiles(x86)", pf86}, {"VELTRANE_APPS_ROOT", sys}};
    // The profile folder is never written to, so the "home" and per-user "apps" roots point at an
    // empty folder.
    folders.profile = root / "profile";
  }
  // Writes a placeholder file at `relative` under the fixture root and returns the same full path
  // that list_apps is expected to report.
  std::string program(const std::string& relative) {
    write_text(root / relative, "program");
    return (root / relative).string();
  }
  // Builds a fresh AppDiscovery on every call, so changes to `environment` or `rows` made after
  // construction take effect.
  std::vector<App> list(const std::vector<ConfiguredApp>& configured = {}, const base::Json& workspace = nullptr) {
    AppDiscovery discovery{.environment = &environment, .known_folders = &folders};
    discovery.known_apps = rows;
    // The shell reads and discards every request and exits 0, so each listed App ends up with an
    // empty icon.
    discovery.icons = platform::IconExtractor{.program = "sh", .args = {"-c", "cat >/dev/null"}};
    return list_apps(root / "home", configured, workspace, discovery);
  }
};

// An empty tree, no configured apps and a null workspace give an empty list.
TEST(AppList, NothingFoundAndNothingAddedIsEmpty) {
  Disk disk;
  EXPECT_TRUE(disk.list().empty());
}

// Found apps come in table order (maya, blender, excel) and by name within an app. The id is the
// app plus its version ("maya-2024"), or the bare app when no version is found, as for Excel.
// Version text is cut from the folder name: "Maya2025beta" gives 2025 and "Blender 4.2 LTS" gives
// 4.2.
TEST(AppList, KnownAppsInTableOrderAndNameOrderWithVersions) {
  Disk disk;
  const auto maya2023 = disk.program("pf/Autodesk/Maya2023/bin/maya.exe");
  const auto maya2024 = disk.program("pf/Autodesk/Maya2024/bin/maya.exe");
  const auto maya2025 = disk.program("pf/Autodesk/maya2025beta/bin/maya.exe");  // case-insensitive match
  disk.program("pf/Autodesk/Maya2026/bin/other.exe");                           // the path must exist whole
  const auto blender = disk.program("pf/Blender Foundation/Blender 4.2 LTS/blender.exe");
  const auto excel = disk.program("pf/Microsoft Office/root/Office16/EXCEL.EXE");
  EXPECT_EQ(listed(disk.list()), (std::vector<Listed>{
                                     {"maya-2023", "maya", "Maya 2023", "2023", maya2023, "found"},
                                     {"maya-2024", "maya", "Maya 2024", "2024", maya2024, "found"},
                                     {"maya-2025", "maya", "Maya 2025", "2025", maya2025, "found"},
                                     {"blender-4.2", "blender", "Blender 4.2", "4.2", blender, "found"},
                                     {"excel", "excel", "Excel", "", excel, "found"},
                                 }));
}

// The Linux rows use "{root}" patterns, so their installs are laid out under `sys`. That folder
// stands in for the filesystem root through VELTRANE_APPS_ROOT.
TEST(AppList, TheLinuxRowsFindTheAppsWhereTheirInstallersPutThem) {
  Disk disk;
  disk.rows = platform::kLinuxRuntimeTraits.known_apps;
  const auto maya = disk.program("sys/usr/autodesk/maya2025/bin/maya");
  // maya2024 holds only mayapy, not maya, so it gives no entry.
  disk.program("sys/usr/autodesk/maya2024/bin/mayapy");  // the path must exist whole
  const auto nuke = disk.program("sys/usr/local/Nuke15.1v1/Nuke15.1");
  // Only the Nuke15.1 program in that folder is listed; the library beside it is not.
  disk.program("sys/usr/local/Nuke15.1v1/libfoo.so");
  const auto houdini = disk.program("sys/opt/hfs20.5.278/bin/houdini");
  const auto blender_opt = disk.program("sys/opt/blender-4.2.1-linux-x64/blender");
  const auto blender = disk.program("sys/usr/bin/blender");
  const auto resolve = disk.program("sys/opt/resolve/bin/resolve");
  const auto office = disk.program("sys/usr/lib/libreoffice/program/soffice");
  // Windows installs are not looked for on this computer.
  disk.program("pf/Autodesk/Maya2023/bin/maya.exe");
  disk.program("pf/Adobe/Adobe Photoshop 2024/Photoshop.exe");
  disk.program("pf/Microsoft Office/root/Office16/EXCEL.EXE");
  // Blender is found twice. The /opt install carries the version from its folder name, and the
  // /usr/bin one has none, so its id is the bare "blender".
  EXPECT_EQ(listed(disk.list()), (std::vector<Listed>{
                                     {"maya-2025", "maya", "Maya 2025", "2025", maya, "found"},
                                     {"nuke-15.1v1", "nuke", "Nuke 15.1v1", "15.1v1", nuke, "found"},
                                     {"houdini-20.5.278", "houdini", "Houdini 20.5.278", "20.5.278", houdini, "found"},
                                     {"blender-4.2.1", "blender", "Blender 4.2.1", "4.2.1", blender_opt, "found"},
                                     {"blender", "blender", "Blender", "", blender, "found"},
                                     {"resolve", "resolve", "DaVinci Resolve", "", resolve, "found"},
                                     {"libreoffice", "libreoffice", "LibreOffice", "", office, "found"},
                                 }));
}

// The two tables are paired by index: each row has the same id and name on both systems. An empty
// first Linux pattern marks exactly the apps with no Linux build, and every Windows row has a
// pattern.
TEST(AppList, BothTablesHoldTheSameAppsAndOnlyLinuxBuildsHaveLinuxPatterns) {
  const auto windows = platform::kWindowsRuntimeTraits.known_apps;
  const auto linux_rows = platform::kLinuxRuntimeTraits.known_apps;
  ASSERT_EQ(windows.size(), linux_rows.size());
  const std::set<std::string_view> no_linux_build = {"photoshop", "after_effects", "excel", "word", "powerpoint"};
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(windows[i].id);
    EXPECT_EQ(windows[i].id, linux_rows[i].id);
    EXPECT_EQ(windows[i].name, linux_rows[i].name);
    EXPECT_EQ(linux_rows[i].patterns[0].empty(), no_linux_build.contains(linux_rows[i].id));
    EXPECT_FALSE(windows[i].patterns[0].empty());
  }
}

// Both ProgramFiles variables name the same folder, so the same program is reached twice and must
// collapse into one entry.
TEST(AppList, OneFolderUnderBothProgramFilesGivesOneApp) {
  Disk disk;
  disk.environment = FakeEnvironment{{"ProgramFiles", disk.pf}, {"ProgramFiles(x86)", disk.pf}, {"VELTRANE_APPS_ROOT", disk.sys}};
  const auto word = disk.program("pf/Microsoft Office/root/Office16/WINWORD.EXE");
  EXPECT_EQ(listed(disk.list()), (std::vector<Listed>{{"word", "word", "Word", "", word, "found"}}));
}

// Both Nuke programs come from folder Nuke15.1 and share the name "Nuke 15.1" and version 15.1.
// Their file labels differ ("Nuke 15.1" vs "Nuke 15.1v1"), so each takes its label as its name.
// The second also gets the numbered id nuke-15.1-2.
TEST(AppList, SharedNamesTakeTheirPathLabelsWhereTheLabelsDiffer) {
  Disk disk;
  const auto nuke = disk.program("pf/Nuke15.1/Nuke15.1.exe");
  const auto nuke_v1 = disk.program("pf/Nuke15.1/Nuke15.1v1.exe");
  // Excel under both folders: one name, one label, so both keep the name.
  const auto excel = disk.program("pf/Microsoft Office/root/Office16/EXCEL.EXE");
  const auto excel86 = disk.program("pf86/Microsoft Office/root/Office16/EXCEL.EXE");
  const auto own = disk.program("tools/nuke-own.exe");
  // The added app shares the found app's name but is not renamed. It keeps its own id and is
  // marked "added".
  const std::vector<ConfiguredApp> configured = {{.id = "mine", .name = "Nuke 15.1", .path = own}};
  EXPECT_EQ(listed(disk.list(configured)),
            (std::vector<Listed>{
                {"nuke-15.1", "nuke", "Nuke 15.1", "15.1", nuke, "found"},
                {"nuke-15.1-2", "nuke", "Nuke 15.1v1", "15.1", nuke_v1, "found"},
                {"excel", "excel", "Excel", "", excel, "found"},
                {"excel-2", "excel", "Excel", "", excel86, "found"},
                {"mine", "mine", "Nuke 15.1", "", own, "added"},
            }));
}

TEST(AppList, WorkspaceAppsAreReadUnderThisSystemsKey) {
  Disk disk;
  const auto tool = disk.program("pf/Tools/tool.exe");
  const auto r2023 = disk.program("pf/Render/R2023/render");
  const auto r2024 = disk.program("pf/Render/R2024/render");
  // Only objects with a text id, a text name and a non-blank text value under this system's key
  // are used. The value is trimmed before expansion. The app becomes "ws-" plus the raw id, and
  // the id is its slug ("ws-my-tool"). The wildcard in R* yields one entry per match, with the
  // version taken from the matched folder.
  const base::Json workspace = base::Json::parse(R"([
    {"id": "My Tool", "name": "Tool", "linux": "  {pf}/Tools/tool.exe  ", "windows": "C:/Tools/tool.exe"},
    {"id": "render", "name": "Render", "linux": "{pf}/Render/R*/render"},
    {"id": "only-windows", "name": "W", "windows": "{pf}/Tools/tool.exe"},
    {"id": "number", "name": "N", "linux": 7},
    {"id": "blank", "name": "B", "linux": "   "},
    {"id": 5, "name": "Id not text", "linux": "{pf}/Tools/tool.exe"},
    {"id": "no-name", "linux": "{pf}/Tools/tool.exe"},
    "not an object"
  ])");
  EXPECT_EQ(listed(disk.list({}, workspace)), (std::vector<Listed>{
                                                  {"ws-my-tool", "ws-My Tool", "Tool", "", tool, "workspace"},
                                                  {"ws-render-2023", "ws-render", "Render 2023", "2023", r2023, "workspace"},
                                                  {"ws-render-2024", "ws-render", "Render 2024", "2024", r2024, "workspace"},
                                              }));
  // A workspace that is a single object rather than an array gives nothing.
  EXPECT_TRUE(disk.list({}, base::Json::object({{"id", "x"}, {"name", "y"}, {"linux", "{pf}/Tools/tool.exe"}})).empty());
}

// The added "sheets" points at a path the table already found, so it is dropped and the found
// Excel stays. Added paths are not checked on disk ("/nowhere/tool" is listed). A repeated added
// id is numbered while `app` keeps the configured id.
TEST(AppList, AddedAppsComeLastAsConfiguredAndLoseToAFoundPath) {
  Disk disk;
  const auto excel = disk.program("pf/Microsoft Office/root/Office16/EXCEL.EXE");
  const std::vector<ConfiguredApp> configured = {
      {.id = "sheets", .name = "Sheets", .path = excel},
      {.id = "my-tool", .name = "Tool", .path = "/nowhere/tool", .version = "1.0", .args = {"--fast"}, .env = {{"K", "v"}}},
      {.id = "my-tool", .name = "Tool again", .path = "/nowhere/tool2"},
  };
  const auto apps = disk.list(configured);
  EXPECT_EQ(listed(apps), (std::vector<Listed>{
                              {"excel", "excel", "Excel", "", excel, "found"},
                              {"my-tool", "my-tool", "Tool", "1.0", "/nowhere/tool", "added"},
                              {"my-tool-2", "my-tool", "Tool again", "", "/nowhere/tool2", "added"},
                          }));
  // args and env pass from ConfiguredApp into the listed App unchanged.
  EXPECT_EQ(apps[1].args, std::vector<std::string>{"--fast"});
  EXPECT_EQ(apps[1].env, (std::map<std::string, std::string>{{"K", "v"}}));
}

// The third "a" tries a-2, finds it taken by the second entry, and moves on to a-3. The fourth
// then gets a-4.
TEST(AppList, NumberedIdsAlwaysCountFromTheIdTheAppCameWith) {
  Disk disk;
  const std::vector<ConfiguredApp> configured = {
      {.id = "a", .name = "A", .path = "/1"}, {.id = "a-2", .name = "A2", .path = "/2"},
      {.id = "a", .name = "A", .path = "/3"}, {.id = "a", .name = "A", .path = "/4"}};
  std::vector<std::string> ids;
  for (const App& app : disk.list(configured)) ids.push_back(app.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "a-2", "a-3", "a-4"}));
}

// With nothing set, there is no "home" key, "apps" holds only /Applications, and pf/pf86/root fall
// back to fixed defaults. A profile adds "home" and its own Applications folder. A blank
// VELTRANE_APPS_ROOT counts as unset.
TEST(AppPattern, RootsAndTheirFallbacks) {
  FakeEnvironment none;
  FakeKnownFolders no_profile;
  EXPECT_EQ(app_search_roots(none, no_profile),
            (AppSearchRoots{{"apps", {"/Applications"}},
                            {"pf", {"C:/Program Files"}},
                            {"pf86", {"C:/Program Files (x86)"}},
                            {"root", {"/"}}}));
  FakeKnownFolders profile;
  profile.profile = "/home/ada";
  FakeEnvironment set{{"ProgramFiles", "/pf"}, {"ProgramFiles(x86)", "/pf86"}, {"VELTRANE_APPS_ROOT", "/mnt/sys"}};
  EXPECT_EQ(app_search_roots(set, profile), (AppSearchRoots{{"apps", {"/Applications", "/home/ada/Applications"}},
                                                             {"home", {"/home/ada"}},
                                                             {"pf", {"/pf"}},
                                                             {"pf86", {"/pf86"}},
                                                             {"root", {"/mnt/sys"}}}));
  FakeEnvironment blank{{"VELTRANE_APPS_ROOT", "  "}};
  EXPECT_EQ(app_search_roots(blank, profile).at("root"), std::vector<std::string>{"/"});
}

// `pf` is listed twice (with and without a trailing slash), so every {pf} pattern yields two hits
// while an absolute path yields one. The capture is the name matched by the first wildcard part,
// or nullopt when there is none. Tool4 is missed because its tool sits one folder deeper.
TEST(AppPattern, PatternStartsAndCaptures) {
  TempFolder root;
  write_text(root / "home/Apps/Tool3/tool", "x");
  write_text(root / "home/Apps/Tool4/bin/tool", "x");
  write_text(root / "pf/A1/B2/x.exe", "x");
  const std::string home = (root / "home").string();
  const std::string pf = (root / "pf").string();
  const AppSearchRoots roots{{"home", {home}}, {"pf", {pf, pf + "/"}}};
  struct Case {
    const char* name;
    std::string pattern;
    std::vector<AppHit> hits;
  } cases[] = {
      {"home", "~/Apps/Tool*/tool", {{home + "/Apps/Tool3/tool", "Tool3"}}},
      {"key with slashes", "{pf}//A*\\B*/x.exe", {{pf + "/A1/B2/x.exe", "A1"}, {pf + "/A1/B2/x.exe", "A1"}}},
      {"no wildcard", "{pf}/A1/B2/x.exe", {{pf + "/A1/B2/x.exe", std::nullopt}, {pf + "/A1/B2/x.exe", std::nullopt}}},
      {"absolute", pf + "/A*/B2/x.exe", {{pf + "/A1/B2/x.exe", "A1"}}},
      // An empty part adds a separator, and the next part adds none after it.
      {"empty part", pf + "/A1//B2/x.exe", {{pf + "/A1/B2/x.exe", std::nullopt}}},
      {"unknown key", "{nope}/A1/B2/x.exe", {}},
      {"unclosed brace", "{pf/A1/B2/x.exe", {}},
      {"drive letter", "C:/A1/B2/x.exe", {}},
      {"missing", "{pf}/A*/B3/x.exe", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_app_pattern(c.pattern, roots), c.hits) << c.name;
}

// Windows style adds a backslash and Posix style a slash, but neither adds one when the base
// already ends in / or \. So "D:\\" with Posix style gets no extra separator.
TEST(AppPattern, JoiningUsesTheSystemsSeparator) {
  EXPECT_EQ(join_app_path("C:/Program Files", "Autodesk", common::PathStyle::Windows), "C:/Program Files\\Autodesk");
  EXPECT_EQ(join_app_path("C:/", "x", common::PathStyle::Windows), "C:/x");
  EXPECT_EQ(join_app_path("/opt", "x", common::PathStyle::Posix), "/opt/x");
  EXPECT_EQ(join_app_path("/", "x", common::PathStyle::Posix), "/x");
  EXPECT_EQ(join_app_path("D:\\", "x", common::PathStyle::Posix), "D:\\x");
}

// Matching covers the whole name and ignores case, including "Ä" against "ä". A * may match
// nothing. "ab*ba" fails on "aba" because the fixed start and end cannot share a character.
TEST(AppPattern, MatchWildcard) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"Maya*", "maya2024", true},  {"Maya*", "Maya", true},          {"Maya*", "MyMaya", false},
      {"*.exe", "a.EXE", true},     {"Nuke*.exe", "Nuke15.exe", true}, {"Nuke*.exe", "Nuke15.ex", false},
      {"a*b*c", "abc", true},       {"a*b*c", "aXbYc", true},          {"a*b*c", "acb", false},
      {"ab*ba", "aba", false},      {"*", "", true},                   {"exact", "EXACT", true},
      {"exact", "exactly", false},  {"Ä*", "äpfel", true},              {"Houdini *.*", "Houdini 20.0.547", true},
      {"Houdini *.*", "Houdini 20", false},
  };
  for (const auto& c : cases) EXPECT_EQ(match_wildcard(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

// As the cases show, the token is the first digit run with its dots, a trailing dot is dropped
// ("v2." gives 2), and letters stay only when more digits follow them: 15.1v1 keeps "v1" but
// 2025beta loses "beta".
TEST(AppNames, VersionSlugAndLabel) {
  const std::pair<const char*, const char*> versions[] = {
      {"Houdini 20.0.547", "20.0.547"}, {"Nuke15.1v1", "15.1v1"}, {"Maya2025beta", "2025"},
      {"Blender 4.2 LTS", "4.2"},       {"Photoshop", ""},        {"v2.", "2"},
      {"x1.2.a", "1.2"},
  };
  for (const auto& [text, version] : versions) EXPECT_EQ(version_token(text), version) << text;

  // Slugs are lowercased, with each run of other characters turned into one dash and dashes
  // trimmed at both ends. "_" and "." are kept, while non-ASCII letters are dropped ("Über Tool"
  // gives ber-tool). All-punctuation text gives an empty slug.
  const std::pair<const char*, const char*> slugs[] = {
      {"ws-My Tool", "ws-my-tool"}, {"maya-", "maya"}, {"my-!!!", "my"}, {"--A  b__c.d--", "a-b__c.d"},
      {"Über Tool", "ber-tool"},    {"!!!", ""},       {"nuke-15.1v1", "nuke-15.1v1"},
  };
  for (const auto& [text, slug] : slugs) EXPECT_EQ(app_slug(text), slug) << text;

  // The label is the file name without its last extension, so "a-1.tar.gz" keeps ".tar" and
  // ".hidden" stays whole. A space goes between a letter and a following digit ("R2023" becomes "R
  // 2023"), but not after a dash or at the start ("7zip"). A trailing slash gives an empty label.
  const std::pair<const char*, const char*> labels[] = {
      {"/pf/Nuke15.1v1.exe", "Nuke 15.1v1"}, {"/pf/Houdini 20.exe", "Houdini 20"}, {"/pf/7zip.exe", "7zip"},
      {"/pf/EXCEL.EXE", "EXCEL"},            {"/pf/.hidden", ".hidden"},          {"/pf/", ""},
      {"/pf/a-1.tar.gz", "a-1.tar"},         {"R2023", "R 2023"},
  };
  for (const auto& [path, label] : labels) EXPECT_EQ(path_label(path), label) << path;
}

// The JSON always has version, even when empty. The icon appears only when set, and args, env and
// source are never written.
TEST(AppRecord, ManifestFormLeavesOutEmptyIconAndLaunchDetails) {
  App app{.id = "my-tool", .app = "my-tool", .name = "Tool", .version = "", .path = "/t", .icon = "",
          .args = {"--x"}, .source = "added", .env = {{"K", "v"}}};
  EXPECT_EQ(app_to_json(app).dump(), R"({"id":"my-tool","app":"my-tool","name":"Tool","version":"","path":"/t"})");
  app.icon = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(app_to_json(app).dump(),
            R"({"id":"my-tool","app":"my-tool","name":"Tool","version":"","path":"/t","icon":"0123456789abcdef0123456789abcdef"})");
}

}  // namespace
}  // namespace veltrane::helper
