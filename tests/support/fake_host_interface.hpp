// A HostInterface for the agent host's tests: answers from fields the test sets and records the
// name of every operation called, in order.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent-host/src/host_interface.hpp"

namespace veltrane::test {

class FakeHostInterface final : public host::HostInterface {
 public:
  std::optional<std::string> get_gemini_key() const override { return record("get_gemini_key", gemini_key); }
  host::AgentHostSettings load_agent_settings() const override { return record("load_agent_settings", settings); }
  std::string get_helper_name() const override { return record("get_helper_name", helper_name); }
  std::optional<std::string> get_agent_token(const std::string& scope, const std::string& name) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("get_agent_token");
    auto found = tokens_.find(scope + "/" + name);
    return found == tokens_.end() ? std::nullopt : std::optional(found->second);
  }
  std::optional<std::string> set_agent_token(const std::string& scope, const std::string& name,
                                             const std::string& token) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("set_agent_token");
    tokens_[scope + "/" + name] = token;
    return std::nullopt;
  }
  void delete_agent_token(const std::string& scope, const std::string& name) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back("delete_agent_token");
    tokens_.erase(scope + "/" + name);
  }
  // A hold when `grant_keep_awake` is set (counted in `holds` while it lives), else none.
  std::unique_ptr<host::KeepAwakeHold> hold_keep_awake() const override {
    if (!record("hold_keep_awake", grant_keep_awake)) return nullptr;
    return std::make_unique<CountedHold>(holds);
  }
  bool is_kept_awake() const override { return record("is_kept_awake", kept_awake); }
  std::uint32_t count_other_running_tasks() const override {
    return record("count_other_running_tasks", other_running_tasks);
  }
  std::map<std::string, std::string> get_storage_roots() const override {
    return record("get_storage_roots", storage_roots);
  }

  // The operations called so far, by name.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // What the operations answer; set before the fake is shared with other threads.
  std::optional<std::string> gemini_key;
  host::AgentHostSettings settings;
  std::string helper_name = "test-computer";
  bool kept_awake = false;
  std::uint32_t other_running_tasks = 0;
  std::map<std::string, std::string> storage_roots;
  bool grant_keep_awake = false;
  // The holds handed out and not yet dropped.
  std::shared_ptr<std::atomic<int>> holds = std::make_shared<std::atomic<int>>(0);

 private:
  struct CountedHold final : host::KeepAwakeHold {
    explicit CountedHold(std::shared_ptr<std::atomic<int>> count) : count(std::move(count)) { ++*this->count; }
    ~CountedHold() override { --*count; }
    std::shared_ptr<std::atomic<int>> count;
  };

  template <typename T>
  T record(const char* name, const T& value) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(name);
    return value;
  }

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable std::map<std::string, std::string> tokens_;
};

}  // namespace veltrane::test
