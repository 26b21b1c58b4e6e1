// The run loop's services of this build, in one place.
#include <thread>

#include "src/run_loop.hpp"
#include "src/workers.hpp"

#include <unistd.h>

namespace veltrane::helper {

namespace {

std::optional<std::filesystem::path> running_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace

RunServices default_run_services() {
  RunServices services;
  services.read_actions = [](const ActionsSetup& setup, const ComputerConfig& computer) {
    return read_actions(setup, computer);
  };
  services.computer_name = [] { return get_computer_name(); };
  services.executors = builtin_job_executors();
  services.program_path = running_program;
  services.sleep = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  return services;
}

}  // namespace veltrane::helper
