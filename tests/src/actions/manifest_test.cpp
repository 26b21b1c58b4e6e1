// Reading a workspace's actions with the real python3 and the package as the helper installs it.
#include "src/actions/scripts.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::TempFolder;
using test::write_text;

// VELTRANE_SOURCE_DIR comes from the build, so the fixtures are read from the source tree wherever
// the test runs.
const fs::path kFixtures = fs::path(VELTRANE_SOURCE_DIR) / "tests" / "fixtures" / "actions";

class ReadActions : public ::testing::Test {
 protected:
  // A home with the package installed and a workspace whose actions folder is a copy of `fixture`
  // (none: empty).
  ActionsSetup setup(const char* fixture, PythonSettings settings = {}) {
    const fs::path folder = temp_ / "workspaces" / "ws" / "actions";
    fs::create_directories(folder);
    // A null fixture leaves the actions folder empty for the test to fill.
    if (fixture) fs::copy(kFixtures / fixture, folder, fs::copy_options::recursive);
    // temp_/home is passed as the home, while the actions folder sits inside the workspace under
    // it.
    auto made = scan_actions_folder(temp_ / "home", folder, settings);
    EXPECT_TRUE(made.has_value()) << made.error();
    return *made;
  }

  // Checks for a folder-wide failure: no entries, no index, and a single error whose file is
  // blank. Any other error count returns the errors as JSON, so the caller's comparison prints
  // them.
  static std::string only_error(const PythonActions& actions) {
    EXPECT_TRUE(actions.entries.empty());
    EXPECT_TRUE(actions.index.empty());
    if (actions.errors.size() != 1) return "errors: " + json(actions.errors).dump();
    EXPECT_EQ(actions.errors[0]["file"], "");
    return actions.errors[0]["error"].get<std::string>();
  }

  TempFolder temp_;
};

TEST_F(ReadActions, StudioFolderGivesItsActionsAndBrokenFiles) {
  ActionsSetup studio = setup("studio");
  const auto start = std::chrono::steady_clock::now();
  // One read covers the whole studio folder; the 60s bound only catches a hang.
  PythonActions actions = read_actions(studio, ComputerConfig{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

  const json expected_first = json::parse(R"json({
    "id": "publish_shot", "name": "Publish shot",
    "description": "Copies the shot's renders to the publish folder.",
    "applies_to": "task", "interactive": false,
    "inputs": [
      {"key": "shot_name", "label": "Shot name", "type": "text", "required": false},
      {"key": "step", "label": "Step", "type": "choice", "required": true,
       "options": ["layout", "anim", "lighting"]},
      {"key": "source", "label": "Render folder", "type": "path", "required": false},
      {"key": "frames", "label": "Frames", "type": "number", "required": false, "default": null},
      {"key": "notify", "label": "Notify", "type": "boolean", "required": false, "default": true}
    ],
    "outputs": [{"key": "published_path", "label": "Published path"},
                {"key": "count", "label": "Files copied"}],
    "interpreter": "maya", "folder": true, "file": "a_publish.py"})json");
  const json expected_second = json::parse(R"json({
    "id": "export_PDF_report", "name": "Export pdf report",
    "description": "Writes the board's report as a PDF.", "applies_to": "any",
    "interactive": false, "inputs": [], "file": "a_publish.py"})json");
  const json expected_third = json::parse(R"json({
    "id": "send_for_review", "name": "Send for review", "description": "", "applies_to": "board",
    "interactive": true, "inputs": [], "file": "b_review.py"})json");
  // Asserted so the indexing below stays in range; on failure the errors are printed.
  ASSERT_EQ(actions.entries.size(), 3u) << json(actions.errors).dump();
  EXPECT_EQ(actions.entries[0].dump(), expected_first.dump());  // keys in the package's order
  EXPECT_EQ(actions.entries[1].dump(), expected_second.dump());
  EXPECT_EQ(actions.entries[2].dump(), expected_third.dump());
  // The index maps each action id to its file and interpreter, with the interpreter blank when
  // none is named. It is ordered by id because it is a std::map.
  EXPECT_EQ(actions.index, (std::map<std::string, ActionIndexEntry>{
                               {"export_PDF_report", {"a_publish.py", ""}},
                               {"publish_shot", {"a_publish.py", "maya"}},
                               {"send_for_review", {"b_review.py", ""}}}));
  // Errors are reported per file. A second file that reuses an id loses to the file read first,
  // syntax errors and exceptions raised at import carry their line, and a function named after one
  // of the helper's own actions is refused.
  EXPECT_EQ(json(actions.errors), json::parse(R"json([
    {"file": "b_review.py", "error": "export_PDF_report is already an action in a_publish.py"},
    {"file": "c_broken.py", "error": "SyntaxError: expected ':' (line 5)"},
    {"file": "d_raises.py", "error": "ConnectionError: the licence server is down (line 5)"},
    {"file": "e_reserved.py", "error": "'open' is one of the helper's own actions; rename the function"}
  ])json"));
  // No compiled files were left in the actions folder or the package.
  EXPECT_FALSE(fs::exists(studio.actions_folder / "__pycache__"));
  EXPECT_FALSE(fs::exists(studio.package_folder / "veltrane" / "__pycache__"));
}

