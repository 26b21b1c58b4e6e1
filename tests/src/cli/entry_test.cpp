/*
 * Tests run_entry, which parses the arguments, settles the helper home, moves an older pairing
 * into its workspace's folder, and calls one of the CommandHandlers with a CommandContext. The
 * exit status it returns comes from that handler. Fakes stand in for the environment and known
 * folders, and string streams capture the output. The recording handlers note the home and
 * workspace each command received. Checks cover which commands get a workspace, the order in which
 * the home is chosen, clamping of handler codes, that a parse error changes nothing, the migration
 * step, the managed flag, the built-in handlers' choice of workspace, and workspace_with_secret.
 */
#include "src/cli/entry.hpp"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_environment.hpp"
#include "tests/support/fake_known_folders.hpp"
#include "tests/support/temp_folder.hpp"

using namespace veltrane::helper;
using veltrane::test::FakeEnvironment;
using veltrane::test::FakeKnownFolders;
using veltrane::test::read_text;
using veltrane::test::TempFolder;
using veltrane::test::write_text;
using testing::HasSubstr;

namespace {

// This is the message every command that needs a pairing prints when the home holds none.
constexpr const char* kNotPaired = "This computer is not paired yet. Run: veltrane-helper pair <workspace>\n";

struct Call {
  std::string handler;
  std::filesystem::path home;
  std::optional<std::string> workspace;
};

// Handlers that record what they were given and return `code`.
CommandHandlers recording(std::vector<Call>& calls, int code = 0) {
  // record makes, for one handler name, a handler that ignores the parsed command and logs the
  // context's home and workspace. calls is captured by reference and must outlive the handlers.
  auto record = [&calls, code](std::string name) {
    return [&calls, code, name](const CommandContext& c, const auto&) {
      calls.push_back({name, c.home, c.workspace});
      return code;
    };
  };
  // The handlers are given by position, so this order has to follow the fields of CommandHandlers.
  return {record("pair"),    record("run"),    record("status"), record("apps"),    record("actions"),
          record("rename"),  record("unpair"), record("update"), record("service"), record("agents")};
}

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Each Entry starts with an empty fake environment and empty known folders unless a test sets
// them.
struct Entry {
  FakeEnvironment env;
  FakeKnownFolders folders;
  // run adds argv[0] and returns the exit status together with everything written to the two
  // streams.
  Outcome run(std::vector<std::string> args, const CommandHandlers& handlers) {
    args.insert(args.begin(), "veltrane-helper");
    std::ostringstream out;
    std::ostringstream err;
    const int code = run_entry(args, env, folders, out, err, handlers);
    return {code, out.str(), err.str()};
  }
  // This overload runs the handlers this build ships, as opposed to recording ones.
  Outcome run(std::vector<std::string> args) { return run(std::move(args), builtin_command_handlers()); }
};

// Every case gets a fresh Entry and exactly one handler call, with the home given by --home.
TEST(Entry, DispatchesEveryCommandWithTheWorkspaceOnlyWhereUsed) {
  TempFolder home;
  const struct {
    std::vector<std::string> args;
    const char* handler;
    bool gets_workspace;
  } cases[] = {
      {{"pair", "https://team.example"}, "pair", false},
      {{"run"}, "run", true},
      {{"status"}, "status", true},
      {{"apps", "add", "/bin/x"}, "apps", false},
      {{"actions"}, "actions", true},
      {{"rename", "Desk"}, "rename", true},
      {{"unpair"}, "unpair", true},
      {{"update", "--check"}, "update", false},
      {{"service", "status"}, "service", false},
      {{"agents"}, "agents", true},
      {{"agents", "status"}, "agents", true},
      {{"agents", "on"}, "agents", true},
      {{"agents", "off"}, "agents", true},
      {{"agents", "link", "codex"}, "agents", false},
      {{"agents", "unlink", "codex"}, "agents", false},
  };
  for (const auto& c : cases) {
    Entry entry;
    std::vector<Call> calls;
    auto args = c.args;
    // --home and --workspace go before every command, so any missing workspace was withheld by
    // run_entry, not left out of the arguments.
    args.insert(args.begin(), {"--home", home.path().string(), "--workspace", "w.example"});
    // For pair, elements 2 and 3, the inserted --workspace and its value, are erased, so pair
    // carries only its own address.
    if (c.args[0] == "pair") args.erase(args.begin() + 2, args.begin() + 4);
    const Outcome run = entry.run(args, recording(calls));
    ASSERT_EQ(calls.size(), 1u) << c.args[0] << run.err;
    EXPECT_EQ(calls[0].handler, c.handler);
    EXPECT_EQ(calls[0].home, home.path());
    // Only commands about one paired workspace get context.workspace set. For example agents
    // status, on and off get it, while agents link and unlink do not.
    EXPECT_EQ(calls[0].workspace.has_value(), c.gets_workspace) << c.args[0];
  }
}

// The home comes from --home if given, else from VELTRANE_HELPER_HOME, else from the roaming known
// folder.
TEST(Entry, HomeOptionOverridesTheVariable) {
  TempFolder a;
  TempFolder b;
  std::vector<Call> calls;
  Entry entry;
  entry.env = FakeEnvironment{{"VELTRANE_HELPER_HOME", a.path().string()}};
  entry.run({"status"}, recording(calls));
  entry.run({"--home", b.path().string(), "status"}, recording(calls));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].home, a.path());
  EXPECT_EQ(calls[1].home, b.path());
  // The chosen home is written back into the environment even when it came from the option.
  EXPECT_EQ(entry.env.get("VELTRANE_HELPER_HOME"), b.path().string());  // child processes inherit it

  Entry fallback;
  fallback.folders.roaming = a.path();
  fallback.run({"status"}, recording(calls));
  // With neither option nor variable, the home is the roaming folder joined with
  // "veltrane-helper".
  EXPECT_EQ(calls.back().home, a / "veltrane-helper");
}

