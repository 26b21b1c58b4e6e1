// The program's command line: its declaration (a table of commands, subcommands and arguments),
// the parser over it, and the parsed record `Cli` on which the entry point dispatches.
//
// The grammar is exact: full names only (no abbreviations, no one-letter forms besides -h and
// -V), the global options --home, --workspace and --managed before or after any command (but not
// --workspace after `pair`, whose own address takes that name), help and version on standard
// output with exit code 0, every usage error on standard error with exit code 2.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltrane::helper {

inline constexpr std::string_view kVersionText = "0.2.27 (d169d76)";

// --- The parsed command line -----------------------------------------------------------------

struct AppsList {};
struct AppsAdd {
  std::string path;
  std::optional<std::string> name;
};
struct AppsRemove {
  std::string id;
};
struct AppsRestore {
  std::string id;
};
using AppsCommand = std::variant<AppsList, AppsAdd, AppsRemove, AppsRestore>;

struct ServiceInstall {
  std::optional<std::string> user;
};
struct ServiceUninstall {};
struct ServiceStatus {};
struct ServiceRun {};
using ServiceCommand = std::variant<ServiceInstall, ServiceUninstall, ServiceStatus, ServiceRun>;

struct AgentsShowStatus {};
struct AgentsLink {
  std::string tool;
};
struct AgentsUnlink {
  std::string tool;
};
struct AgentsOn {};
struct AgentsOff {};
using AgentsCommand = std::variant<AgentsShowStatus, AgentsLink, AgentsUnlink, AgentsOn, AgentsOff>;

struct PairCli {
  std::string workspace;
  std::optional<std::string> name;
  bool no_browser = false;
  bool no_run = false;
};
struct RunCli {};
struct StatusCli {};
struct AppsCli {
  std::optional<AppsCommand> command;  // none: list
};
struct ActionsCli {};
struct RenameCli {
  std::string name;
};
struct UnpairCli {};
struct UpdateCli {
  bool check = false;
};
struct ServiceCli {
  ServiceCommand command;
};
struct AgentsCli {
  std::optional<AgentsCommand> command;  // none: status
};

using CliCommand = std::variant<PairCli, RunCli, StatusCli, AppsCli, ActionsCli, RenameCli, UnpairCli, UpdateCli,
                                ServiceCli, AgentsCli>;

struct Cli {
  std::optional<std::filesystem::path> home;
  std::optional<std::string> workspace;  // for `pair`, pair's own address
  bool managed = false;
  CliCommand command;
};

// --- The declaration -------------------------------------------------------------------------

struct ArgDecl {
  enum class Kind { positional, option, flag };
  std::string_view id{};          // also the option's name on the command line
  Kind kind = Kind::flag;
  std::string_view value_name{};  // FOLDER, WORKSPACE, ...
  bool required = false;
  bool path_value = false;      // taken as the system gives it, not checked as UTF-8
  bool global = false;          // accepted at every level below (unless a level has its own `id`)
  bool hidden = false;          // in no help or usage listing
  std::string help{};
};

struct CommandDecl {
  std::string_view name{};
  std::string about{};
  std::vector<ArgDecl> args{};
  std::vector<CommandDecl> subcommands{};
  bool subcommand_required = false;
  bool hidden = false;
};

// The whole command line's declaration; every call builds the same one.
CommandDecl define_cli();

// --- Parsing ---------------------------------------------------------------------------------

// What the parser yields when the program is not to run a command: the text to print, where,
// and the exit code (0 for help and version, 2 for everything else).
struct CliExit {
  int code = 2;
  bool to_stdout = false;
  std::string text;  // ends with a line break
};

// The arguments as matched against the declaration: the chosen command path and the values by
// argument id (a command's own argument overrides a global one of the same id).
struct CliMatches {
  std::vector<std::string> path;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> flags;

  const std::string* value(std::string_view id) const;
  bool flag(std::string_view id) const;
};

// Matches `args` (the first being the program's path, whose file name names the program in usage
// lines) against `decl`.
std::variant<CliMatches, CliExit> match_cli(const CommandDecl& decl, const std::vector<std::string>& args);

// Turns matches into `Cli`; fails only when the declaration and the reading disagree.
std::variant<Cli, CliExit> read_cli(const CliMatches& matches, std::string_view program);

// define_cli, match_cli and read_cli in one.
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

}  // namespace veltrane::helper
