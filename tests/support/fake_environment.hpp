// An in-memory process environment for tests: starts with the given variables, records every
// change, and can be told to refuse changes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/environment.hpp"

namespace veltrane::test {

class FakeEnvironment final : public platform::Environment {
 public:
  FakeEnvironment() = default;
  explicit FakeEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

  std::optional<std::string> get(std::string_view name) const override {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  bool set(std::string_view name, std::string_view value) override {
    changes.push_back(std::string(name) + "=" + std::string(value));
    if (refuse_changes) return false;
    vars_[std::string(name)] = std::string(value);
    return true;
  }
  bool unset(std::string_view name) override {
    changes.push_back("-" + std::string(name));
    if (refuse_changes) return false;
    vars_.erase(std::string(name));
    return true;
  }

  bool refuse_changes = false;
  std::vector<std::string> changes;  // "NAME=value" for a set, "-NAME" for an unset

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace veltrane::test
