// Opening an address in the user's default browser (on Windows `rundll32 url.dll,FileProtocolHandler`).
//
// Opening is fire-and-forget: the opener is started detached with its standard streams closed,
// never waited for, and a failure to start it is ignored (callers print the address anyway).
// Tests use FakeBrowserOpener (tests/support/fake_browser_opener.hpp).
#pragma once

#include <string>
#include <string_view>

namespace veltrane::platform {

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual void open(std::string_view address) = 0;
};

// Runs `program` with the address as its one argument (Linux: `xdg-open`), detached: the program
// is started through a short-lived shell that puts it in the background, so no child process is
// left for this process to reap. The address is passed as an argument, never as shell text.
class CommandBrowserOpener final : public BrowserOpener {
 public:
  explicit CommandBrowserOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  void open(std::string_view address) override;

 private:
  std::string program_;
};

BrowserOpener& system_browser_opener();

}  // namespace veltrane::platform