// A handler's code is kept within 0..255: -1 gives 0 and 300 gives 255, while 130 and 255 pass
// unchanged.
TEST(Entry, ExitCodesAreClamped) {
  TempFolder home;
  const struct {
    int handler_code;
    int exit_status;
  } cases[] = {{-1, 0}, {0, 0}, {1, 1}, {130, 130}, {255, 255}, {300, 255}};
  for (const auto& c : cases) {
    std::vector<Call> calls;
    Entry entry;
    EXPECT_EQ(entry.run({"--home", home.path().string(), "run"}, recording(calls, c.handler_code)).code, c.exit_status);
  }
}

// A mistyped command exits with 2 before any handler or migration runs. No variable is set and
// config.json keeps the bytes written here.
TEST(Entry, ParseErrorsTouchNothing) {
  TempFolder home;
  const std::string older = R"({"workspace": "https://team.example", "helper_id": "h"})";
  write_text(home / "config.json", older);
  std::vector<Call> calls;
  Entry entry;
  const Outcome run = entry.run({"--home", home.path().string(), "stat"}, recording(calls));
  EXPECT_EQ(run.code, 2);
  EXPECT_THAT(run.err, HasSubstr("unrecognized subcommand 'stat'"));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(entry.env.changes.empty());
  EXPECT_EQ(read_text(home / "config.json"), older);
}

