// Opening a command-line agent in a terminal window of its own (on Windows `cmd /C start ""
// powershell -NoLogo -ExecutionPolicy Bypass -File <script>`, which opens a new console).
//
// The Linux stand-in runs `x-terminal-emulator -e sh <script>` (Debian's choice of terminal) in a
// session of its own, with this process's environment and folder, and lets it go: it is never
// waited for, and it is reaped in the background when it ends. Tests use FakeTerminalLauncher
// (tests/support/fake_terminal_launcher.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/environment.hpp"

namespace veltrane::platform {

class TerminalLauncher {
 public:
  virtual ~TerminalLauncher() = default;
  // Starts a terminal that runs the POSIX sh script `script`. Fails with the system's reason when
  // no terminal could be started (ENOENT when there is none).
  virtual std::expected<void, std::error_code> open_script(const std::filesystem::path& script) = 0;
};

// The terminal named `program`, found on the PATH of `environment`.
class CommandTerminalLauncher final : public TerminalLauncher {
 public:
  explicit CommandTerminalLauncher(const Environment& environment,
                                   std::string program = "x-terminal-emulator")
      : environment_(environment), program_(std::move(program)) {}
  std::expected<void, std::error_code> open_script(const std::filesystem::path& script) override;

 private:
  const Environment& environment_;
  std::string program_;
};

TerminalLauncher& system_terminal_launcher();

}  // namespace veltrane::platform
