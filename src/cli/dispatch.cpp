/*
 * Routes each parsed command to its handler and gives handlers two ways to pick the paired
 * workspaces they act on. dispatch_command copies the context, drops the --workspace text in the
 * copy and hands each handler either the original or the copy, so only commands that select a
 * workspace see it. builtin_command_handlers fills the handler table, wiring in system services
 * such as the credential store, the service control and the process-wide managed flag.
 * workspace_for_command and workspaces_for_command print their own failure text and return only an
 * exit code, so a handler can return that code unchanged.
 */
#include "src/cli/dispatch.hpp"

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "src/agents/commands.hpp"
#include "src/apps/commands.hpp"
#include "src/cli/report_commands.hpp"
#include "src/home/home.hpp"
#include "src/home/secret.hpp"
#include "src/home/workspace_choice.hpp"
#include "src/jobs/run_command.hpp"
#include "src/service/commands.hpp"
#include "src/service/service.hpp"
#include "src/update/command.hpp"
#include "src/update/self_update.hpp"
#include "src/workspace/pair_commands.hpp"

namespace veltrane::helper {

namespace {

// The process-wide managed flag, written only by set_helper_managed and read by helper_is_managed;
// it is atomic so a read from any thread sees the store, and nothing here ever sets it back to
// false.
std::atomic<bool> g_managed{false};

// A success text on standard output (when not empty) with 0, a failure text on standard error with 1.
int print_service_text(const CommandContext& context, const ServiceText& text) {
  // ServiceText is an expected: an error such as "access denied" goes out as "access denied\n" on
  // the failure stream with exit code 1.
  if (!text) {
    context.err << text.error() << "\n";
    return 1;
  }
  // An empty success text prints nothing at all but still gives 0.
  if (!text->empty()) context.out << *text << "\n";
  return 0;
}

// `agents` without a subcommand means `status`.
bool agents_uses_workspace(const AgentsCli& agents) {
  // True for no subcommand, status, on and off; link and unlink get false, so dispatch_command
  // hands them the context without the --workspace text.
  return !agents.command || std::holds_alternative<AgentsShowStatus>(*agents.command) ||
         std::holds_alternative<AgentsOn>(*agents.command) || std::holds_alternative<AgentsOff>(*agents.command);
}

}  // namespace

bool helper_is_managed() { return g_managed.load(); }

void set_helper_managed() { g_managed.store(true); }

int service_handler(const CommandContext& context, const ServiceCli& service, platform::ServiceControl& control) {
  // Every branch except run goes through print_service_text, so its text picks the stream and the
  // exit code; run returns service_run_command's own code.
  return std::visit(
      base::Overloaded{
          [&](const ServiceStatus&) {
            return print_service_text(context, fmt::format("Service    {}", service_status_text(control)));
          },
          [&](const ServiceInstall& install) {
            // Install rights are probed for the optional --user before the program's path is
            // looked up; program_at_start depends on run_main having called note_program_at_start,
            // and when it fails the command stops with 1 before anything is installed.
            const auto account = probe_install_rights(install.user, control);
            auto program = program_at_start();
            if (!program) return print_service_text(context, std::unexpected("could not find this program: " + program.error()));
            return print_service_text(
                context, install_service_command(*program, context.home, account, helper_is_managed(), control));
          },
          [&](const ServiceUninstall&) { return print_service_text(context, uninstall_system_service(control)); },
          [&](const ServiceRun&) { return service_run_command(context.home, context.environment, context.err); },
      },
      service.command);
}

// A non-blank --workspace goes through workspace_for_command and yields a list of one; otherwise
// every workspace folder's configuration is loaded.
std::expected<std::vector<PairedWorkspace>, int> workspaces_for_command(const CommandContext& context) {
  // A blank --workspace names nothing: the listing covers every paired workspace.
  if (context.workspace && !base::trim_white_space(*context.workspace).empty()) {
    auto chosen = workspace_for_command(context);
    if (!chosen) return std::unexpected(chosen.error());
    return std::vector<PairedWorkspace>{std::move(*chosen)};
  }
  auto paired = load_workspace_configs(list_workspace_folders(context.home));
  if (paired.empty()) {
    // When none loaded but some configuration exists and cannot be read, its message is printed
    // with 1; a home with no pairing at all gives kNotPairedYet with 2.
    if (auto unreadable = unreadable_workspace_configs(context.home)) {
      context.err << *unreadable << "\n";
      return std::unexpected(1);
    }
    context.err << kNotPairedYet << "\n";
    return std::unexpected(2);
  }
  return paired;
}

std::expected<PairedWorkspace, int> workspace_for_command(const CommandContext& context) {
  auto chosen = select_workspace(context.home, context.workspace);
  if (!chosen) {
    context.err << chosen.error().text << "\n";
    // The selection error carries its own exit code, so select_workspace decides which code the
    // command ends with.
    return std::unexpected(chosen.error().exit_code());
  }
  return std::move(*chosen);
}

std::expected<std::pair<PairedWorkspace, std::string>, int> workspace_with_secret(const CommandContext& context,
                                                                                 const SecretReader& read_secret) {
  auto chosen = workspace_for_command(context);
  if (!chosen) return std::unexpected(chosen.error());
  // The secret is read only after a workspace was chosen; a selection failure keeps its own code,
  // an unreadable secret gives 1.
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
    // Captures the handler's context by reference, so pair_handler may call it only while this
    // handler runs; it starts run_command with no workspace text.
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
  h.update = [](const CommandContext& c, const UpdateCli& update) {
    UpdateCommandServices services;
    // The update sees the managed flag and a pointer to the context's environment, which stays
    // valid only for the duration of this call.
    services.managed = helper_is_managed();
    services.stores.environment = &c.environment;
    return update_command(c.home, update.check, c.out, c.err, services);
  };
  h.service = [](const CommandContext& c, const ServiceCli& service) {
    return service_handler(c, service, platform::system_service_control());
  };
  h.agents = [](const CommandContext& c, const AgentsCli& agents) {
    const SecretReader secrets = [&c](const PairedWorkspace& workspace) {
      // Reads a workspace's secret from the system credential store and the context's environment;
      // it captures the context by reference, so it must not outlive the handler call.
      return read_secret(workspace.folder, workspace.config, SecretStores{&platform::system_credential_store(), &c.environment});
    };
    return agents_handler(c, agents, secrets, system_coding_tool_services());
  };
  return h;
}

int dispatch_command(const CommandContext& context, const CliCommand& command, const CommandHandlers& handlers) {
  // For `pair` the Cli's workspace field holds pair's own address, not a selector, so pair, apps,
  // update, service and agents link/unlink get this copy with the text removed.
  CommandContext without_workspace = context;
  without_workspace.workspace.reset();
  return std::visit(
      base::Overloaded{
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