// A top-level config.json naming a workspace is moved to workspaces/<folder>/config.json before
// the command runs; the folder comes from the address.
TEST(Entry, MigratesBeforeTheCommandAndGoesOnWhenThatFails) {
  TempFolder home;
  write_text(home / "config.json", R"({"workspace": "https://team.example", "helper_id": "h"})");
  std::vector<Call> calls;
  Entry entry;
  entry.run({"--home", home.path().string(), "status"}, recording(calls));
  EXPECT_TRUE(std::filesystem::exists(home / "workspaces" / "team.example" / "config.json"));

  TempFolder broken;
  write_text(broken / "config.json", R"({"workspace": "https://team.example", "helper_id": "h"})");
  // An existing target that is not valid JSON makes the move fail. The failure is reported on
  // stderr, and the command is still dispatched.
  write_text(broken / "workspaces" / "team.example" / "config.json", "{oops");
  const Outcome run = entry.run({"--home", broken.path().string(), "status"}, recording(calls));
  EXPECT_THAT(run.err, testing::StartsWith("Could not move this helper's pairing to its workspace's folder: " +
                                           (broken / "workspaces" / "team.example" / "config.json").string() +
                                           " is not valid: "));
  EXPECT_EQ(calls.back().handler, "status");

  // A computer configuration that is no JSON holds nothing to move: no failure of a move is said.
  TempFolder unreadable;
  // When the top-level file is not JSON at all, the migration finds nothing to move and prints
  // nothing.
  write_text(unreadable / "config.json", "{oops");
  EXPECT_EQ(entry.run({"--home", unreadable.path().string(), "status"}, recording(calls)).err, "");
  EXPECT_EQ(calls.back().handler, "status");
}

// helper_is_managed takes no argument and reflects the last run_entry call, so the two runs must
// stay in this order.
TEST(Entry, ManagedFlag) {
  TempFolder home;
  std::vector<Call> calls;
  Entry entry;
  entry.run({"--home", home.path().string(), "status"}, recording(calls));
  EXPECT_FALSE(helper_is_managed());
  entry.run({"--home", home.path().string(), "status", "--managed"}, recording(calls));
  EXPECT_TRUE(helper_is_managed());
}

// The doubled braces are literal braces in the format string. This writes a pairing config into
// workspaces/<folder>/config.json.
void pair_folder(const TempFolder& home, const char* folder, const char* address) {
  write_text(home / "workspaces" / folder / "config.json",
             fmt::format(R"({{"workspace": "{}", "helper_id": "h"}})", address));
}

// What the commands of this build do before their own work.
TEST(Entry, BuiltinCommandsChooseTheirWorkspaceFirst) {
  // The homes are one with no pairing, one with a single pairing, and one with two pairings in
  // separate folders.
  TempFolder empty;
  TempFolder one;
  pair_folder(one, "team.example", "https://team.example");
  TempFolder two;
  pair_folder(two, "a.example", "https://a.example");
  pair_folder(two, "b.example", "https://b.example");
  const std::string two_paired = "This computer is paired with https://a.example, https://b.example: name one with --workspace.\n";

  // With no pairing, commands about one workspace exit 2 with kNotPaired on stderr, while unpair
  // prints it on stdout and exits 0. apps, agents link, pair and service run without a pairing. A
  // --workspace matches case-insensitively, as "Team.Example" shows. With two pairings, listing
  // commands cover them all, even for a blank --workspace. Commands about one workspace exit 2
  // naming both pairings.
  const struct {
    const TempFolder* home;
    std::vector<std::string> args;
    int code;
    std::string out;  // "*": the command's own report, not checked here
    std::string err;  // "-": nothing
  } cases[] = {
      {&empty, {"status"}, 2, "", kNotPaired},
      {&empty, {"actions"}, 2, "", kNotPaired},
      {&empty, {"run"}, 2, "", kNotPaired},
      {&empty, {"update"}, 2, "", kNotPaired},
      {&empty, {"rename", "x"}, 2, "", kNotPaired},
      {&empty, {"agents"}, 2, "", kNotPaired},
      {&empty, {"agents", "on"}, 2, "", kNotPaired},
      {&empty, {"unpair"}, 0, kNotPaired, "-"},
      {&empty, {"apps"}, 0, fmt::format("No apps found. Add your own under \"apps\" in {}\n", (empty / "config.json").string()), "-"},
      {&empty, {"agents", "link", "Codex"}, 1, "", "Name one of: claude, codex, cursor, grok, antigravity.\n"},
      {&empty, {"pair", "ftp://team.example"}, 2, "", "ftp://team.example is not a web address\n"},
      {&empty, {"service", "status"}, 0, "*", "-"},
      {&one, {"status", "--workspace", "other.example"}, 2, "",
       "This computer is not paired with other.example; it is paired with https://team.example.\n"},
      {&one, {"status"}, 0, "*", "-"},
      {&one, {"status", "--workspace", "Team.Example"}, 0, "*", "-"},
      // Its secret cannot be read here (no credential manager): the workspace could not be told.
      {&one, {"unpair"}, 0, "This computer is no longer paired with https://team.example.\n",
       "Could not tell the workspace (could not read the secret from the keychain: Couldn't access platform secure "
       "storage: this system has no credential manager): the workspace still lists this computer; remove it there "
       "under Integrations > Veltrane Helper.\n"},
      {&two, {"rename", "x"}, 2, "", two_paired},
      {&two, {"unpair"}, 2, "", two_paired},
      {&two, {"agents", "off"}, 2, "", two_paired},
      {&two, {"status"}, 0, "*", "-"},
      // A blank --workspace names nothing: a listing covers every workspace, a command about one
      // workspace still has to be told which.
      {&two, {"status", "--workspace", " "}, 0, "*", "-"},
      {&two, {"actions", "--workspace", ""}, 0, "*", "-"},
      {&two, {"agents", "status", "--workspace", "\t"}, 0, "*", "-"},
      {&two, {"agents", "on", "--workspace", " "}, 2, "", two_paired},
  };
  // A fresh Entry runs each case with the builtin handlers. "*" skips the stdout check, and "-"
  // expects stderr to be empty.
  for (const auto& c : cases) {
    Entry entry;
    auto args = c.args;
    args.insert(args.begin(), {"--home", c.home->path().string()});
    const Outcome run = entry.run(args);
    // The label is the case's arguments joined with spaces, so a failing row can be told apart
    // from the others.
    const std::string label = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(run.code, c.code) << label;
    if (c.out != "*") { EXPECT_EQ(run.out, c.out) << label; }
    EXPECT_EQ(run.err, c.err == "-" ? "" : c.err) << label;
  }
}

// With no workspace named and one pairing present, workspace_with_secret picks that pairing and
// passes it to the reader. On success, second holds the secret. A reader failure gives code 1 with
// the reader's message and a newline on err.
TEST(Entry, WorkspaceWithSecret) {
  TempFolder home;
  pair_folder(home, "team.example", "https://team.example");
  FakeEnvironment env;
  std::ostringstream out;
  std::ostringstream err;
  // The context's fields are, in order: home, workspace (here none), the two streams, and the
  // environment.
  const CommandContext context{home.path(), std::nullopt, out, err, env};
  auto got = workspace_with_secret(context, [](const PairedWorkspace& w) -> std::expected<std::string, std::string> {
    return "secret of " + w.config.workspace;
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, "secret of https://team.example");
  auto failed = workspace_with_secret(
      context, [](const PairedWorkspace&) -> std::expected<std::string, std::string> { return std::unexpected("no secret"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), 1);
  EXPECT_EQ(err.str(), "no secret\n");
}

}  // namespace