TEST_F(ReadActions, ChildSeesOnlyItsOwnEnvironmentInTheActionsFolder) {
  ActionsSetup probe = setup(nullptr);
  // The action's description reports what the child saw: five variables, its working folder and
  // the first entry of sys.path.
  write_text(probe.actions_folder / "probe.py", R"py(import os, sys
from veltrane import action

SEEN = ["PYTHONDONTWRITEBYTECODE", "STUDIO", "VELTRANE_PROBE", "HOME", "PYTHONPATH"]


@action(description=repr([os.environ.get(n) for n in SEEN] + [os.getcwd(), sys.path[0]]))
def probe(run):
    pass
)py");
  ::setenv("VELTRANE_PROBE", "the helper's own", 1);
  ComputerConfig computer;
  // Expected: PYTHONDONTWRITEBYTECODE is 1, STUDIO comes from the computer env, the helper's
  // VELTRANE_PROBE is withheld, and HOME is passed on. PYTHONPATH puts the package folder before
  // the configured /studio/lib, and both cwd and sys.path[0] are the actions folder.
  computer.env = {{"STUDIO", "north"}, {"PYTHONPATH", "/studio/lib"}};
  PythonActions actions = read_actions(probe, computer);
  ASSERT_EQ(actions.entries.size(), 1u) << json(actions.errors).dump();
  const char* home = std::getenv("HOME");
  const std::string folder = probe.actions_folder.string();
  EXPECT_EQ(actions.entries[0]["description"],
            fmt::format("['1', 'north', None, {}, '{}:/studio/lib', '{}', '{}']",
                        home ? fmt::format("'{}'", home) : "None",
                        probe.package_folder.string(), folder, folder));
}

// Action files named like the package or a module it uses are read as actions, never imported in
// their place: the folder's other actions stay.
TEST_F(ReadActions, FilesNamedLikeModulesShadowNothing) {
  // Each name gets a fresh folder. The shadow file would stop the interpreter if it were imported,
  // yet render is still the only action found.
  for (const char* shadow : {"platform.py", "json.py", "veltrane.py"}) {
    SCOPED_TRACE(shadow);
    TempFolder fresh;
    const fs::path folder = fresh / "workspaces" / "ws" / "actions";
    fs::create_directories(folder);
    write_text(folder / "render.py", R"py(from veltrane import action


@action(description="Renders")
def render(run):
    pass
)py");
    write_text(folder / shadow, "raise SystemExit('shadowed')\n");
    auto made = scan_actions_folder(fresh / "home", folder, {});
    ASSERT_TRUE(made.has_value()) << made.error();
    const PythonActions actions = read_actions(*made, ComputerConfig{});
    ASSERT_EQ(actions.entries.size(), 1u) << json(actions.errors).dump();
    EXPECT_EQ(actions.entries[0]["id"], "render");
  }
}

TEST_F(ReadActions, FolderWithoutLoadableFilesStartsNothing) {
  // A Python that cannot start would turn any run into an error.
  ActionsSetup shared_only = setup(nullptr, {{"/no/such/python"}, {}});
  // _shared.py, .hidden.py and Action.PY are not loaded, so with only these files the missing
  // interpreter never starts and the result is empty.
  write_text(shared_only.actions_folder / "_shared.py", "raise SystemExit(1)\n");
  write_text(shared_only.actions_folder / ".hidden.py", "");
  write_text(shared_only.actions_folder / "Action.PY", "");
  EXPECT_EQ(read_actions(shared_only, ComputerConfig{}), PythonActions{});

  // One loadable file is enough to start the interpreter, and its start failure becomes the
  // folder's single error.
  write_text(shared_only.actions_folder / "real.py", "");
  EXPECT_EQ(only_error(read_actions(shared_only, ComputerConfig{})),
            "Could not start /no/such/python: No such file or directory");
}

