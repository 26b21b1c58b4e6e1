/*
 * Tests the command-line grammar through parse_cli. parse_cli returns either a Cli holding the
 * global options and the chosen command, or a CliExit with text, an exit code and whether the text
 * goes to standard output. Helper functions add the program path as argv[0] and record a failure
 * when the other alternative comes back. A parameterised suite checks each exit: 0 on stdout for
 * help and version, 2 on stderr for errors, with error text shaped as "error: " plus a usage line.
 * Further tests check help contents and order, global options at either level, each command's
 * fields, and read_cli's handling of matches that disagree.
 */
#include "src/cli/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace veltrane::helper;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

// parse_cli takes the whole vector including argv[0], whose file name appears in the usage lines.
std::vector<std::string> argv(std::initializer_list<std::string> rest) {
  std::vector<std::string> out{"/opt/bin/veltrane-helper"};
  out.insert(out.end(), rest);
  return out;
}

// On an exit this records a failure with its code and text and returns a default Cli, so the test
// goes on instead of std::get throwing on the wrong alternative.
Cli parsed(std::initializer_list<std::string> rest) {
  auto result = parse_cli(argv(rest));
  if (auto* exit = std::get_if<CliExit>(&result)) {
    ADD_FAILURE() << "exited " << exit->code << ": " << exit->text;
    return {};
  }
  return std::get<Cli>(result);
}

// This is the counterpart of parsed: it returns a default CliExit and records a failure when the
// arguments parse successfully.
CliExit exited(std::initializer_list<std::string> rest) {
  auto result = parse_cli(argv(rest));
  if (auto* exit = std::get_if<CliExit>(&result)) return *exit;
  ADD_FAILURE() << "parsed instead of exiting";
  return {};
}

// name becomes the test's name, args follow argv[0], and contains only has to appear somewhere in
// the text. to_stdout is the routing the exit must ask for.
struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  bool to_stdout;
  std::string contains;
};

class CliExits : public testing::TestWithParam<ExitCase> {};

