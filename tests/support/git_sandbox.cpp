/*
 * Runs real git commands in scratch repositories under a temporary folder, and redirects the
 * process environment for as long as a GitSandbox lives. The constructor writes a test git
 * configuration under root()/home. It records the current value, or absence, of each variable it
 * touches in saved_, then sets or unsets that variable. The destructor puts every saved value
 * back. git() spawns git -C dir with a fresh committer and author date on each call, and make_repo
 * and commit are built on it.
 */
#include "tests/support/git_sandbox.hpp"

#include <cstdlib>
#include <stdexcept>

#include "base/process.hpp"
#include "base/text.hpp"

namespace veltrane::test {

namespace fs = std::filesystem;

namespace {

// An empty optional means the variable must not exist at all, which differs from setting it to an
// empty string.
void set_variable(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

// folder_ is declared before root_, so the temporary folder already exists when its canonical path
// is taken here.
GitSandbox::GitSandbox() : root_(fs::canonical(folder_.path())) {
  const fs::path home = root_ / "home";
  fs::create_directories(home);
  const fs::path config = home / "gitconfig";
  write_text(config,
             "[user]\n\tname = Test Person\n\temail = test@example.test\n"
             "[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n");
  const std::map<std::string, std::optional<std::string>> wanted = {
      {"HOME", home.string()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", config.string()},
      {"GIT_DIR", std::nullopt},
      {"GIT_WORK_TREE", std::nullopt},
      {"GIT_INDEX_FILE", std::nullopt},
  };
  for (const auto& [name, value] : wanted) {
    const char* old = std::getenv(name.c_str());
    // Recorded before anything is overwritten, so the destructor can restore the variable, or
    // remove it again if it was absent.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    set_variable(name.c_str(), value);
  }
}

GitSandbox::~GitSandbox() {
  for (const auto& [name, value] : saved_) set_variable(name.c_str(), value);
}

std::string GitSandbox::git(const fs::path& dir, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env) {
  base::SpawnOptions options;
  options.program = "git";
  options.args = {"-C", dir.string()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  std::vector<std::string> environment = base::current_environment();
  // Every call takes the current date, not only commits, and the next line moves it ten seconds
  // on. So a commit made after another always gets a later timestamp, written as @<seconds> +0000.
  const std::string date = "@" + std::to_string(next_date_) + " +0000";
  next_date_ += 10;
  base::set_environment_variable(environment, "GIT_COMMITTER_DATE", date);
  base::set_environment_variable(environment, "GIT_AUTHOR_DATE", date);
  for (const auto& [name, value] : env) base::set_environment_variable(environment, name, value);
  options.environment = std::move(environment);
  options.stdin_mode = base::StdioMode::null;
  auto run = base::run_process(options);
  if (!run) throw std::runtime_error("git could not be started");
  if (!run->status.success()) {
    std::string text = "git";
    for (const std::string& arg : args) text += " " + arg;
    throw std::runtime_error(text + ": " + run->err);
  }
  // Cuts the newline git prints, so rev-parse HEAD yields the bare hash.
  return std::string(base::trim_end_white_space(run->out));
}

// Both failures become 1: git failing to start, or git exiting with a nonzero code. git's own exit
// code is not passed through.
int GitSandbox::git_code(const fs::path& dir, const std::vector<std::string>& args) {
  try {
    git(dir, args);
    return 0;
  } catch (const std::runtime_error&) {
    return 1;
  }
}

fs::path GitSandbox::make_repo(const std::string& name) {
  const fs::path dir = root_ / name;
  fs::create_directories(dir);
  git(dir, {"init", "--quiet"});
  commit(dir, "README", "hello\n", "first");
  return dir;
}

std::string GitSandbox::commit(const fs::path& dir, const std::string& file,
                               const std::string& content, const std::string& message) {
  write_text(dir / file, content);
  git(dir, {"add", "--all"});
  git(dir, {"commit", "--quiet", "-m", message});
  return git(dir, {"rev-parse", "HEAD"});
}

}  // namespace veltrane::test
