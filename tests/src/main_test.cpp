// The built veltrane-helper, end to end: its command line, the not-paired answer and the move of
// an older home, each in a temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "tests/support/temp_folder.hpp"

using veltrane::test::read_text;
using veltrane::test::TempFolder;
using veltrane::test::write_text;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the helper with `args`; HOME and XDG_CONFIG_HOME point into a scratch folder so that no
// test ever reaches the account's real helper home.
Result helper(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env = {},
              const std::optional<std::filesystem::path>& working_dir = std::nullopt) {
  static TempFolder account;
  auto environment = veltrane::base::current_environment();
  veltrane::base::set_environment_variable(environment, "HOME", account.path().string());
  veltrane::base::set_environment_variable(environment, "XDG_CONFIG_HOME", (account / "config").string());
  std::erase_if(environment, [](const std::string& e) { return e.starts_with("VELTRANE_HELPER_"); });
  for (const auto& [k, v] : env) veltrane::base::set_environment_variable(environment, k, v);
  veltrane::base::SpawnOptions spawn;
  spawn.program = VELTRANE_HELPER_EXE;
  spawn.args = std::move(args);
  spawn.environment = environment;
  spawn.working_dir = working_dir;
  spawn.stdin_mode = veltrane::base::StdioMode::null;
  veltrane::base::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  auto run = veltrane::base::run_process(spawn, options);
  if (!run) {
    ADD_FAILURE() << "could not start the helper: " << run.error().text();
    return {};
  }
  EXPECT_TRUE(run->status.exited());
  return {run->status.code, run->out, run->err};
}

TEST(HelperBinary, HelpAndVersion) {
  const Result help = helper({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, StartsWith("Runs things on this computer for your Veltrane workspaces"));
  EXPECT_THAT(help.out, HasSubstr("Usage: veltrane-helper [OPTIONS] <COMMAND>"));
  EXPECT_EQ(help.err, "");

  const Result version = helper({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "veltrane-helper 0.2.27 (d169d76)\n");

  const Result bare = helper({});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_THAT(bare.err, HasSubstr("Usage: veltrane-helper [OPTIONS] <COMMAND>"));

  const Result service_help = helper({"help", "service"});
  EXPECT_EQ(service_help.code, 0);
  EXPECT_THAT(service_help.out, HasSubstr("Usage: veltrane-helper service [OPTIONS] <COMMAND>"));
}

TEST(HelperBinary, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--managed"},
      {"service"},
      {"service", "--home", "/tmp"},
      {"pair", "https://team.example", "--workspace", "x"},
      {"rename"},
      {"pair"},
      {"agents", "link"},
      {"status", "--version"},
      {"stat"},
      {"status", "-x"},
      {"status", "--workspace"},
      {"rename", "bad\xFF"},
  };
  for (const auto& args : cases) {
    const Result r = helper(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_FALSE(r.err.empty()) << args[0];
  }
}

TEST(HelperBinary, EmptyHomeIsNotPaired) {
  TempFolder home;
  const Result by_option = helper({"--home", home.path().string(), "status"});
  EXPECT_EQ(by_option.code, 2);
  EXPECT_EQ(by_option.err, "This computer is not paired yet. Run: veltrane-helper pair <workspace>\n");
  EXPECT_EQ(by_option.out, "");

  const Result by_variable = helper({"status"}, {{"VELTRANE_HELPER_HOME", home.path().string()}});
  EXPECT_EQ(by_variable.code, 2);
  EXPECT_EQ(by_variable.err, by_option.err);
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));  // nothing is created for a look
}

