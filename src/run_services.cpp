// The run loop's services of this build, in one place.
#include <thread>

#include "src/app_icons.hpp"
#include "src/apps.hpp"
#include "src/builtin_actions.hpp"
#include "src/network_drives.hpp"
#include "src/run_loop.hpp"
#include "src/workers.hpp"

namespace veltrane::helper {

namespace {

// Path of the running executable, read from the /proc/self/exe link; none when that link cannot be
// read.
std::optional<std::filesystem::path> running_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace

// Each field is bound to its real implementation, and the sleep blocks the calling thread for the
// whole wait.
RunServices default_run_services() {
  RunServices services;
  services.list_apps = [](const std::filesystem::path& home, const std::vector<ConfiguredApp>& configured,
                          const base::Json& workspace_apps) { return list_apps(home, configured, workspace_apps); };
  services.list_network_mounts = [] { return list_network_mounts(); };
  services.read_app_icon = [](const std::filesystem::path& home, std::string_view id) { return read_app_icon(home, id); };
  // Only the number of offered apps reaches list_offered_actions; the returned entries are moved
  // one by one into a JSON array.
  services.list_builtin_actions = [](const std::vector<App>& offered, bool shared, const PythonActions& actions) {
    base::Json out = base::Json::array();
    for (auto& entry : list_offered_actions(offered.size(), shared, actions.entries)) out.push_back(std::move(entry));
    return out;
  };
  services.read_actions = [](const ActionsSetup& setup, const ComputerConfig& computer) {
    return read_actions(setup, computer);
  };
  services.computer_name = [] { return get_computer_name(); };
  services.executors = builtin_job_executors();
  // Assigned as a plain function, so every call reads the link again.
  services.program_path = running_program;
  services.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  return services;
}

}  // namespace veltrane::helper
