// A search path of the test's own: while it lives, the process's PATH is one temporary folder and
// HOME another (so the known install folders under the profile are empty), program lookup has no
// extra folder and no cached answers. Programs put into `bin()` are what lookup finds. Make it
// before any thread that reads the environment starts, and let it go after they end: the process
// environment is shared.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "agent-host/src/tools/programs.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::test {

class TestSearchPath {
 public:
  TestSearchPath() : saved_path_(read("PATH")), saved_home_(read("HOME")) {
    std::filesystem::create_directories(bin());
    ::setenv("PATH", bin().c_str(), 1);
    ::setenv("HOME", (folder_ / "home").c_str(), 1);
    host::set_extra_program_dir(std::nullopt);
    host::clear_program_cache();
  }
  ~TestSearchPath() {
    restore("PATH", saved_path_);
    restore("HOME", saved_home_);
    host::set_extra_program_dir(std::nullopt);
    host::clear_program_cache();
  }
  TestSearchPath(const TestSearchPath&) = delete;
  TestSearchPath& operator=(const TestSearchPath&) = delete;

  // The one folder on PATH.
  std::filesystem::path bin() const { return folder_ / "bin"; }
  // Forget what lookup found so far (answers are kept 5 seconds).
  void forget() const { host::clear_program_cache(); }

 private:
  static std::optional<std::string> read(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  TempFolder folder_;
  std::optional<std::string> saved_path_;
  std::optional<std::string> saved_home_;
};

}  // namespace veltrane::test
