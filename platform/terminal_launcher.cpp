/*
 * Finds the terminal program on the environment's PATH and spawns it in a new session with `-e sh
 * <script>`, input from null and output inherited, then drops the process handle without waiting.
 */
#include "platform/terminal_launcher.hpp"

#include "base/process.hpp"

namespace veltrane::platform {

std::expected<void, std::error_code> CommandTerminalLauncher::open_script(const std::filesystem::path& script) {
  const auto found = base::locate_program(program_, environment_.get("PATH").value_or(""));
  // No terminal on the PATH is reported as ENOENT.
  if (!found) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  base::SpawnOptions options;
  options.program = *found;
  options.args = {"-e", "sh", script.string()};
  options.stdin_mode = base::StdioMode::null;
  options.stdout_mode = base::StdioMode::inherit;
  options.stderr_mode = base::StdioMode::inherit;
  options.new_session = true;
  auto terminal = base::Process::spawn(options);
  // A failed spawn returns the system error it carries.
  if (!terminal) return std::unexpected(terminal.error().error);
  // Let go: the dropped handle leaves the terminal running and reaps it when it ends.
  return {};
}

TerminalLauncher& system_terminal_launcher() {
  static CommandTerminalLauncher launcher(process_environment());
  return launcher;
}

}  // namespace veltrane::platform
