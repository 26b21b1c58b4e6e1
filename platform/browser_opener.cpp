#include "platform/browser_opener.hpp"

#include "base/process.hpp"

namespace veltrane::platform {

void CommandBrowserOpener::open(std::string_view address) {
  // The shell starts the opener in the background and exits at once; the opener is then adopted
  // by init, and the only child here is the shell, reaped right away.
  base::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "\"$0\" \"$1\" </dev/null >/dev/null 2>&1 &", program_, std::string(address)};
  options.stdin_mode = base::StdioMode::null;
  options.stdout_mode = base::StdioMode::null;
  options.stderr_mode = base::StdioMode::null;
  auto shell = base::Process::spawn(options);
  if (shell) (void)shell->wait();
}

BrowserOpener& system_browser_opener() {
  static CommandBrowserOpener opener;
  return opener;
}

}  // namespace veltrane::platform