// Every failure becomes a single folder error. A blank command names an interpreter called "". A
// crash reports its last non-blank stderr line, trimmed. Missing or unparsable output, or a
// non-zero exit, reports the exit code even when JSON was printed, and a kill reports the signal.
TEST_F(ReadActions, FailuresBecomeOneErrorForTheFolder) {
  const struct {
    const char* name;
    InterpreterCommand python;
    std::string error;
  } cases[] = {
      {"no interpreter", {" "},
       "This helper has no interpreter called \"\": add it under \"interpreters\" in its config.json"},
      {"a crash with a traceback",
       {"/bin/sh", "-c", "echo 'Traceback (most recent call last):' >&2; "
                         "echo '  ValueError: bad folder  ' >&2; echo >&2; exit 1"},
       "/bin/sh could not read the actions: ValueError: bad folder"},
      {"nothing written, exit code 0", {"/bin/sh", "-c", "true"},
       "/bin/sh could not read the actions (exit code: 0)"},
      {"an answer that is not JSON", {"/bin/sh", "-c", "echo '{not json'"},
       "/bin/sh could not read the actions (exit code: 0)"},
      {"JSON but a failed exit", {"/bin/sh", "-c", "echo '{}'; exit 3"},
       "/bin/sh could not read the actions (exit code: 3)"},
      {"killed", {"/bin/sh", "-c", "kill -9 $$"}, "/bin/sh could not read the actions (signal: 9)"},
  };
  for (const auto& c : cases) {
    ActionsSetup broken = setup(nullptr, {c.python, {}});
    write_text(broken.actions_folder / "a.py", "");
    EXPECT_EQ(only_error(read_actions(broken, ComputerConfig{})), c.error) << c.name;
    // Clearing the workspaces lets the next case's setup start from an empty actions folder.
    fs::remove_all(temp_ / "workspaces");
  }
}

TEST_F(ReadActions, AnAnswerWithoutLinesStillParses) {
  // The answer is one line padded with spaces. It still parses, and an entry without an
  // interpreter is indexed with a blank one.
  ActionsSetup answering = setup(nullptr, {{"/bin/sh", "-c",
      "printf '  {\"actions\": [{\"id\": \"x\", \"file\": \"a.py\"}], \"errors\": []}  \\n'"}, {}});
  write_text(answering.actions_folder / "a.py", "");
  PythonActions actions = read_actions(answering, ComputerConfig{});
  EXPECT_EQ(actions.index, (std::map<std::string, ActionIndexEntry>{{"x", {"a.py", ""}}}));
  EXPECT_TRUE(actions.errors.empty());
}

TEST_F(ReadActions, AHangingInterpreterIsKilledAtTheLimit) {
  // The shell waits on one sleep and leaves another in the background, so only a kill at the limit
  // ends the read. The 10s bound shows the read did not wait for the 30s sleeps.
  ActionsSetup hanging =
      setup(nullptr, {{"/bin/sh", "-c", "sleep 30 & sleep 30; echo late"}, {}});
  write_text(hanging.actions_folder / "a.py", "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(only_error(read_actions(hanging, ComputerConfig{}, {.manifest_limit = 1s})),
            "Reading the actions took longer than 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ReadActions, ScanForAPairedWorkspace) {
  // A blank actions setting, here spaces and a tab, means the workspace's own actions folder,
  // which the scan creates. python and interpreters are taken from the computer config.
  const WorkspaceFolder workspace{temp_ / "home", temp_ / "home" / "workspaces" / "ws"};
  ComputerConfig computer;
  computer.python = {"python3"};
  computer.interpreters = {{"maya", {"mayapy"}}};
  WorkspaceConfig config;
  config.actions = "  \t ";
  auto made = scan_actions_folder(workspace, config, computer);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->actions_folder, workspace.dir / "actions");
  EXPECT_TRUE(fs::is_directory(workspace.dir / "actions"));
  EXPECT_EQ(made->python, computer.python);
  EXPECT_EQ(made->interpreters, computer.interpreters);

  // A set actions path is used as given and is created when missing.
  config.actions = (temp_ / "studio actions").string();
  made = scan_actions_folder(workspace, config, computer);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->actions_folder, temp_ / "studio actions");
  EXPECT_TRUE(fs::is_directory(temp_ / "studio actions"));
}

}  // namespace
}  // namespace veltrane::helper