// Each case must exit, never parse. Its text must end in a newline, match the expected code and
// routing, and contain the expected part.
TEST_P(CliExits, PrintAndExitCode) {
  const auto& c = GetParam();
  std::vector<std::string> args{"/opt/bin/veltrane-helper"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto result = parse_cli(args);
  ASSERT_TRUE(std::holds_alternative<CliExit>(result));
  const auto& exit = std::get<CliExit>(result);
  EXPECT_EQ(exit.code, c.code);
  EXPECT_EQ(exit.to_stdout, c.to_stdout);
  EXPECT_THAT(exit.text, HasSubstr(c.contains));
  EXPECT_TRUE(exit.text.ends_with("\n"));
  // Text counts as full help when a blank line comes before "Usage: " and the text does not open
  // with "error: ". Running with no arguments is such a case: code 2, on stderr, but shaped as
  // help.
  const bool shows_help = exit.text.find("\n\nUsage: ") != std::string::npos && !exit.text.starts_with("error: ");
  // Every other code-2 exit must read as an error followed by the usage line for the program.
  if (c.code == 2 && !shows_help) {
    EXPECT_THAT(exit.text, StartsWith("error: "));
    EXPECT_THAT(exit.text, HasSubstr("\nUsage: veltrane-helper"));
  }
}

// The help starts with this about text, and the no-arguments case expects it followed by a blank
// line and the usage.
const std::string kAbout =
    "Runs things on this computer for your Veltrane workspaces: opens files and launches apps from your tasks.";

// The cases show that abbreviated commands, options and short forms are never accepted. --version
// counts only before a command. An empty or dash-led value counts as missing. Flags take no value,
// and text arguments must be valid UTF-8. "help <command>" and "--help" print on stdout with code
// 0, while an unknown command under help exits 2. Each test is named from the case's name field by
// the last lambda.
INSTANTIATE_TEST_SUITE_P(
    Grammar, CliExits,
    testing::Values(
        ExitCase{"no_arguments_help_on_stderr", {}, 2, false, kAbout + "\n\nUsage: veltrane-helper [OPTIONS] <COMMAND>"},
        ExitCase{"help", {"--help"}, 0, true, kAbout},
        ExitCase{"short_help", {"-h"}, 0, true, "Commands:\n  pair "},
        ExitCase{"version", {"--version"}, 0, true, "veltrane-helper 0.2.27 (d169d76)\n"},
        ExitCase{"short_version", {"-V"}, 0, true, "veltrane-helper 0.2.27 (d169d76)\n"},
        ExitCase{"version_after_command", {"status", "--version"}, 2, false, "unexpected argument '--version' found"},
        ExitCase{"global_options_only", {"--managed"}, 2, false, "requires a subcommand but one was not provided"},
        ExitCase{"home_without_command", {"--home", "/tmp/x"}, 2, false, "requires a subcommand"},
        ExitCase{"service_alone", {"service"}, 2, false, "Run the helper as a service that starts with the computer\n\nUsage: veltrane-helper service [OPTIONS] <COMMAND>"},
        ExitCase{"service_with_option_only", {"service", "--managed"}, 2, false, "'veltrane-helper service' requires a subcommand"},
        ExitCase{"workspace_after_pair", {"pair", "https://team.example", "--workspace", "x"}, 2, false, "unexpected argument '--workspace' found"},
        ExitCase{"rename_without_name", {"rename"}, 2, false, "the following required arguments were not provided:\n  <NAME>"},
        ExitCase{"pair_without_address", {"pair"}, 2, false, "<WORKSPACE>"},
        ExitCase{"link_without_tool", {"agents", "link"}, 2, false, "<TOOL>"},
        ExitCase{"abbreviated_command", {"stat"}, 2, false, "unrecognized subcommand 'stat'"},
        ExitCase{"unknown_option", {"status", "--verbose"}, 2, false, "unexpected argument '--verbose' found"},
        ExitCase{"abbreviated_option", {"--work", "x", "status"}, 2, false, "unexpected argument '--work' found"},
        ExitCase{"abbreviated_subcommand", {"agents", "lin", "codex"}, 2, false, "unrecognized subcommand 'lin'"},
        ExitCase{"short_form_of_a_declared_option", {"-w", "x", "status"}, 2, false, "unexpected argument '-w' found"},
        ExitCase{"unknown_short", {"status", "-w", "x"}, 2, false, "unexpected argument '-w' found"},
        ExitCase{"option_without_value", {"status", "--workspace"}, 2, false, "a value is required for '--workspace <ADDRESS>'"},
        ExitCase{"option_value_looks_like_option", {"--home", "--managed", "status"}, 2, false, "a value is required for '--home <FOLDER>'"},
        ExitCase{"empty_home", {"--home=", "status"}, 2, false, "a value is required for '--home <FOLDER>'"},
        ExitCase{"empty_home_separate", {"status", "--home", ""}, 2, false, "a value is required for '--home <FOLDER>'"},
        ExitCase{"flag_with_value", {"update", "--check=yes"}, 2, false, "unexpected value 'yes' for '--check'"},
        ExitCase{"extra_positional", {"rename", "a", "b"}, 2, false, "unexpected argument 'b' found"},
        ExitCase{"argument_to_command_without_any", {"status", "now"}, 2, false, "unexpected argument 'now' found"},
        ExitCase{"option_twice_at_one_level", {"pair", "w", "--name", "a", "--name", "b"}, 2, false, "cannot be used multiple times"},
        ExitCase{"invalid_utf8_text", {"rename", "bad\xFF"}, 2, false, "invalid UTF-8"},
        ExitCase{"invalid_utf8_workspace", {"--workspace", "\xC3", "status"}, 2, false, "invalid UTF-8"},
        ExitCase{"unknown_apps_subcommand", {"apps", "delete"}, 2, false, "unrecognized subcommand 'delete'"},
        ExitCase{"help_command_service", {"help", "service"}, 0, true, "Usage: veltrane-helper service [OPTIONS] <COMMAND>"},
        ExitCase{"help_command", {"help"}, 0, true, "Usage: veltrane-helper [OPTIONS] <COMMAND>"},
        ExitCase{"help_command_nested", {"help", "apps", "add"}, 0, true, "Usage: veltrane-helper apps add [OPTIONS] <PATH>"},
        ExitCase{"help_command_unknown", {"help", "nope"}, 2, false, "unrecognized subcommand 'nope'"},
        ExitCase{"apps_help_command", {"apps", "help"}, 0, true, "List the apps this helper offers, or add"},
        ExitCase{"command_help", {"pair", "--help"}, 0, true, "<WORKSPACE>  The workspace's address, for example https://team.example"},
        ExitCase{"help_after_error_free_args", {"agents", "link", "-h"}, 0, true, "claude, codex, cursor, grok or antigravity"}),
    [](const auto& info) { return std::string(info.param.name); });

// The top-level help lists --home, --workspace and the version flag, yet never mentions the
// managed flag. The service help lists install but not its run command or the version flag.
TEST(Cli, HelpHidesManagedAndServiceRun) {
  const auto top = exited({"--help"}).text;
  EXPECT_THAT(top, HasSubstr("--home <FOLDER>"));
  EXPECT_THAT(top, HasSubstr("--workspace <ADDRESS>"));
  EXPECT_THAT(top, HasSubstr("-V, --version"));
  EXPECT_THAT(top, Not(HasSubstr("managed")));
  const auto service = exited({"service", "--help"}).text;
  EXPECT_THAT(service, HasSubstr("install"));
  EXPECT_THAT(service, Not(HasSubstr("  run ")));
  EXPECT_THAT(service, Not(HasSubstr("Windows service manager")));
  EXPECT_THAT(service, Not(HasSubstr("--version")));
  // Commands are listed in their declared order, then help.
  std::size_t at = 0;
  // Each name is searched from the previous match onward, so a command listed out of order is not
  // found and the assertion names it.
  for (const char* name : {"\n  pair ", "\n  run ", "\n  status ", "\n  apps ", "\n  actions ", "\n  rename ",
                           "\n  unpair ", "\n  update ", "\n  service ", "\n  agents ", "\n  help "}) {
    const auto found = top.find(name, at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
  // pair's own address shadows the global option in its help.
  EXPECT_THAT(exited({"pair", "--help"}).text, Not(HasSubstr("--workspace")));
}

// Even an error's usage line is named after the last part of argv[0], here "other-name".
TEST(Cli, UsageNamesTheProgramByItsFileName) {
  auto result = parse_cli({"./build/other-name", "stat"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(result));
  EXPECT_THAT(std::get<CliExit>(result).text, HasSubstr("Usage: other-name [OPTIONS] <COMMAND>"));
}

// The same three global options must give the same Cli whether they come before or after the
// command.
TEST(Cli, GlobalOptionsBeforeOrAfterTheCommand) {
  const Cli before = parsed({"--workspace", "team.example", "--home", "/h", "--managed", "status"});
  const Cli after = parsed({"status", "--workspace", "team.example", "--home", "/h", "--managed"});
  for (const Cli& cli : {before, after}) {
    EXPECT_EQ(cli.workspace, "team.example");
    EXPECT_EQ(cli.home, std::filesystem::path("/h"));
    EXPECT_TRUE(cli.managed);
    EXPECT_TRUE(std::holds_alternative<StatusCli>(cli.command));
  }
  // The "--option=value" form works as well, including after a subcommand's own positional
  // argument.
  const Cli equals = parsed({"--workspace=a.example", "apps", "add", "/bin/x", "--home=/h2"});
  EXPECT_EQ(equals.workspace, "a.example");
  EXPECT_EQ(equals.home, std::filesystem::path("/h2"));
  // Given at two levels, the later one counts.
  EXPECT_EQ(parsed({"--home", "/a", "status", "--home", "/b"}).home, std::filesystem::path("/b"));
  // Without --managed the flag is false, and without --workspace the field stays empty.
  EXPECT_FALSE(parsed({"run"}).managed);
  EXPECT_EQ(parsed({"run"}).workspace, std::nullopt);
}

// --home is kept as a filesystem path, so a byte that is invalid UTF-8 is accepted here, unlike in
// text arguments.
TEST(Cli, HomeIsAPathWithoutTheUtf8Rule) {
  EXPECT_EQ(parsed({"--home", "/tmp/h\xFF", "status"}).home, std::filesystem::path("/tmp/h\xFF"));
}

// pair's positional address replaces an earlier --workspace in cli.workspace, and also lands in
// the pair command's own field.
TEST(Cli, PairCarriesItsAddressToTheTop) {
  const Cli cli = parsed({"--workspace", "before.example", "pair", "https://team.example", "--no-browser", "--no-run",
                          "--name", "Desk"});
  const auto& pair = std::get<PairCli>(cli.command);
  EXPECT_EQ(pair.workspace, "https://team.example");
  EXPECT_EQ(pair.name, "Desk");
  EXPECT_TRUE(pair.no_browser);
  EXPECT_TRUE(pair.no_run);
  EXPECT_EQ(cli.workspace, "https://team.example");
  // Without the flags both booleans are false and the name is empty.
  const auto plain = std::get<PairCli>(parsed({"pair", "w"}).command);
  EXPECT_FALSE(plain.no_browser);
  EXPECT_FALSE(plain.no_run);
  EXPECT_EQ(plain.name, std::nullopt);
}

// Each command and subcommand must produce its own alternative in the command variant, with its
// positional and option values copied in.
TEST(Cli, EveryCommandAndSubcommand) {
  EXPECT_TRUE(std::holds_alternative<RunCli>(parsed({"run"}).command));
  EXPECT_TRUE(std::holds_alternative<ActionsCli>(parsed({"actions"}).command));
  EXPECT_TRUE(std::holds_alternative<UnpairCli>(parsed({"unpair"}).command));
  EXPECT_EQ(std::get<RenameCli>(parsed({"rename", "New name"}).command).name, "New name");
  EXPECT_TRUE(std::get<UpdateCli>(parsed({"update", "--check"}).command).check);
  EXPECT_FALSE(std::get<UpdateCli>(parsed({"update"}).command).check);

  // apps and agents with no subcommand leave their command empty. service with no subcommand is an
  // exit instead, as the service_alone case shows.
  EXPECT_EQ(std::get<AppsCli>(parsed({"apps"}).command).command, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<AppsList>(*std::get<AppsCli>(parsed({"apps", "list"}).command).command));
  const auto add = std::get<AppsAdd>(*std::get<AppsCli>(parsed({"apps", "add", "/bin/blender", "--name", "B"}).command).command);
  EXPECT_EQ(add.path, "/bin/blender");
  EXPECT_EQ(add.name, "B");
  EXPECT_EQ(std::get<AppsRemove>(*std::get<AppsCli>(parsed({"apps", "remove", "blender"}).command).command).id, "blender");
  EXPECT_EQ(std::get<AppsRestore>(*std::get<AppsCli>(parsed({"apps", "restore", "x"}).command).command).id, "x");

  EXPECT_EQ(std::get<ServiceInstall>(std::get<ServiceCli>(parsed({"service", "install", "--user", "bob"}).command).command).user, "bob");
  EXPECT_TRUE(std::holds_alternative<ServiceUninstall>(std::get<ServiceCli>(parsed({"service", "uninstall"}).command).command));
  EXPECT_TRUE(std::holds_alternative<ServiceStatus>(std::get<ServiceCli>(parsed({"service", "status"}).command).command));
  // The managed flag given before "service run" reaches the top-level Cli.
  const Cli service_run = parsed({"--home", "/h", "--managed", "service", "run"});
  EXPECT_TRUE(std::holds_alternative<ServiceRun>(std::get<ServiceCli>(service_run.command).command));
  EXPECT_TRUE(service_run.managed);

  EXPECT_EQ(std::get<AgentsCli>(parsed({"agents"}).command).command, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<AgentsShowStatus>(*std::get<AgentsCli>(parsed({"agents", "status"}).command).command));
  // link accepts any tool name at parse time; the check on the name is not made by the parser.
  EXPECT_EQ(std::get<AgentsLink>(*std::get<AgentsCli>(parsed({"agents", "link", "anything"}).command).command).tool, "anything");
  EXPECT_EQ(std::get<AgentsUnlink>(*std::get<AgentsCli>(parsed({"agents", "unlink", "codex"}).command).command).tool, "codex");
  EXPECT_TRUE(std::holds_alternative<AgentsOn>(*std::get<AgentsCli>(parsed({"agents", "on", "--workspace", "w"}).command).command));
  EXPECT_TRUE(std::holds_alternative<AgentsOff>(*std::get<AgentsCli>(parsed({"agents", "off"}).command).command));
}

// "--" ends option parsing, so the value after it is taken as rename's name although it starts
// with dashes.
TEST(Cli, DoubleDashEndsOptions) {
  EXPECT_EQ(std::get<RenameCli>(parsed({"rename", "--", "--odd name"}).command).name, "--odd name");
}

// read_cli turns a CliMatches into a Cli directly, bypassing parse_cli. These are three mismatches
// that must each become usage errors with code 2: rename with no name recorded, a subcommand path
// apps does not have, and an empty path.
TEST(Cli, ReadingDisagreementsAreUsageErrors) {
  CliMatches matches;
  matches.path = {"rename"};
  auto result = read_cli(matches, "veltrane-helper");
  ASSERT_TRUE(std::holds_alternative<CliExit>(result));
  EXPECT_EQ(std::get<CliExit>(result).code, 2);
  EXPECT_THAT(std::get<CliExit>(result).text, HasSubstr("the following required argument was not provided: name"));
  matches.path = {"apps", "frobnicate"};
  EXPECT_THAT(std::get<CliExit>(read_cli(matches, "veltrane-helper")).text,
              HasSubstr("the subcommand 'frobnicate' wasn't recognized"));
  matches.path = {};
  EXPECT_THAT(std::get<CliExit>(read_cli(matches, "veltrane-helper")).text,
              HasSubstr("a subcommand is required but one was not provided"));
}

}  // namespace
