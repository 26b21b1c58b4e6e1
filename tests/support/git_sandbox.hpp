// Real git repositories for tests, with git kept away from the machine's own configuration: while
// a GitSandbox lives, HOME is a scratch folder, GIT_CONFIG_NOSYSTEM is set and GIT_CONFIG_GLOBAL
// names a test configuration (user, e-mail, main as the default branch). The variables are put
// back when it goes away. One sandbox at a time per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_folder.hpp"

namespace veltrane::test {

class GitSandbox {
 public:
  GitSandbox();
  ~GitSandbox();
  GitSandbox(const GitSandbox&) = delete;
  GitSandbox& operator=(const GitSandbox&) = delete;

  // The scratch folder (canonical); repositories go below it.
  const std::filesystem::path& root() const { return root_; }

  // Runs git -C `dir` with `args`; throws std::runtime_error (with git's message) when git
  // fails. Its standard output with trailing white space cut. Commits get increasing dates.
  std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {});
  // Like git, but answers the exit code and leaves failures to the test.
  int git_code(const std::filesystem::path& dir, const std::vector<std::string>& args);

  // A new repository at root()/name on branch main with one commit of README.
  std::filesystem::path make_repo(const std::string& name);
  // Writes `file` (relative to `dir`) and commits everything with `message`; the new commit.
  std::string commit(const std::filesystem::path& dir, const std::string& file,
                     const std::string& content, const std::string& message = "change");

 private:
  TempFolder folder_;
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::int64_t next_date_ = 1'767'225'600;  // 2026-01-01
};

}  // namespace veltrane::test
