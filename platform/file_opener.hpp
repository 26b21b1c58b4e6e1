// Opening a file or folder in its default app: the stand-in for running explorer.exe with the
// path. Here `xdg-open` is run with the path as its one argument and exactly the environment the
// caller built, and waited for. Tests use FakeFileOpener (tests/support/fake_file_opener.hpp) or
// give CommandFileOpener a script of their own.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace veltrane::platform {

class FileOpener {
 public:
  virtual ~FileOpener() = default;

  // Opens `path` with exactly `environment` (NAME=VALUE entries, nothing inherited). Returns once
  // the opener has exited and closed its standard error; its exit code and what it wrote are not
  // looked at. Error: the system's text when the opener cannot be started.
  virtual std::expected<void, std::string> open(const std::filesystem::path& path,
                                                const std::vector<std::string>& environment) = 0;
};

// Runs `program` (a path, or a name looked up on the given environment's PATH) with the path as
// its one argument, standard input and output on /dev/null, standard error read and dropped.
class CommandFileOpener final : public FileOpener {
 public:
  explicit CommandFileOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  std::expected<void, std::string> open(const std::filesystem::path& path,
                                        const std::vector<std::string>& environment) override;

 private:
  std::string program_;
};

FileOpener& system_file_opener();

}  // namespace veltrane::platform
