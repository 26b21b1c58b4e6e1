/*
 * Launches the helper program for end-to-end tests. run_helper runs it to its end, and
 * RunningHelper runs it in the background. Both build their environment with helper_environment,
 * which strips inherited VELTRANE_ variables before applying the test's own. RunningHelper starts
 * the helper through /bin/sh, which writes its process id to a .pid file beside the home and then
 * execs the helper, so that id stays the helper's. The output goes to .out and .err files beside
 * the home, and a std::async task waits for the exit code.
 */
#include "tests/support/helper_process.hpp"

#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::test {

namespace {

// Closes and reopens the quotes around each apostrophe, so a'b becomes 'a'\''b', which the shell
// reads back as the original text.
std::string single_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::vector<std::string> helper_environment(const EnvironmentVariables& variables, const std::filesystem::path& bin) {
  auto environment = base::current_environment();
  // The stripping happens before the test's variables are set, so VELTRANE_ names given in
  // `variables` survive.
  std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("VELTRANE_"); });
  for (const auto& [name, value] : variables) base::set_environment_variable(environment, name, value);
  if (!bin.empty()) {
    // An unset PATH falls back to /usr/bin:/bin before bin is prepended.
    const auto path = base::environment_value(environment, "PATH").value_or("/usr/bin:/bin");
    base::set_environment_variable(environment, "PATH", bin.string() + ":" + path);
  }
  return environment;
}

Ran run_helper(const std::filesystem::path& home, const std::vector<std::string>& args,
               std::vector<std::string> environment, std::chrono::seconds timeout) {
  base::SpawnOptions options;
  options.program = VELTRANE_HELPER_EXE;
  options.args = {"--home", home.string()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.stdin_mode = base::StdioMode::null;
  options.environment = std::move(environment);
  base::RunOptions run;
  run.timeout = timeout;
  auto result = base::run_process(options, run);
  if (!result) return Ran{-1, "", "could not start the helper: " + result.error().text()};
  // -1 means the helper never started. A death by signal is reported shell-style, so SIGKILL (9)
  // gives 137.
  return Ran{result->status.exited() ? result->status.code : 128 + result->status.signal, result->out, result->err};
}

RunningHelper::RunningHelper(const std::filesystem::path& home, std::vector<std::string> args,
                             EnvironmentVariables variables, const std::filesystem::path& bin,
                             std::chrono::seconds limit)
    : pid_file_(home.parent_path() / (home.filename().string() + ".pid")),
      out_file_(home.parent_path() / (home.filename().string() + ".out")),
      err_file_(home.parent_path() / (home.filename().string() + ".err")) {
  base::SpawnOptions options;
  options.program = "/bin/sh";
  // $$ is the shell's id, which exec keeps for the helper. $0 is the helper path, and $@ is
  // everything after it.
  options.args = {"-c",
                  "echo $$ > " + single_quoted(pid_file_.string()) + "; exec \"$0\" \"$@\" > " +
                      single_quoted(out_file_.string()) + " 2> " + single_quoted(err_file_.string()),
                  VELTRANE_HELPER_EXE, "--home", home.string()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.stdin_mode = base::StdioMode::null;
  // Inserted first, so a later entry of the same name in `variables` is applied after it.
  variables.insert(variables.begin(), {"VELTRANE_AGENT_HOST_HOME", agent_host_home(home).string()});
  options.environment = helper_environment(variables, bin);
  // options and limit are captured by copy, so the task does not depend on the constructor's
  // locals.
  code_ = std::async(std::launch::async, [options, limit] {
    base::RunOptions run;
    run.timeout = limit;
    auto result = base::run_process(options, run);
    if (!result) return -1;
    return result->status.exited() ? result->status.code : 128 + result->status.signal;
  });
}

RunningHelper::~RunningHelper() {
  // Once wait() has taken the result, code_ is no longer valid, so a finished helper is neither
  // killed nor waited for again.
  if (code_.valid() && code_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (pid_t p = pid()) ::kill(p, SIGKILL);
    code_.wait();
  }
  std::error_code ignored;
  for (const auto& file : {pid_file_, out_file_, err_file_}) std::filesystem::remove(file, ignored);
}

std::filesystem::path RunningHelper::agent_host_home(const std::filesystem::path& home) {
  return home.parent_path() / (home.filename().string() + ".agent-host");
}

pid_t RunningHelper::pid() const {
  pid_t p = 0;
  eventually([&] {
    // Until the shell has written the file, atoi gives no positive id, so eventually keeps
    // retrying.
    p = static_cast<pid_t>(std::atoi(read_text(pid_file_).c_str()));
    return p > 0;
  });
  return p;
}

void RunningHelper::interrupt() const { ::kill(pid(), SIGINT); }

std::string RunningHelper::output() const { return read_text(out_file_); }

Ran RunningHelper::wait() {
  EXPECT_EQ(code_.wait_for(std::chrono::seconds(180)), std::future_status::ready);
  // get() leaves code_ invalid, so wait() can only be called once.
  const int code = code_.get();
  return Ran{code, read_text(out_file_), read_text(err_file_)};
}

}  // namespace veltrane::test
