/*
 * Implements the service subcommands. Installing checks the pairings, then registers and starts
 * the service through a ServiceControl; uninstalling stops and deletes it. Running as the service
 * hands the ordinary run command to a worker thread. run_service_dispatcher registers a stop
 * handler, tells the manager the service is ready, then waits on a ServiceChannel for whichever
 * comes first: the stop request or the worker's end. service_run_command supplies the real hooks
 * and ends the process itself, since the worker thread is never joined.
 */
#include "src/service/commands.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "platform/console_signals.hpp"
#include "platform/process_tree.hpp"
#include "platform/service_notify.hpp"
#include "src/actions/children.hpp"
#include "src/agents/agents.hpp"
#include "src/cli/entry.hpp"
#include "src/home/home.hpp"
#include "src/home/log.hpp"
#include "src/jobs/run_command.hpp"
#include "src/service/service.hpp"

namespace veltrane::helper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAccount = "LocalSystem";

std::string reach_failure(const std::string& why) {
  return fmt::format("Could not reach the service manager (run it as an administrator): {}", why);
}

// Many senders, one receiver that acts on the first message only.
class ServiceChannel {
 public:
  // Only the first message is stored. Later posts still wake waiters, which find that same first
  // message.
  void post(ServiceMessage message) {
    {
      std::lock_guard lock(mutex_);
      if (!first_) first_ = message;
    }
    changed_.notify_all();
  }
  // Blocks until some message has been posted and answers the first one; calls after that return
  // at once with the same message.
  ServiceMessage wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return first_.has_value(); });
    return *first_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ServiceMessage> first_;
};

}  // namespace

// The user argument plays no part; the account depends only on whether this process may create
// services.
std::optional<std::string> probe_install_rights(const std::optional<std::string>&, platform::ServiceControl& control) {
  if (!control.may_create_services()) return std::nullopt;
  return std::string(kAccount);
}

std::vector<PairedWorkspace> select_shared_workspaces(const std::vector<PairedWorkspace>& paired) {
  std::vector<PairedWorkspace> shared;
  for (const auto& workspace : paired) {
    if (workspace.config.mode == "shared") shared.push_back(workspace);
  }
  return shared;
}

ServiceText install_service_command(const fs::path& program, const fs::path& home,
                                    const std::optional<std::string>& account, bool managed,
                                    platform::ServiceControl& control) {
  const auto paired = load_workspace_configs(list_workspace_folders(home));
  if (paired.empty()) {
    return std::unexpected(
        fmt::format("No helper is paired in {}: pair it first with veltrane-helper pair <workspace>", home.string()));
  }
  // Without an account the checks below are skipped, and install_system_service answers with its
  // administrator message.
  if (!account) return install_system_service(program, home, account, managed, control);
  const auto shared = select_shared_workspaces(paired);
  if (shared.empty()) {
    return std::unexpected(
        "A service for the whole computer takes jobs from the workspaces that paired this computer for the team, and "
        "none did.\nA personal helper installs without sudo, and starts when you sign in.");
  }
  // Every shared workspace must keep its secret in a file; the first one that does not stops the
  // install.
  for (const auto& workspace : shared) {
    if (workspace.config.secret_store != "file") {
      return std::unexpected(fmt::format(
          "The helper's secret is in the keychain, which a service started with the computer cannot read.\nA shared "
          "helper moves it to {} the next time it runs: run `veltrane-helper run` once as the account that paired it, "
          "then install again.",
          (workspace.folder.dir / "secret").string()));
    }
  }
  return install_system_service(program, home, account, managed, control);
}

ServiceText install_system_service(const fs::path& program, const fs::path& home,
                                   const std::optional<std::string>& account, bool managed,
                                   platform::ServiceControl& control) {
  if (!account) {
    return std::unexpected(
        "Run it from a terminal opened as an administrator: a Windows service is set up for the whole computer.");
  }
  if (auto opened = control.open_manager(); !opened) return std::unexpected(reach_failure(opened.error()));
  platform::ServiceRegistration registration;
  registration.name = std::string(kServiceName);
  registration.display_name = "Veltrane helper";
  registration.description = "Runs things on this computer for a Veltrane workspace.";
  registration.program = program;
  // The home options come before the subcommand: "--home H --managed service run" when managed,
  // otherwise the same without "--managed".
  registration.args = {"--home", home.string()};
  if (managed) registration.args.push_back("--managed");
  registration.args.insert(registration.args.end(), {"service", "run"});
  if (auto created = control.create_service(registration); !created) {
    return std::unexpected(fmt::format("Could not create the service: {}", created.error()));
  }
  // A start failure leaves the created service registered, and the text says so.
  if (auto started = control.start_service(kServiceName); !started) {
    return std::unexpected(fmt::format("Created the service, but could not start it: {}", started.error()));
  }
  return fmt::format(
      "Installed the Windows service {}: it runs from when the computer starts, and again after a crash.\nIts log: {}",
      kServiceName, (home / "helper.log").string());
}

