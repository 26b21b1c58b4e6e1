// A terminal for tests: records every script it is asked to open and runs it with /bin/sh, at once
// or when the test says so, or fails as told.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/process.hpp"
#include "platform/terminal_launcher.hpp"

namespace veltrane::test {

class FakeTerminalLauncher final : public platform::TerminalLauncher {
 public:
  std::expected<void, std::error_code> open_script(const std::filesystem::path& script) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(script);
    if (failure) return std::unexpected(*failure);
    if (run_at_once) {
      run(script);
      ran_ = scripts_.size();
    }
    return {};
  }

  // Runs every recorded script that has not run yet, in order.
  void run_pending() {
    std::lock_guard lock(mutex_);
    for (; ran_ < scripts_.size(); ++ran_) run(scripts_[ran_]);
  }

  std::vector<std::filesystem::path> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }

  std::optional<std::error_code> failure;  // answered instead of running
  bool run_at_once = true;

 private:
  static void run(const std::filesystem::path& script) {
    base::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {script.string()};
    options.stdin_mode = base::StdioMode::null;
    (void)base::run_process(options);
  }

  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> scripts_;
  std::size_t ran_ = 0;
};

}  // namespace veltrane::test
