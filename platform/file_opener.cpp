/*
 * Runs the configured opener once per call through base::run_process, with the path as its only
 * argument and standard input and output on the null device; a run_process error comes back as its
 * text, and the exit code is never checked.
 */
#include "platform/file_opener.hpp"

#include "base/process.hpp"

namespace veltrane::platform {

std::expected<void, std::string> CommandFileOpener::open(const std::filesystem::path& path,
                                                         const std::vector<std::string>& environment) {
  base::SpawnOptions options;
  options.program = program_;
  options.args = {path.native()};
  options.environment = environment;
  options.stdin_mode = base::StdioMode::null;
  options.stdout_mode = base::StdioMode::null;
  auto run = base::run_process(options);
  if (!run) return std::unexpected(run.error().text());
  return {};
}

FileOpener& system_file_opener() {
  static CommandFileOpener opener;
  return opener;
}

}  // namespace veltrane::platform