ServiceText uninstall_system_service(platform::ServiceControl& control) {
  const auto query = control.query_service(kServiceName);
  if (query.result == platform::ServiceQuery::Result::manager_unreachable) {
    return std::unexpected(reach_failure(std::string(platform::kServiceCallFailed)));
  }
  // A service that cannot be opened counts as not installed, and that answer is a success.
  if (query.result == platform::ServiceQuery::Result::cannot_open) return std::string("No helper service is installed here.");
  // A stop is requested when the manager answered with any state other than stopped, an unreadable
  // state included. Its result is ignored, and the delete follows without waiting.
  if (query.result == platform::ServiceQuery::Result::answered && query.state != platform::ServiceState::stopped) {
    (void)control.stop_service(kServiceName);
  }
  if (auto deleted = control.delete_service(kServiceName); !deleted) {
    return std::unexpected(fmt::format("Could not remove the service: {}", deleted.error()));
  }
  return fmt::format("Removed the Windows service {}.", kServiceName);
}

std::expected<int, std::string> run_service_dispatcher(const platform::Environment& environment,
                                                       const ServiceRunHooks& hooks) {
  if (!platform::started_by_service_manager(environment)) {
    return std::unexpected(fmt::format("Not started by the service manager: {}", platform::kServiceCallFailed));
  }
  auto channel = std::make_shared<ServiceChannel>();
  // A failed registration ends with 0 before the manager is told the service is ready and before
  // the worker starts.
  if (hooks.register_stop &&
      !hooks.register_stop([channel] { channel->post(ServiceMessage{ServiceMessage::Kind::stop, 0}); })) {
    return 0;
  }
  (void)platform::notify_service_manager("READY=1", environment);
  // Not joined: under the service `run` does not return by itself, and the process ends with it.
  std::thread([channel, worker = hooks.worker] {
    // A missing worker counts as one that ended at once with 0.
    const int code = worker ? worker() : 0;
    channel->post(ServiceMessage{ServiceMessage::Kind::exited, code});
  }).detach();
  // Whichever of the stop and the worker's end is posted first decides the outcome. The child
  // processes are ended in both cases before STOPPING is reported.
  const ServiceMessage message = channel->wait();
  if (hooks.end_children) hooks.end_children();
  (void)platform::notify_service_manager("STOPPING=1", environment);
  // Only a worker's positive exit code is passed on. A worker returning 3 gives 3; a stop, or a
  // worker returning 0 or a negative code, gives 0.
  return message.kind == ServiceMessage::Kind::exited && message.exit_code > 0 ? message.exit_code : 0;
}

int run_service_subcommand(platform::Environment& environment, std::ostream& err, const ServiceRunHooks& hooks) {
  // Set before the dispatcher starts, so the worker's run command already sees this process as the
  // system service.
  environment.set(kServiceVariable, "system");
  auto ran = run_service_dispatcher(environment, hooks);
  if (!ran) {
    err << ran.error() << "\n";
    return 1;
  }
  return clamp_exit_code(*ran);
}

int service_run_command(const fs::path& home, platform::Environment& environment, std::ostream& err) {
  open_log_file(home, true);
  platform::become_child_reaper();
  ServiceRunHooks hooks;
  hooks.register_stop = [](std::function<void()> post_stop) { return platform::install_stop_handler(std::move(post_stop)); };
  // The run command's own output goes to a discarded stream. The environment is held by reference,
  // which holds because this frame either fails before the worker starts or ends the process
  // instead of returning.
  hooks.worker = [home, &environment] {
    std::ostringstream ignored;
    return run_command(home, std::nullopt, environment, ignored);
  };
  hooks.end_children = [] {
    end_agent_adapters();
    kill_all_children();
  };
  std::ostringstream failure;
  const int code = run_service_subcommand(environment, failure, hooks);
  // Failure text appears only when the dispatcher refused to start, before any worker thread
  // exists, so a normal return is possible here.
  if (!failure.str().empty()) {
    err << failure.str();
    return code;
  }
  // The run loops' threads still run: end here without static destructors and without marking
  // the status files. The exit code is the one reported to the service manager: the worker's.
  err.flush();
  // _exit skips the normal flushing at exit, so every stream is flushed by hand first.
  std::cout.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace veltrane::helper
