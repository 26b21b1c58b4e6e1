// A file opener for tests: records every path with the environment it was given, and fails with a
// set text when told to.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_opener.hpp"

namespace veltrane::test {

class FakeFileOpener final : public platform::FileOpener {
 public:
  struct Call {
    std::filesystem::path path;
    std::vector<std::string> environment;
  };

  std::expected<void, std::string> open(const std::filesystem::path& path,
                                        const std::vector<std::string>& environment) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({path, environment});
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::optional<std::string> failure;  // set before use

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace veltrane::test
