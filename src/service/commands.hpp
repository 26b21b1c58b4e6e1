// The `service` subcommands: install, uninstall and status of the computer-wide service that takes
// jobs from the workspaces that paired this computer for the team, and the hidden `run` that the
// service manager starts: it reports the service running, runs the ordinary `run` command on a
// worker thread and, on the manager's stop request, ends the running actions' processes and
// reports the service stopped.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/service_control.hpp"
#include "src/home/workspace_config.hpp"

namespace veltrane::helper {

// A command's result: a success text (may be empty) or a failure text.
using ServiceText = std::expected<std::string, std::string>;

// "LocalSystem" when this process may create services, else none; the `user` option is ignored.
std::optional<std::string> probe_install_rights(const std::optional<std::string>& user,
                                                platform::ServiceControl& control);

// The shared workspaces (mode exactly "shared"), in their order.
std::vector<PairedWorkspace> select_shared_workspaces(const std::vector<PairedWorkspace>& paired);

// Checks the pairings (some, shared ones, their secrets in files) and installs.
ServiceText install_service_command(const std::filesystem::path& program, const std::filesystem::path& home,
                                    const std::optional<std::string>& account, bool managed,
                                    platform::ServiceControl& control);

// Registers the service with `--home {home} [--managed] service run`, and starts it.
ServiceText install_system_service(const std::filesystem::path& program, const std::filesystem::path& home,
                                   const std::optional<std::string>& account, bool managed,
                                   platform::ServiceControl& control);

// Asks a running service to stop (without waiting) and removes it.
ServiceText uninstall_system_service(platform::ServiceControl& control);

// One message to the service's main routine: the manager's stop, or the worker's end.
struct ServiceMessage {
  enum class Kind { stop, exited };
  Kind kind = Kind::stop;
  int exit_code = 0;
};

struct ServiceRunHooks {
  // Registers the stop handler, handing it the function that posts Stop.
  std::function<bool(std::function<void()> post_stop)> register_stop;
  // The worker's body: the `run` command; answers its exit code.
  std::function<int()> worker;
  // Ends the running actions' processes.
  std::function<void()> end_children;
};

// The service's main routine when the manager started this process: answers the exit code it
// reports stopped with; "Not started by the service manager: {}" otherwise.
std::expected<int, std::string> run_service_dispatcher(const platform::Environment& environment,
                                                       const ServiceRunHooks& hooks);

// The hidden `run` subcommand: sets VELTRANE_HELPER_SERVICE to "system", logs quietly to
// helper.log and serves until stopped. Exit code 1 with the failure text on `err`; else the
// process ends with the exit code reported to the manager (the worker's, 0 after a stop).
int service_run_command(const std::filesystem::path& home, platform::Environment& environment, std::ostream& err);
// Its body with the given hooks, answering the exit code instead of ending the process.
int run_service_subcommand(platform::Environment& environment, std::ostream& err, const ServiceRunHooks& hooks);

}  // namespace veltrane::helper
