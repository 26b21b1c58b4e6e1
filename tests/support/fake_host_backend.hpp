// A recording fake of HostBackend: answers from values the test sets and counts every call.
// Thread-safe. Operations the fake does not script are not declared by HostBackend yet.
#pragma once

#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/host_backend.hpp"

namespace veltrane::test {

class FakeHostBackend : public host::HostBackend {
 public:
  using AgentList = std::expected<std::vector<base::Json>, std::string>;

  // The next answers of list_user_agents, in order; once they are spent, the last one again.
  void answer_agents(AgentList answer) {
    std::lock_guard lock(mutex_);
    agent_answers_.push_back(std::move(answer));
  }
  void set_linked(base::Json linked) {
    std::lock_guard lock(mutex_);
    linked_ = std::move(linked);
  }
  void set_cached_list(std::string name, std::vector<std::string> list) {
    std::lock_guard lock(mutex_);
    cached_lists_[std::move(name)] = std::move(list);
  }

  int agent_list_calls() const {
    std::lock_guard lock(mutex_);
    return agent_list_calls_;
  }
  std::vector<std::string> cached_list_names() const {
    std::lock_guard lock(mutex_);
    return cached_list_names_;
  }

  boost::asio::awaitable<AgentList> list_user_agents() override {
    std::lock_guard lock(mutex_);
    ++agent_list_calls_;
    if (!agent_answers_.empty()) {
      last_agent_answer_ = std::move(agent_answers_.front());
      agent_answers_.pop_front();
    }
    co_return last_agent_answer_;
  }
  base::Json linked_brands() const override {
    std::lock_guard lock(mutex_);
    return linked_;
  }
  std::vector<std::string> lookup_cached_list(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    cached_list_names_.emplace_back(name);
    auto found = cached_lists_.find(std::string(name));
    return found == cached_lists_.end() ? std::vector<std::string>{} : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<AgentList> agent_answers_;
  AgentList last_agent_answer_ = std::unexpected(std::string("agent list failed: not scripted"));
  base::Json linked_ = base::Json::object();
  std::map<std::string, std::vector<std::string>> cached_lists_;
  int agent_list_calls_ = 0;
  mutable std::vector<std::string> cached_list_names_;
};

}  // namespace veltrane::test
