// The run loop's services of this build, in one place.
#include <thread>

#include "src/actions/builtin.hpp"
#include "src/apps/apps.hpp"
#include "src/apps/icons.hpp"
#include "src/apps/network_drives.hpp"
#include "src/jobs/run_loop.hpp"
#include "src/jobs/watcher.hpp"
#include "src/jobs/workers.hpp"
#include "src/update/self_update.hpp"

namespace veltrane::helper {

namespace {

// Noted when the process started: after an update the running file is "{name}.old".
std::optional<std::filesystem::path> program_noted_at_start() {
  auto program = program_at_start();
  if (!program) return std::nullopt;
  return std::move(*program);
}

}  // namespace

// Each member forwards to this build's function for the same job. run_loop falls back on its own
// defaults for some members when they are empty.
RunServices default_run_services() {
  RunServices services;
  services.list_apps = [](const std::filesystem::path& home, const std::vector<ConfiguredApp>& configured,
                          const base::Json& workspace_apps) { return list_apps(home, configured, workspace_apps); };
  services.list_network_mounts = [] { return list_network_mounts(); };
  services.read_app_icon = [](const std::filesystem::path& home, std::string_view id) { return read_app_icon(home, id); };
  services.list_builtin_actions = [](const std::vector<App>& offered, bool shared, const PythonActions& actions) {
    base::Json out = base::Json::array();
    // Collects the entries that list_offered_actions gives for the number of offered apps into one
    // JSON array, which run_loop passes to build_manifest.
    for (auto& entry : list_offered_actions(offered.size(), shared, actions.entries)) out.push_back(std::move(entry));
    return out;
  };
  services.read_actions = [](const ActionsSetup& setup, const ComputerConfig& computer) {
    return read_actions(setup, computer);
  };
  services.computer_name = [] { return get_computer_name(); };
  services.executors = builtin_job_executors();
  // Returns the path noted when the process started, not one looked up on each call; run_loop
  // makes it canonical before handing it on.
  services.program_path = program_noted_at_start;
  services.remove_old_binary = [](const std::filesystem::path& program) { remove_old_binary(program); };
  services.prime_installed_version = [](const std::filesystem::path& program) {
    self_update_state().installed_version_baseline(program);
  };
  services.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  // Set last, because watcher_starter is handed the services as they stand at this point.
  services.start_watcher = watcher_starter(services, default_watcher_services());
  return services;
}

}  // namespace veltrane::helper
