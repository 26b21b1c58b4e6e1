// The built helper's `status`, `actions` and `apps` commands against fake workspaces: every
// pairing state, storage roots of all three kinds, the offered apps from a fixture ProgramFiles,
// the service through a scripted service manager, and the app list changed and shown.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "src/home/address.hpp"
#include "src/home/home.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/helper_process.hpp"
#include "tests/support/process_result.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using test::FakeWorkspace;
using test::read_text;
using test::TempFolder;
using test::write_text;
using ::testing::HasSubstr;

using test::Ran;

// A helper home with its surroundings: a system tree where apps are installed, a ProgramFiles
// tree, a profile folder, and a `systemctl` on PATH that says the service is not installed.
struct Computer {
  // home and pf are built from root, so root must stay declared first, because members are
  // initialised in declaration order.
  TempFolder root;
  std::filesystem::path home = root / "home";
  std::string pf = (root / "pf").string();

  // The fake systemctl prints a not-found load state, which the status report shows as the service
  // not being installed. owner_all makes the script executable.
  Computer() {
    const auto systemctl = root / "bin" / "systemctl";
    write_text(systemctl, "#!/bin/sh\nprintf 'LoadState=not-found\\nActiveState=inactive\\n'\n");
    std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
  }

  // program writes a placeholder file under root, creating its folders, and returns its full path
  // as text.
  std::string program(const std::string& relative) {
    write_text(root / relative, "program");
    return (root / relative).string();
  }

  // run starts the built helper with this home. App discovery points at the sys tree and the
  // ProgramFiles folders, the profile folder is set, and the XDG data folder does not exist.
  // root/bin comes first on PATH for the fake systemctl.
  Ran run(std::vector<std::string> args) const {
    return test::run_helper(home, args,
                            test::helper_environment({{"VELTRANE_APPS_ROOT", (root / "sys").string()},
                                                      {"ProgramFiles", pf},
                                                      {"ProgramFiles(x86)", (root / "pf86").string()},
                                                      {"HOME", (root / "profile").string()},
                                                      {"XDG_DATA_DIRS", (root / "no-data").string()}},
                                                     root / "bin"));
  }

  // pair runs the pair command without opening a browser or starting run. It returns the folder
  // that the home keeps for that workspace.
  WorkspaceFolder pair(FakeWorkspace& workspace, const std::string& name) {
    Ran paired = run({"pair", workspace.address(), "--name", name, "--no-browser", "--no-run"});
    EXPECT_EQ(paired.code, 0) << paired.err;
    return workspace_folder(home, workspace.address());
  }
};

// Blocks of a multi-workspace report come in workspace-folder order.
std::string in_folder_order(std::vector<std::pair<std::string, std::string>> blocks, const std::string& separator) {
  // Blocks are sorted by their address's folder name, as the helper orders them. The separator
  // goes only between blocks, so three blocks give b1, sep, b2, sep, b3.
  std::sort(blocks.begin(), blocks.end(),
            [](const auto& a, const auto& b) { return workspace_folder_name(a.first) < workspace_folder_name(b.first); });
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? separator : "") + blocks[i].second;
  return out;
}

