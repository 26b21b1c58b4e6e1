// The built helper program as the end-to-end tests run it: with `--home` of the test's own, in an
// environment without the account's VELTRANE_* variables, either to its end or in the background.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process_result.hpp"

namespace veltrane::test {

using EnvironmentVariables = std::vector<std::pair<std::string, std::string>>;

// This process's environment without any VELTRANE_* variable, then `variables` set, and `bin` (when
// given) put first on PATH.
std::vector<std::string> helper_environment(const EnvironmentVariables& variables,
                                            const std::filesystem::path& bin = {});

// Runs `veltrane-helper --home HOME ARGS...` with standard input empty, to its end.
Ran run_helper(const std::filesystem::path& home, const std::vector<std::string>& args,
               std::vector<std::string> environment, std::chrono::seconds timeout = std::chrono::seconds(120));

// The helper running in the background. It is started through a shell that notes its process id
// and then becomes the helper, so the test can interrupt it. Its output goes to two files beside
// the home, readable while it runs. A helper still running when the object goes, or after
// `limit`, is killed.
class RunningHelper {
 public:
  // In helper_environment(variables, bin), where VELTRANE_AGENT_HOST_HOME is agent_host_home(home)
  // unless `variables` names another.
  RunningHelper(const std::filesystem::path& home, std::vector<std::string> args, EnvironmentVariables variables = {},
                const std::filesystem::path& bin = {}, std::chrono::seconds limit = std::chrono::seconds(180));
  ~RunningHelper();
  RunningHelper(const RunningHelper&) = delete;
  RunningHelper& operator=(const RunningHelper&) = delete;

  // "<home>.agent-host" beside the home.
  static std::filesystem::path agent_host_home(const std::filesystem::path& home);

  // Waits for the shell to note the id (which the helper then keeps).
  pid_t pid() const;
  void interrupt() const;
  // Its standard output so far.
  std::string output() const;
  // Waits for its end (at most 180 s): the exit code (128 + signal) and both outputs.
  Ran wait();

 private:
  std::filesystem::path pid_file_;
  std::filesystem::path out_file_;
  std::filesystem::path err_file_;
  std::future<int> code_;
};

}  // namespace veltrane::test
