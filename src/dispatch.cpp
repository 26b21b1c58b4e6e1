/*
 * Routes each parsed command to its handler and picks paired workspaces for handlers.
 * dispatch_command copies the context without the --workspace text and passes either copy as each
 * command needs. builtin_command_handlers fills the table; update, service and agents first check
 * what they can about pairing or the workspace choice and then report through not_built. Workspace
 * selection failures print their text and return 2.
 */
#include "src/dispatch.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "src/apps_commands.hpp"
#include "src/home.hpp"
#include "src/pair_commands.hpp"
#include "src/report_commands.hpp"
#include "src/run_command.hpp"
#include "src/workspace_choice.hpp"

namespace veltrane::helper {

namespace {

// Process-wide managed flag: set by set_helper_managed, read by helper_is_managed, never reset
// here.
std::atomic<bool> g_managed{false};

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Prints a one-line message naming the command and returns exit code 1.
int not_built(const CommandContext& context, std::string_view command) {
  context.err << fmt::format("This build of veltrane-helper does not have the {} command yet.\n", command);
  return 1;
}

// Gives the command line words of the service subcommand, as used in not_built's message.
std::string service_name(const ServiceCli& service) {
  return std::visit(Overloaded{[](const ServiceInstall&) { return "service install"; },
                               [](const ServiceUninstall&) { return "service uninstall"; },
                               [](const ServiceStatus&) { return "service status"; },
                               [](const ServiceRun&) { return "service run"; }},
                    service.command);
}

// `agents` without a subcommand means `status`.
bool agents_uses_workspace(const AgentsCli& agents) {
  // True for no subcommand, status, on and off; link and unlink get false and so receive no
  // --workspace text.
  return !agents.command || std::holds_alternative<AgentsShowStatus>(*agents.command) ||
         std::holds_alternative<AgentsOn>(*agents.command) || std::holds_alternative<AgentsOff>(*agents.command);
}

}  // namespace

bool helper_is_managed() { return g_managed.load(); }
void set_helper_managed() { g_managed.store(true); }

std::expected<std::vector<PairedWorkspace>, int> workspaces_for_command(const CommandContext& context) {
  // A blank --workspace names nothing: the listing covers every paired workspace.
  if (context.workspace && !base::trim_white_space(*context.workspace).empty()) {
    auto chosen = workspace_for_command(context);
    if (!chosen) return std::unexpected(chosen.error());
    return std::vector<PairedWorkspace>{std::move(*chosen)};
  }
  // A non-blank --workspace picks one workspace; otherwise all folders' configurations load, and
  // none at all gives kNotPairedYet with 2.
  auto paired = load_workspace_configs(list_workspace_folders(context.home));
  if (paired.empty()) {
    context.err << kNotPairedYet << "\n";
    return std::unexpected(2);
  }
  return paired;
}

std::expected<PairedWorkspace, int> workspace_for_command(const CommandContext& context) {
  auto chosen = select_workspace(context.home, context.workspace);
  if (!chosen) {
    // Any selection failure prints its text and gives 2.
    context.err << chosen.error() << "\n";
    return std::unexpected(2);
  }
  return std::move(*chosen);
}

std::expected<std::pair<PairedWorkspace, std::string>, int> workspace_with_secret(const CommandContext& context,
                                                                                 const SecretReader& read_secret) {
  auto chosen = workspace_for_command(context);
  if (!chosen) return std::unexpected(chosen.error());
  auto secret = read_secret(*chosen);
  if (!secret) {
    context.err << secret.error() << "\n";
    return std::unexpected(1);
  }
  return std::pair{std::move(*chosen), std::move(*secret)};
}

CommandHandlers builtin_command_handlers() {
  CommandHandlers h;
  h.pair = [](const CommandContext& c, const PairCli& pair) {
    PairCommandServices services;
    services.run = [&c](const std::filesystem::path& home) {
      return run_command(home, std::nullopt, c.environment, c.err);
    };
    return pair_handler(c, pair, services);
  };
  h.run = [](const CommandContext& c, const RunCli&) { return run_command(c.home, c.workspace, c.environment, c.err); };
  h.status = [](const CommandContext& c, const StatusCli& status) { return status_handler(c, status); };
  h.apps = [](const CommandContext& c, const AppsCli& apps) { return apps_handler(c, apps); };
  h.actions = [](const CommandContext& c, const ActionsCli& actions) { return actions_handler(c, actions); };
  h.rename = [](const CommandContext& c, const RenameCli& rename) { return rename_handler(c, rename); };
  h.unpair = [](const CommandContext& c, const UnpairCli& unpair) { return unpair_handler(c, unpair); };
  h.update = [](const CommandContext& c, const UpdateCli&) {
    // A home with no paired workspace gives kNotPairedYet and 2 before anything else runs.
    if (load_workspace_configs(list_workspace_folders(c.home)).empty()) {
      c.err << kNotPairedYet << "\n";
      return 2;
    }
    return not_built(c, "update");
  };
  h.service = [](const CommandContext& c, const ServiceCli& service) { return not_built(c, service_name(service)); };
  h.agents = [](const CommandContext& c, const AgentsCli& agents) {
    // on and off need exactly one workspace, status and no subcommand need at least one, and link
    // and unlink need none; any failed check returns its own code first.
    const bool on_or_off = agents.command && (std::holds_alternative<AgentsOn>(*agents.command) ||
                                              std::holds_alternative<AgentsOff>(*agents.command));
    if (on_or_off) {
      if (auto chosen = workspace_for_command(c); !chosen) return chosen.error();
    } else if (agents_uses_workspace(agents)) {
      if (auto list = workspaces_for_command(c); !list) return list.error();
    }
    return not_built(c, "agents");
  };
  return h;
}

int dispatch_command(const CommandContext& context, const CliCommand& command, const CommandHandlers& handlers) {
  // For `pair` the workspace field holds pair's own address, so this copy without it goes to pair,
  // apps, update, service and agents link/unlink.
  CommandContext without_workspace = context;
  without_workspace.workspace.reset();
  return std::visit(
      Overloaded{
          [&](const PairCli& c) { return handlers.pair(without_workspace, c); },
          [&](const RunCli& c) { return handlers.run(context, c); },
          [&](const StatusCli& c) { return handlers.status(context, c); },
          [&](const AppsCli& c) { return handlers.apps(without_workspace, c); },
          [&](const ActionsCli& c) { return handlers.actions(context, c); },
          [&](const RenameCli& c) { return handlers.rename(context, c); },
          [&](const UnpairCli& c) { return handlers.unpair(context, c); },
          [&](const UpdateCli& c) { return handlers.update(without_workspace, c); },
          [&](const ServiceCli& c) { return handlers.service(without_workspace, c); },
          [&](const AgentsCli& c) { return handlers.agents(agents_uses_workspace(c) ? context : without_workspace, c); },
      },
      command);
}

}  // namespace veltrane::helper
