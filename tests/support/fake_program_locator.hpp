// A program search for tests: answers the lines the test sets per name and records every name it
// was asked for.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/program_locator.hpp"

namespace veltrane::test {

class FakeProgramLocator final : public platform::ProgramLocator {
 public:
  std::vector<std::string> locate(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(name);
    auto it = answers.find(std::string(name));
    return it == answers.end() ? std::vector<std::string>{} : it->second;
  }

  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  std::map<std::string, std::vector<std::string>> answers;  // set before the lookups start

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

}  // namespace veltrane::test