// There are three pairings: one the workspace still knows, one the workspace removed, and one
// whose secret file is deleted.
TEST(ReportsEndToEnd, StatusOfAPairedARemovedAndAnUnreadableWorkspace) {
  Computer computer;
  const auto projects = computer.root / "projects";
  std::filesystem::create_directories(projects);
  computer.program("sys/usr/autodesk/maya2024/bin/maya");
  // This found app is removed below, so it disappears from the Apps line while its path stays in
  // config.json.
  const auto hidden = computer.program("sys/opt/blender-4.2/blender");
  const auto tool = computer.program("tools/tool");

  FakeWorkspace paired;
  paired.set_helper_record({{"online", true}});
  const auto paired_folder = computer.pair(paired, "Studio");
  // The storage roots are one with an existing Linux path, one whose Linux path is missing, and
  // one with only a Windows path. An entry without a name and a non-object are not reported.
  paired.set_self_extras(base::Json::array({
                             {{"name", "projects"}, {"linux", projects.string()}, {"windows", "P:/"}},
                             {{"name", "archive"}, {"linux", (computer.root / "archive").string()}},
                             {{"name", "renders"}, {"windows", "R:/"}},
                             {{"path", "no name"}},
                             "not an object",
                         }),
                         nullptr);
  FakeWorkspace removed;
  const auto removed_folder = computer.pair(removed, "Box");
  // The fake workspace drops its helper record, so this pairing reports the helper as removed.
  removed.remove_helper();
  FakeWorkspace unreadable;
  const auto unreadable_folder = computer.pair(unreadable, "Laptop");
  // Without its secret this pairing reads as unknown, and the check on GET /self below shows that
  // no request reached that workspace.
  std::filesystem::remove(unreadable_folder.dir / "secret");

  ASSERT_EQ(computer.run({"apps", "add", tool, "--name", "Tool"}).code, 0);
  ASSERT_EQ(computer.run({"apps", "remove", "blender-4.2"}).code, 0);

  // The status report runs across all three pairings at once, because no --workspace is given.
  const Ran status = computer.run({"status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.err, "");
  const std::string workspaces = in_folder_order(
      {
          {paired.address(), "Workspace  " + paired.address() + "\n"
                             "Helper     Studio (hlp_1)\n"
                             "Secret     kept in the workspace's folder\n"
                             "Paired     yes, a personal helper of Ada Lovelace\n"
                             "Online     yes\n"
                             "Storage    projects at " + projects.string() + "\n"
                             "           archive: " + (computer.root / "archive").string() + " is not there\n"
                             "           renders: no path for this system\n"
                             "Actions    " + (paired_folder.dir / "actions").string() + "\n"},
          {removed.address(), "Workspace  " + removed.address() + "\n"
                              "Helper     Box (hlp_1)\n"
                              "Secret     kept in the workspace's folder\n"
                              "Paired     no: the workspace removed this helper\n"
                              "Actions    " + (removed_folder.dir / "actions").string() + "\n"},
          {unreadable.address(), "Workspace  " + unreadable.address() + "\n"
                                 "Helper     Laptop (hlp_1)\n"
                                 "Secret     kept in the workspace's folder\n"
                                 "Paired     unknown: could not read " + (unreadable_folder.dir / "secret").string() +
                                     ": No such file or directory\n"},
      },
      "\n");
  // Workspace blocks are joined by blank lines. One more blank line comes before the computer-wide
  // Apps and Service lines, which name apps by display name.
  EXPECT_EQ(status.out, workspaces + "\n"
                                     "Apps       Maya 2024, Tool\n"
                                     "Service    not installed\n");
  EXPECT_THAT(read_text(computer.home / "config.json"), HasSubstr(hidden));
  EXPECT_EQ(unreadable.requests("GET", "/self").size(), 0u);

  // One workspace by --workspace; a computer offering nothing says so.
  ASSERT_EQ(computer.run({"apps", "remove", "maya-2024"}).code, 0);
  ASSERT_EQ(computer.run({"apps", "remove", "my-tool"}).code, 0);
  // With --workspace only that workspace's block is shown, still followed by the computer-wide
  // lines.
  const Ran one = computer.run({"status", "--workspace", removed.address()});
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(one.out, "Workspace  " + removed.address() + "\n"
                     "Helper     Box (hlp_1)\n"
                     "Secret     kept in the workspace's folder\n"
                     "Paired     no: the workspace removed this helper\n"
                     "Actions    " + (removed_folder.dir / "actions").string() + "\n"
                     "\n"
                     "Apps       none found\n"
                     "Service    not installed\n");
}

// With no pairing, both commands exit with 2 and print only the not-paired message on stderr.
TEST(ReportsEndToEnd, StatusAndActionsNeedAPairing) {
  Computer computer;
  for (const char* command : {"status", "actions"}) {
    const Ran ran = computer.run({command});
    EXPECT_EQ(ran.code, 2) << command;
    EXPECT_EQ(ran.err, "This computer is not paired yet. Run: veltrane-helper pair <workspace>\n") << command;
  }
}

TEST(ReportsEndToEnd, ActionsRowsSkippedFilesAndExitCodes) {
  Computer computer;
  FakeWorkspace first;
  FakeWorkspace second;
  const auto first_folder = computer.pair(first, "One");
  const auto second_folder = computer.pair(second, "Two");

  // Only the first workspace, so no address header; its folder is made and is empty.
  const Ran empty = computer.run({"actions", "--workspace", first.address()});
  // The actions folder is created when missing, and an empty folder prints a hint instead of rows.
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "No actions yet. Put Python files that use `import veltrane` in " +
                           (first_folder.dir / "actions").string() + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(first_folder.dir / "actions"));

  // There are three actions. The second has a non-ASCII name and an empty interpreter, which still
  // shows as python. The third is a bare @action, whose name comes from its id and which applies
  // to "any".
  write_text(second_folder.dir / "actions" / "shots.py",
             "from veltrane import action\n\n"
             "@action(name=\"Publish shot\", applies_to=\"task\")\n"
             "def publish_shot(run):\n    return None\n\n"
             "@action(name=\"Übersicht 日本\", applies_to=\"board\", interpreter=\"\")\n"
             "def overview(run):\n    return None\n\n"
             "@action\n"
             "def a_very_long_action_id_beyond_the_column(run):\n    return None\n");
  // This file does not parse. It is reported once on stderr and makes the exit code 1, while
  // shots.py is still listed.
  write_text(second_folder.dir / "actions" / "broken.py", "def broken(:\n");

  const Ran both = computer.run({"actions"});
  EXPECT_EQ(both.code, 1);
  // The columns are padded to fixed widths. The over-long id is not cut and only pushes its own
  // row wider.
  const std::string rows =
      second.address() + "\n" +
      "publish_shot             Publish shot                     task   python     shots.py\n"
      "overview                 Übersicht 日本                     board  python     shots.py\n"
      "a_very_long_action_id_beyond_the_column A very long action id beyond the column any    python     shots.py\n";
  // In a listing of several workspaces, each block starts with its address line, including the
  // empty one with its hint.
  EXPECT_EQ(both.out, in_folder_order({{first.address(), first.address() + "\nNo actions yet. Put Python files that use "
                                                                           "`import veltrane` in " +
                                                                           (first_folder.dir / "actions").string() + "\n"},
                                       {second.address(), rows}},
                                      "\n"));
  EXPECT_THAT(both.err, ::testing::StartsWith("Skipped broken.py: "));
  // Exactly one line on stderr, for broken.py.
  EXPECT_EQ(std::count(both.err.begin(), both.err.end(), '\n'), 1);

  // An actions folder that cannot be made is reported, and the other workspace is still listed.
  const auto in_the_way = computer.root / "in-the-way";
  write_text(in_the_way, "a file");
  auto config = *base::parse_json(read_text(first_folder.dir / "config.json"));
  // The pairing's config.json key "actions" moves that workspace's actions folder.
  config["actions"] = (in_the_way / "actions").string();
  write_text(first_folder.dir / "config.json", config.dump());
  const Ran unmade = computer.run({"actions"});
  EXPECT_EQ(unmade.code, 1);
  EXPECT_THAT(unmade.err, HasSubstr("could not create " + (in_the_way / "actions").string() + ": "));
  EXPECT_THAT(unmade.out, HasSubstr(rows));
}

// An empty home lists no apps and names its config.json as the place to add some.
TEST(ReportsEndToEnd, AppsListAddRemoveRestore) {
  Computer computer;
  const std::string config_file = (computer.home / "config.json").string();
  const Ran none = computer.run({"apps"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "No apps found. Add your own under \"apps\" in " + config_file + "\n");

  const auto maya = computer.program("sys/usr/autodesk/maya2024/bin/maya");
  std::filesystem::create_directories(computer.pf);
  const auto nuke = computer.program("tools/Nuke15.1v1.exe");
  const auto wide = computer.program("tools/wide");

  // An added app takes the file's stem as its name and "my-" plus the lower-cased name as its id.
  // A name with no ASCII letters, like the second one, leaves just "my".
  const Ran added = computer.run({"apps", "add", nuke});
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "Added Nuke15.1v1 as my-nuke15.1v1.\n");
  EXPECT_EQ(computer.run({"apps", "add", wide, "--name", "日本語ツール"}).out, "Added 日本語ツール as my.\n");

  // The same path cannot be added twice, even under another name, and the error names the new
  // name.
  const Ran again = computer.run({"apps", "add", nuke, "--name", "Other"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "Other is already added.\n");
  EXPECT_EQ(computer.run({"apps", "add", "/no/such/thing"}).err, "Nothing is at /no/such/thing.\n");

  // Each row shows id, name, a state of found, added or removed, and the path, in padded columns.
  const std::string list_before = "maya-2024                Maya 2024                    found      " + maya + "\n" +
                                  "my-nuke15.1v1            Nuke15.1v1                   added      " + nuke + "\n" +
                                  "my                       日本語ツール                       added      " + wide + "\n";
  const Ran listed = computer.run({"apps", "list"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out, list_before);
  EXPECT_EQ(computer.run({"apps"}).out, list_before);

  // The rows show several cases. Ids are matched exactly, so a trailing space matches nothing. A
  // path that no app has, here the ProgramFiles folder, can still be removed and restored.
  // Restoring something not removed exits with 1.
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } steps[] = {
      {{"apps", "remove", "maya-2024"}, 0, "Removed maya-2024.\n", ""},
      {{"apps", "remove", "my"}, 0, "Removed my.\n", ""},
      {{"apps", "remove", "my "}, 1, "", "This computer has no app called my . See veltrane-helper apps list.\n"},
      {{"apps", "remove", computer.pf}, 0, "Removed " + computer.pf + ".\n", ""},
      {{"apps", "restore", "nothing-like-it"}, 1, "", "That app is not removed on this computer.\n"},
  };
  for (const auto& step : steps) {
    const Ran ran = computer.run(step.args);
    EXPECT_EQ(ran.code, step.code) << step.args.back();
    EXPECT_EQ(ran.out, step.out) << step.args.back();
    EXPECT_EQ(ran.err, step.err) << step.args.back();
  }
  // The removed found app is listed as removed. The removed added app is gone from the list
  // entirely.
  EXPECT_EQ(computer.run({"apps"}).out, "maya-2024                Maya 2024                    removed    " + maya + "\n" +
                                            "my-nuke15.1v1            Nuke15.1v1                   added      " + nuke + "\n");
  const auto config = *base::parse_json(read_text(computer.home / "config.json"));
  // hidden_apps keeps removed paths in the order they were removed, the ProgramFiles folder
  // included.
  EXPECT_EQ(config["hidden_apps"], base::Json::array({maya, computer.pf}));

  // Restoring takes the id or the path and drops it from hidden_apps, so the found app shows as
  // found again.
  EXPECT_EQ(computer.run({"apps", "restore", "maya-2024"}).out, "Put maya-2024 back.\n");
  EXPECT_EQ(computer.run({"apps", "restore", computer.pf}).out, "Put " + computer.pf + " back.\n");
  EXPECT_EQ(computer.run({"apps"}).out, "maya-2024                Maya 2024                    found      " + maya + "\n" +
                                            "my-nuke15.1v1            Nuke15.1v1                   added      " + nuke + "\n");

  // A configuration that cannot be read: the list and remove stop on it, naming it once.
  write_text(computer.home / "config.json", "{broken");
  // An unreadable config.json stops the list with exit code 1, no stdout, and one error naming the
  // file.
  const Ran list = computer.run({"apps"});
  EXPECT_EQ(list.code, 1);
  EXPECT_EQ(list.out, "");
  EXPECT_THAT(list.err, ::testing::StartsWith(config_file + " is not valid: "));
  const Ran broken = computer.run({"apps", "remove", "maya-2024"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_THAT(broken.err, ::testing::StartsWith(config_file + " is not valid: "));
  // The remove reports only the invalid file, without a failed-move message, and leaves the file's
  // bytes as they were.
  EXPECT_EQ(broken.err.find("Could not move"), std::string::npos);
  EXPECT_EQ(read_text(computer.home / "config.json"), "{broken");
}

}  // namespace
}  // namespace veltrane::helper
