#include "src/workers.hpp"

#include "base/process.hpp"
#include "base/text.hpp"
#include "src/log.hpp"

namespace veltrane::helper {

std::thread spawn_tagged_thread(std::function<void()> work) {
  // Copied here, on the starting thread, so later changes of its tag do not reach the new one.
  std::string tag = log_tag();
  return std::thread([tag = std::move(tag), work = std::move(work)] {
    set_log_tag(tag);
    work();
  });
}

std::string get_computer_name(const platform::Environment& environment, const std::string& hostname_program) {
  base::SpawnOptions options;
  options.program = hostname_program;
  options.stdin_mode = base::StdioMode::null;
  options.stderr_mode = base::StdioMode::null;
  if (auto run = base::run_process(options)) {
    std::string name(base::trim_white_space(base::to_valid_utf8(run->out)));
    if (!name.empty()) return name;
  }
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    auto value = environment.get(variable);
    if (value && base::is_valid_utf8(*value)) return *value;
  }
  return "this computer";
}

}  // namespace veltrane::helper