TEST(HelperBinary, MovesAnOlderHomeOnStart) {
  TempFolder home;
  write_text(home / "config.json", R"({
  "workspace": "https://Team.Example:443",
  "helper_id": "h-1",
  "name": "Desk",
  "secret_store": "file",
  "apps": [{"id": "b", "name": "Blender", "path": "/usr/bin/blender"}],
  "env": {"K": "v"}
})");
  write_text(home / "secret", "s3cret");
  write_text(home / "actions" / "hello.py", "print('hi')");
  write_text(home / "status.json", "{}");

  // --workspace before the command, by host: found in its new folder. (A ".example" address never
  // resolves, so the workspace is unknown.)
  const Result status = helper({"--workspace", "team.example", "--home", home.path().string(), "status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_THAT(status.out, StartsWith("Workspace  https://Team.Example:443\nHelper     Desk (h-1)\n"
                                     "Secret     kept in the workspace's folder\nPaired     unknown: "));

  const auto ws = home / "workspaces" / "team.example";
  EXPECT_EQ(read_text(ws / "secret"), "s3cret");
  EXPECT_EQ(read_text(ws / "actions" / "hello.py"), "print('hi')");
  EXPECT_THAT(read_text(ws / "config.json"), HasSubstr("\"helper_id\": \"h-1\""));
  EXPECT_FALSE(std::filesystem::exists(home / "secret"));
  EXPECT_FALSE(std::filesystem::exists(home / "actions"));
  EXPECT_FALSE(std::filesystem::exists(home / "status.json"));
  EXPECT_EQ(read_text(home / "config.json"), R"({
  "apps": [
    {
      "id": "b",
      "name": "Blender",
      "path": "/usr/bin/blender",
      "version": "",
      "args": [],
      "env": {}
    }
  ],
  "env": {
    "K": "v"
  }
}
)");
  // A second start has nothing to move and finds the same pairing.
  // (A blank name is refused after the workspace and its secret were found, before any network.)
  const Result again = helper({"--home", home.path().string(), "rename", " "});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "Give the computer a name.\n");
}

// VELTRANE_HELPER_HOME set to "" names the current folder, as it stands.
TEST(HelperBinary, EmptyHomeVariableIsTheCurrentFolder) {
  TempFolder cwd;
  write_text(cwd / "config.json", R"({"workspace": "https://team.example", "helper_id": "h", "env": {"A": "1"}})");
  const Result r = helper({"status"}, {{"VELTRANE_HELPER_HOME", ""}}, cwd.path());
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, StartsWith("Workspace  https://team.example\n"));
  EXPECT_EQ(read_text(cwd / "config.json"), "{\n  \"apps\": [],\n  \"env\": {\n    \"A\": \"1\"\n  }\n}\n");
  EXPECT_TRUE(std::filesystem::exists(cwd / "workspaces" / "team.example" / "config.json"));
}

TEST(HelperBinary, OlderHomeWithBrokenSettingsKeepsThem) {
  TempFolder home;
  const std::string older = R"({"workspace": "http://localhost:8090", "helper_id": "h", "apps": [{"id": "x"}]})";
  write_text(home / "config.json", older);
  const Result r = helper({"--home", home.path().string(), "status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(read_text(home / "config.json.old"), older);
  EXPECT_EQ(read_text(home / "config.json"), "{\n  \"apps\": [],\n  \"env\": {}\n}\n");
  EXPECT_TRUE(std::filesystem::exists(home / "workspaces" / "localhost-8090" / "config.json"));
}

TEST(HelperBinary, AnUnreadableComputerConfigurationIsNoFailedMove) {
  // Nothing can be moved out of it: no command repeats a failed move; those that need the file
  // name it themselves.
  TempFolder home;
  write_text(home / "config.json", "{\"workspace\": ");
  const Result r = helper({"--home", home.path().string(), "status"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "This computer is not paired yet. Run: veltrane-helper pair <workspace>\n");
  EXPECT_EQ(read_text(home / "config.json"), "{\"workspace\": ");
}

TEST(HelperBinary, FailedMoveIsReportedAndTheCommandRuns) {
  // The older layout names a workspace whose own configuration cannot be read: the move fails.
  TempFolder home;
  write_text(home / "config.json", R"({"workspace": "https://team.example", "helper_id": "h"})");
  const auto workspace_file = home / "workspaces" / "team.example" / "config.json";
  write_text(workspace_file, "broken");
  const Result r = helper({"--home", home.path().string(), "status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Could not move this helper's pairing to its workspace's folder: " + workspace_file.string() +
                            " is not valid: ",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("\n" + workspace_file.string() + " is not valid: "), std::string::npos) << r.err;
}

}  // namespace
