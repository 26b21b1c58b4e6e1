// Command dispatch: the table from each command of the command line to its handler, and the two
// ways a handler finds the workspaces it is about.
//
// A handler gets the helper home, the --workspace text where the command uses it, the streams for
// results and failures, and the process environment; it prints its own results and failures as
// whole sentences and returns the exit code (0 done, 1 failed, 2 wrong command line, unclear
// workspace or not paired). A later handler plugs in by replacing its member of CommandHandlers
// in builtin_command_handlers().
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.hpp"
#include "platform/service_control.hpp"
#include "src/cli/cli.hpp"
#include "src/home/workspace_config.hpp"

namespace veltrane::helper {

struct CommandContext {
  std::filesystem::path home;
  // The --workspace text, only for the commands that use it (for `pair`, none).
  std::optional<std::string> workspace;
  std::ostream& out;
  std::ostream& err;
  platform::Environment& environment;
};

template <typename Command>
using CommandHandler = std::function<int(const CommandContext&, const Command&)>;

struct CommandHandlers {
  CommandHandler<PairCli> pair;
  CommandHandler<RunCli> run;
  CommandHandler<StatusCli> status;
  CommandHandler<AppsCli> apps;
  CommandHandler<ActionsCli> actions;
  CommandHandler<RenameCli> rename;
  CommandHandler<UnpairCli> unpair;
  CommandHandler<UpdateCli> update;
  CommandHandler<ServiceCli> service;
  CommandHandler<AgentsCli> agents;
};

// The handlers of this build.
CommandHandlers builtin_command_handlers();

// Runs the command's handler. The --workspace text reaches only the commands that use it: `run`,
// `status`, `actions`, `rename`, `unpair`, and `agents` without a subcommand, `status`, `on`, `off`.
int dispatch_command(const CommandContext& context, const CliCommand& command, const CommandHandlers& handlers);

// The paired workspaces a listing command is about: the one --workspace names, or all of them (also
// when the text is blank). On failure the message has been printed on the failure stream and the exit
// code (2) comes back.
std::expected<std::vector<PairedWorkspace>, int> workspaces_for_command(const CommandContext& context);

// The one workspace a command acts on (select_workspace); on failure the message has been printed
// and the exit code (2) comes back.
std::expected<PairedWorkspace, int> workspace_for_command(const CommandContext& context);

// Reads a workspace's pairing secret: the secret, or the message to print.
using SecretReader = std::function<std::expected<std::string, std::string>(const PairedWorkspace&)>;

// workspace_for_command, then its secret through `read_secret`; a secret that cannot be read is
// printed and gives exit code 1.
std::expected<std::pair<PairedWorkspace, std::string>, int> workspace_with_secret(const CommandContext& context,
                                                                                 const SecretReader& read_secret);

// Whether this program belongs to the desktop app (--managed). Set once at start, never cleared.
bool helper_is_managed();

// The `service` subcommands over `control` (the status line, install, uninstall, the hidden run).
int service_handler(const CommandContext& context, const ServiceCli& service, platform::ServiceControl& control);
void set_helper_managed();

}  // namespace veltrane::helper
