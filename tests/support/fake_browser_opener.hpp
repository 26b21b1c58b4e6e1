// A browser opener for tests: records every address it was asked to open.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/browser_opener.hpp"

namespace veltrane::test {

class FakeBrowserOpener final : public platform::BrowserOpener {
 public:
  void open(std::string_view address) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(address);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

}  // namespace veltrane::test
