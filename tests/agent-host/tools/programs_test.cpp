/*
 * Tests how programs are found before a launch. program_candidates lists the file names to try in
 * one folder, and is_runnable_file decides whether a path may be started. ProgramFinder combines
 * both with folders derived from the environment, an optional extra folder and a system locator
 * that is asked last. Its answers are cached per tool and name for five seconds, measured on a
 * test clock. build_child_path merges the inherited PATH with the same folders. Finder lets each
 * test control the environment, locator and clock, while the last test drives the process-wide
 * free functions.
 */
#include "agent-host/src/tools/programs.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_environment.hpp"
#include "tests/support/fake_program_locator.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace fs = std::filesystem;
using common::LaunchTool;
using common::PathStyle;
using test::FakeEnvironment;
using test::FakeProgramLocator;
using test::TempFolder;
using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// Writes a tiny shell script. Executable files get owner read, write and execute; the others get
// only read and write, so Posix checks can tell the two apart by the execute bit alone.
void write_program(const fs::path& file, bool executable = true) {
  test::write_text(file, "#!/bin/sh\nexit 0\n");
  fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// On Windows a name that already has an extension is tried as it stands first, then with .exe,
// .cmd, .bat and .com appended, giving five candidates. A name without an extension gets only the
// four appended forms. A trailing backslash on the folder is not doubled.
TEST(ProgramCandidates, PerStyle) {
  EXPECT_THAT(program_candidates(R"(C:\tools)", "node.exe", PathStyle::Windows),
              ElementsAre(R"(C:\tools\node.exe)", R"(C:\tools\node.exe.exe)", R"(C:\tools\node.exe.cmd)",
                          R"(C:\tools\node.exe.bat)", R"(C:\tools\node.exe.com)"));
  EXPECT_THAT(program_candidates(R"(C:\tools\)", "npm", PathStyle::Windows),
              ElementsAre(R"(C:\tools\npm.exe)", R"(C:\tools\npm.cmd)", R"(C:\tools\npm.bat)",
                          R"(C:\tools\npm.com)"));
  // A leading dot is no extension.
  EXPECT_EQ(program_candidates("D:", ".npmrc", PathStyle::Windows).size(), 4u);
  // Posix gives exactly one candidate and appends nothing, even to a name ending in .exe; a
  // trailing slash on the folder is not doubled.
  EXPECT_THAT(program_candidates("/opt/bin", "node.exe", PathStyle::Posix), ElementsAre("/opt/bin/node.exe"));
  EXPECT_THAT(program_candidates("/opt/bin/", "npm", PathStyle::Posix), ElementsAre("/opt/bin/npm"));
}

// Windows judges a file by its extension, ignoring letter case, and never accepts a folder, even
// when reached through a link. Posix requires the execute bit, follows links and also refuses
// folders.
TEST(RunnableFile, WindowsAndPosixRules) {
  TempFolder dir;
  // A folder whose name ends in .cmd shows that a runnable-looking name alone is not enough.
  fs::create_directories(dir / "npm.cmd");
  // Not executable, yet it passes on Windows below, because only the extension is checked there.
  write_program(dir / "tool.EXE", false);
  write_program(dir / "npm", true);
  write_program(dir / "plain", false);
  // One link points to a runnable file and one to the folder, so link following is tested both
  // ways.
  fs::create_symlink(dir / "npm", dir / "link");
  fs::create_symlink(dir / "npm.cmd", dir / "folder-link.cmd");

  EXPECT_FALSE(is_runnable_file(dir / "npm.cmd", PathStyle::Windows));
  EXPECT_FALSE(is_runnable_file(dir / "folder-link.cmd", PathStyle::Windows));
  EXPECT_TRUE(is_runnable_file(dir / "tool.EXE", PathStyle::Windows));
  // The execute bit does not help on Windows: without an extension the file is refused.
  EXPECT_FALSE(is_runnable_file(dir / "npm", PathStyle::Windows));
  EXPECT_FALSE(is_runnable_file(dir / "missing.exe", PathStyle::Windows));

  EXPECT_TRUE(is_runnable_file(dir / "npm", PathStyle::Posix));
  EXPECT_TRUE(is_runnable_file(dir / "link", PathStyle::Posix));
  EXPECT_FALSE(is_runnable_file(dir / "plain", PathStyle::Posix));
  EXPECT_FALSE(is_runnable_file(dir / "npm.cmd", PathStyle::Posix));
  EXPECT_FALSE(is_runnable_file(dir / "missing", PathStyle::Posix));
}

// The finder is built from environment, locator and clock, which are declared before it and so are
// constructed first. Moving the finder field above them would hand it members that are not yet
// built. The locator and clock start empty, and the style defaults to Posix.
struct Finder {
  explicit Finder(FakeEnvironment env, PathStyle style = PathStyle::Posix)
      : environment(std::move(env)), finder(environment, locator, clock, style) {}
  FakeEnvironment environment;
  FakeProgramLocator locator;
  base::TestClock clock;
  ProgramFinder finder;
};

// Nine rows come in a fixed order: three under LOCALAPPDATA, one under APPDATA, three under
// USERPROFILE and two under ProgramFiles. APPDATA's trailing backslash is not doubled, so its row
// reads Roaming\npm.
TEST(SearchFolders, WindowsTableAsText) {
  const FakeEnvironment full{{"LOCALAPPDATA", R"(C:\Users\ann\AppData\Local)"},
                             {"APPDATA", R"(C:\Users\ann\AppData\Roaming\)"},
                             {"USERPROFILE", R"(C:\Users\ann)"},
                             {"ProgramFiles", R"(D:\Apps)"}};
  Finder f(full, PathStyle::Windows);
  EXPECT_THAT(f.finder.program_search_folders(),
              ElementsAre(R"(C:\Users\ann\AppData\Local\Programs\Microsoft VS Code\bin)",
                          R"(C:\Users\ann\AppData\Local\Programs\cursor\resources\app\bin)",
                          R"(C:\Users\ann\AppData\Local\Zed)", R"(C:\Users\ann\AppData\Roaming\npm)",
                          R"(C:\Users\ann\.local\bin)", R"(C:\Users\ann\.grok\bin)",
                          R"(C:\Users\ann\.volta\bin)", R"(D:\Apps\Microsoft VS Code\bin)",
                          R"(D:\Apps\Git\cmd)"));
  // The extra folder always comes after all the table rows.
  f.finder.set_extra_program_dir(fs::path(R"(C:\rt\node)"));
  EXPECT_EQ(f.finder.program_search_folders().back(), R"(C:\rt\node)");

  // Unset, empty or relative bases leave their rows out instead of searching the current folder;
  // an unset ProgramFiles is the usual folder.
  Finder sparse(FakeEnvironment{{"LOCALAPPDATA", ""}, {"APPDATA", R"(AppData\Roaming)"},
                                {"USERPROFILE", R"(C:\Users\ann)"}},
                PathStyle::Windows);
  // The empty LOCALAPPDATA and the relative APPDATA drop four rows, leaving the three profile rows
  // and the two rows under the default program folder.
  EXPECT_THAT(sparse.finder.program_search_folders(),
              ElementsAre(R"(C:\Users\ann\.local\bin)", R"(C:\Users\ann\.grok\bin)",
                          R"(C:\Users\ann\.volta\bin)", R"(C:\Program Files\Microsoft VS Code\bin)",
                          R"(C:\Program Files\Git\cmd)"));
}

// Posix has only the three HOME rows. An empty HOME leaves the extra folder alone, and a relative
// HOME gives an empty list.
TEST(SearchFolders, PosixProfileFolders) {
  Finder f(FakeEnvironment{{"HOME", "/home/ann"}});
  EXPECT_THAT(f.finder.program_search_folders(),
              ElementsAre("/home/ann/.local/bin", "/home/ann/.grok/bin", "/home/ann/.volta/bin"));
  Finder none(FakeEnvironment{{"HOME", ""}});
  none.finder.set_extra_program_dir(fs::path("/opt/node/bin"));
  EXPECT_THAT(none.finder.program_search_folders(), ElementsAre("/opt/node/bin"));
  Finder relative(FakeEnvironment{{"HOME", "home/ann"}});
  EXPECT_THAT(relative.finder.program_search_folders(), ElementsAre());
}

// The search order is .local/bin, then .volta/bin under HOME, then the extra folder, then the
// locator. Each file is removed in turn to expose the next place. clear_program_cache is needed
// after each removal, because the previous answer would otherwise still be served from the cache.
TEST(FindProgram, SearchesKnownFoldersThenExtraFolderThenTheSystem) {
  TempFolder home;
  TempFolder extra;
  TempFolder system;
  Finder f(FakeEnvironment{{"HOME", home.path().string()}});
  f.finder.set_extra_program_dir(extra.path());
  write_program(home / ".volta/bin/tool");
  write_program(home / ".local/bin/tool");
  write_program(extra / "tool");
  write_program(system / "tool");
  f.locator.answers["tool"] = {(system / "tool").string()};

  const auto tool = LaunchTool::claude_code;
  EXPECT_EQ(f.finder.find_program("tool", tool), home / ".local/bin/tool");
  fs::remove(home / ".local/bin/tool");
  f.finder.clear_program_cache();
  EXPECT_EQ(f.finder.find_program("tool", tool), home / ".volta/bin/tool");
  fs::remove(home / ".volta/bin/tool");
  f.finder.clear_program_cache();
  EXPECT_EQ(f.finder.find_program("tool", tool), extra / "tool");
  fs::remove(extra / "tool");
  f.finder.clear_program_cache();
  EXPECT_EQ(f.finder.find_program("tool", tool), system / "tool");
  // The locator was asked once: the earlier searches stopped at a known folder and never reached
  // it.
  EXPECT_THAT(f.locator.asked(), ElementsAre("tool"));
  fs::remove(system / "tool");
  f.finder.clear_program_cache();
  // The locator still names the system file, but that file is gone, so the check for a runnable
  // file rejects it and nothing is found.
  EXPECT_EQ(f.finder.find_program("tool", tool), std::nullopt);
}

// Locator lines are trimmed and checked in order. The empty line is skipped. The line with leading
// spaces names npm, which has no extension and is refused on Windows. The line ending in a
// carriage return is trimmed and names npm.cmd, which is taken.
TEST(FindProgram, SystemSearchTakesTheFirstRunnableLine) {
  TempFolder dir;
  write_program(dir / "npm");
  write_program(dir / "npm.cmd");
  Finder f(FakeEnvironment{}, PathStyle::Windows);
  f.locator.answers["npm"] = {"", "  " + (dir / "npm").string(), (dir / "npm.cmd").string() + "\r"};
  EXPECT_EQ(f.finder.find_program("npm", LaunchTool::claude_code), dir / "npm.cmd");
}

// A name that is empty or blank, or that holds a space, a colon or bytes above ASCII, is refused
// before any folder or the locator is consulted.
TEST(FindProgram, NamesThatAreNoProgramNames) {
  TempFolder dir;
  write_program(dir / "node");
  Finder f(FakeEnvironment{{"HOME", dir.path().string()}});
  for (const char* name : {"", "   ", "my tool", "c:tool", "n\xc3\xb6" "de"}) {
    EXPECT_EQ(f.finder.find_program(name, LaunchTool::claude_code), std::nullopt) << name;
  }
  // A path is answered as it stands, without any search.
  EXPECT_EQ(f.finder.find_program(" " + (dir / "node").string(), LaunchTool::claude_code), dir / "node");
  // A path to a missing file gives nothing; no search is made for its last part.
  EXPECT_EQ(f.finder.find_program((dir / "nodes").string(), LaunchTool::claude_code), std::nullopt);
  EXPECT_THAT(f.locator.asked(), ElementsAre());

  // Windows: C:\tools\node gives nothing although node.exe exists there.
  write_program(dir / "node.exe");
  // On Windows a path is also taken literally, with no extensions appended, which is why the path
  // without .exe fails below.
  Finder w(FakeEnvironment{}, PathStyle::Windows);
  EXPECT_EQ(w.finder.find_program((dir / "node.exe").string(), LaunchTool::claude_code), dir / "node.exe");
  EXPECT_EQ(w.finder.find_program((dir / "node").string(), LaunchTool::claude_code), std::nullopt);
  EXPECT_THAT(w.locator.asked(), ElementsAre());
}

// The cache key is the tool and the trimmed name. An entry is reused while it is younger than 5000
// ms.
TEST(FindProgram, AnswersAreCachedFiveSecondsPerToolAndName) {
  TempFolder home;
  TempFolder extra;
  Finder f(FakeEnvironment{{"HOME", home.path().string()}});

  // Not found is cached like a path.
  EXPECT_EQ(f.finder.find_program("npm", LaunchTool::claude_code), std::nullopt);
  write_program(home / ".local/bin/npm");
  // At 4999 ms the cached "not found" answer is still served, although the file now exists, and
  // the padded name hits the same entry.
  f.clock.advance(std::chrono::milliseconds(4'999));
  EXPECT_EQ(f.finder.find_program("  npm\t", LaunchTool::claude_code), std::nullopt);
  // Only the first lookup reached the locator.
  EXPECT_THAT(f.locator.asked(), ElementsAre("npm"));
  // Another tool is another entry.
  EXPECT_EQ(f.finder.find_program("npm", LaunchTool::codex_cli), home / ".local/bin/npm");
  // The claude_code entry is now exactly 5000 ms old, so it has expired and the search finds the
  // new file.
  f.clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(f.finder.find_program("npm", LaunchTool::claude_code), home / ".local/bin/npm");

  // A found path stays cached after the file went away...
  fs::remove(home / ".local/bin/npm");
  EXPECT_EQ(f.finder.find_program("npm", LaunchTool::claude_code), home / ".local/bin/npm");
  // ...until the cache is emptied.
  f.finder.clear_program_cache();
  EXPECT_EQ(f.finder.find_program("npm", LaunchTool::claude_code), std::nullopt);

  // Setting the same extra folder (also with a trailing separator) keeps the cache; another
  // folder empties it.
  write_program(extra / "npm");
  // Moving from no extra folder to this one empties the cache, so the cached "not found" for npm
  // gives way to the file in the extra folder.
  f.finder.set_extra_program_dir(extra.path());
  EXPECT_EQ(f.finder.find_program("npm", LaunchTool::claude_code), extra / "npm");
  fs::remove(extra / "npm");
  // The same folder with a trailing slash counts as unchanged. The cache survives, and the path of
  // the removed file is still returned.
  f.finder.set_extra_program_dir(fs::path(extra.path().string() + "/"));
  EXPECT_EQ(f.finder.find_program("npm", LaunchTool::claude_code), extra / "npm");
  // Clearing the extra folder is a change, so the cache is emptied and the search now fails.
  f.finder.set_extra_program_dir(std::nullopt);
  EXPECT_EQ(f.finder.find_program("npm", LaunchTool::claude_code), std::nullopt);
}

// On Windows the PATH built for a child process joins entries with ';'. The inherited entries come
// first and are kept verbatim. A folder already present, compared with either slash kind and with
// trailing separators ignored but letter case kept, is not added again. A quote in any base folder
// stops every addition.
TEST(ChildPath, WindowsRulesAsText) {
  const std::string nine =
      R"(C:\L\Programs\Microsoft VS Code\bin;C:\L\Programs\cursor\resources\app\bin;C:\L\Zed;)"
      R"(C:\R\npm;C:\U\.local\bin;C:\U\.grok\bin;C:\U\.volta\bin;)"
      R"(C:\Program Files\Microsoft VS Code\bin;C:\Program Files\Git\cmd)";
  // The base folders used by most cases; ProgramFiles is left unset, so those rows use the default
  // program folder.
  const std::map<std::string, std::string> bases{
      {"LOCALAPPDATA", R"(C:\L)"}, {"APPDATA", R"(C:\R)"}, {"USERPROFILE", R"(C:\U)"}};
  // Copies the bases and lays the case's own variables over them, replacing any key they share.
  const auto with = [&](std::map<std::string, std::string> extra) {
    auto vars = bases;
    for (auto& [k, v] : extra) vars[k] = v;
    return vars;
  };
  // nine lists the table rows in the same order as program_search_folders, so each expected value
  // reads as the inherited PATH followed by whatever rows remain.
  const struct {
    const char* what;
    std::map<std::string, std::string> vars;
    std::string expected;
  } cases[] = {
      {"PATH unset: one empty entry first", bases, ";" + nine},
      {"inherited entries first", with({{"PATH", R"(C:\Windows;"C:\a;b")"}}),
       R"(C:\Windows;"C:\a;b";)" + nine},
      {"a folder PATH holds in another spelling is not added",
       with({{"PATH", "C:/Program Files/Git/cmd/;c:\\L\\Zed"}}),
       R"(C:/Program Files/Git/cmd/;c:\L\Zed;C:\L\Programs\Microsoft VS Code\bin;)"
       R"(C:\L\Programs\cursor\resources\app\bin;C:\R\npm;C:\U\.local\bin;C:\U\.grok\bin;)"
       R"(C:\U\.volta\bin;C:\Program Files\Microsoft VS Code\bin)"},
      {"another letter case is another folder", with({{"PATH", R"(c:\program files\git\cmd)"}}),
       R"(c:\program files\git\cmd;)" + nine},
      {"a quote in a base folder keeps the inherited value", with({{"PATH", R"(C:\x)"}, {"APPDATA", R"(C:\"R)"}}),
       R"(C:\x)"},
      {"unset bases add no relative folders",
       {{"PATH", R"(C:\x)"}},
       R"(C:\x;C:\Program Files\Microsoft VS Code\bin;C:\Program Files\Git\cmd)"},
  };
  // Each case gets a fresh finder, so no state carries over between cases.
  for (const auto& c : cases) {
    Finder f(FakeEnvironment(c.vars), PathStyle::Windows);
    EXPECT_EQ(f.finder.build_child_path(), c.expected) << c.what;
  }
}

// Posix joins with ':'. The inherited .grok/bin entry, written with a trailing slash, stops that
// row from being added again. The extra folder comes after the profile rows.
TEST(ChildPath, PosixForm) {
  Finder f(FakeEnvironment{{"HOME", "/home/ann"}, {"PATH", "/usr/bin:/home/ann/.grok/bin/"}});
  f.finder.set_extra_program_dir(fs::path("/opt/node/bin"));
  EXPECT_EQ(f.finder.build_child_path(),
            "/usr/bin:/home/ann/.grok/bin/:/home/ann/.local/bin:/home/ann/.volta/bin:/opt/node/bin");

  // An empty entry would be the current folder here: an unset or empty PATH adds none.
  Finder unset(FakeEnvironment{{"HOME", "/h"}});
  EXPECT_EQ(unset.finder.build_child_path(), "/h/.local/bin:/h/.grok/bin:/h/.volta/bin");
  Finder empty(FakeEnvironment{{"HOME", "/h"}, {"PATH", ""}});
  EXPECT_EQ(empty.finder.build_child_path(), "/h/.local/bin:/h/.grok/bin:/h/.volta/bin");
  // Neither PATH nor HOME is set, so the result is empty.
  Finder nothing(FakeEnvironment{});
  EXPECT_EQ(nothing.finder.build_child_path(), "");

  // A HOME containing ':' would split into separate entries, so all its rows are dropped and only
  // the inherited PATH remains.
  Finder colon(FakeEnvironment{{"HOME", "/h:x"}, {"PATH", "/usr/bin"}});
  EXPECT_EQ(colon.finder.build_child_path(), "/usr/bin");

  // A child that starts in a repository must not run the repository's programs: an unset HOME
  // adds nothing relative.
  Finder no_home(FakeEnvironment{{"PATH", "/usr/bin"}});
  EXPECT_EQ(no_home.finder.build_child_path(), "/usr/bin");
}

// The free functions share one process-wide finder. The extra folder is set back to none at the
// end, so later tests do not inherit it. That change also empties the cache, which is why the
// final lookup fails.
TEST(ProcessFinder, FindsProgramsInTheExtraFolder) {
  TempFolder extra;
  write_program(extra / "veltrane-test-program");
  set_extra_program_dir(extra.path());
  EXPECT_EQ(find_program("veltrane-test-program", LaunchTool::claude_code), extra / "veltrane-test-program");
  // The folder must appear as its own entry once the child PATH is split on ':'.
  EXPECT_THAT(common::split_path_list(build_child_path(), PathStyle::Posix), ::testing::Contains(extra.path().string()));
  set_extra_program_dir(std::nullopt);
  EXPECT_EQ(find_program("veltrane-test-program", LaunchTool::claude_code), std::nullopt);
}

}  // namespace
}  // namespace veltrane::host
