// The built helper's `run` in a temporary home, paired with one workspace by writing its files,
// for the benchmarks that drive the program: started, waited for until its status says online,
// measured through /proc, and stopped with Ctrl-C's signal.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "base/process.hpp"
#include "src/home/address.hpp"
#include "src/home/secret.hpp"
#include "src/home/status.hpp"
#include "src/home/workspace_config.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::bench {

inline constexpr const char* kBenchSecret = "vlt_benchsecret";

struct RunningHelper {
  test::TempFolder home;
  helper::WorkspaceFolder folder;
  base::Process process;

  // Paired with the workspace at `address` as helper "hlp_b" in `mode` ("personal" or "shared").
  RunningHelper(const std::string& address, const std::string& mode) {
    folder = helper::workspace_folder(home.path(), address);
    (void)helper::write_workspace_config(folder, {address, "hlp_b", "Bench", mode, "file", "", {}});
    (void)helper::write_secret_file(folder, kBenchSecret);
  }
  RunningHelper(const RunningHelper&) = delete;
  RunningHelper& operator=(const RunningHelper&) = delete;

  void start() {
    using namespace std::chrono_literals;
    base::SpawnOptions options;
    options.program = VELTRANE_HELPER_EXE;
    options.args = {"--home", home.path().string(), "run"};
    options.stdin_mode = base::StdioMode::null;
    options.stdout_mode = base::StdioMode::null;
    options.stderr_mode = base::StdioMode::null;
    auto environment = base::current_environment();
    std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("VELTRANE_"); });
    options.environment = environment;
    process = std::move(*base::Process::spawn(options));
    while (true) {
      auto status = helper::read_status_file(folder);
      if (status && status->state == "online") break;
      std::this_thread::sleep_for(10ms);
    }
  }

  ~RunningHelper() {
    if (process.pid() > 0) {
      ::kill(process.pid(), SIGINT);
      (void)process.wait();
    }
  }

  // Resident set size now and at its peak, in KiB.
  std::pair<long, long> memory() const {
    std::ifstream in("/proc/" + std::to_string(process.pid()) + "/status");
    long rss = 0, peak = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
      if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6));
    }
    return {rss, peak};
  }

  // User and system CPU time of the process (its threads included), in seconds.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(process.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) {
        stime = std::stol(field);
        break;
      }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
};

}  // namespace veltrane::bench
