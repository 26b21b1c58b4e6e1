// A recording TurnBackend for tests: every call is kept with its arguments and the time it began;
// the answers of the permission and usage reports and of the billing look-up come from functions
// the test may replace (by default: success, an empty answer, the empty billing text).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/turn/turn_backend.hpp"
#include "base/json.hpp"

namespace veltrane::test {

struct TurnBackendCall {
  std::string op;  // "heartbeat", "permission", "question", "usage", "keep_awake", "setup", "billing"
  std::vector<std::string> ids;
  base::Json body;
  std::chrono::steady_clock::time_point at;
};

class FakeTurnBackend : public host::TurnBackend {
 public:
  using PermissionAnswer = std::function<boost::asio::awaitable<std::expected<base::Json, std::uint16_t>>(
      const std::string& kickoff_id, const base::Json& body)>;
  using UsageAnswer = std::function<boost::asio::awaitable<std::expected<void, std::uint16_t>>(
      const std::string& card_id, const base::Json& report)>;
  using BillingAnswer = std::function<boost::asio::awaitable<std::string>(const std::string& brand)>;

  void answer_permission(PermissionAnswer answer) {
    std::lock_guard lock(mutex_);
    permission_ = std::move(answer);
  }
  void answer_usage(UsageAnswer answer) {
    std::lock_guard lock(mutex_);
    usage_ = std::move(answer);
  }
  void answer_billing(BillingAnswer answer) {
    std::lock_guard lock(mutex_);
    billing_ = std::move(answer);
  }

  std::vector<TurnBackendCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<TurnBackendCall> calls_of(const std::string& op) const {
    std::vector<TurnBackendCall> out;
    for (auto& call : calls()) {
      if (call.op == op) out.push_back(call);
    }
    return out;
  }

  boost::asio::awaitable<void> send_card_heartbeat(std::string card_id, std::string agent_id) override {
    note("heartbeat", {card_id, agent_id}, nullptr);
    co_return;
  }
  boost::asio::awaitable<std::expected<base::Json, std::uint16_t>> report_kickoff_permission(
      std::string kickoff_id, base::Json body) override {
    note("permission", {kickoff_id}, body);
    auto answer = current(permission_);
    if (!answer) co_return base::Json(nullptr);
    co_return co_await answer(kickoff_id, body);
  }
  boost::asio::awaitable<void> update_card_question(std::string card_id, std::string question_id) override {
    note("question", {card_id, question_id}, nullptr);
    co_return;
  }
  std::unique_ptr<host::KeepAwakeHold> turn_hold_keep_awake() override {
    note("keep_awake", {}, nullptr);
    return nullptr;
  }
  boost::asio::awaitable<void> run_setup_sync_task(std::string text) override {
    note("setup", {text}, nullptr);
    co_return;
  }
  boost::asio::awaitable<std::expected<void, std::uint16_t>> report_run_usage(std::string card_id,
                                                                              base::Json report) override {
    note("usage", {card_id}, report);
    auto answer = current(usage_);
    if (!answer) co_return std::expected<void, std::uint16_t>{};
    co_return co_await answer(card_id, report);
  }
  boost::asio::awaitable<std::string> agent_cli_name(std::string brand) override {
    note("billing", {brand}, nullptr);
    auto answer = current(billing_);
    if (!answer) co_return std::string();
    co_return co_await answer(brand);
  }

 private:
  void note(std::string op, std::vector<std::string> ids, base::Json body) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(op), std::move(ids), std::move(body), std::chrono::steady_clock::now()});
  }
  template <class F>
  F current(const F& slot) const {
    std::lock_guard lock(mutex_);
    return slot;
  }

  mutable std::mutex mutex_;
  std::vector<TurnBackendCall> calls_;
  PermissionAnswer permission_;
  UsageAnswer usage_;
  BillingAnswer billing_;
};

}  // namespace veltrane::test
