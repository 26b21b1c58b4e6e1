// An agent setup for tests that reopen a thread's agent session: it opens a real Codex session on
// the test's pool (open_session) and reports the configured outcome with the new key, or fails as
// told; it keeps every request it was given.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "agent-host/src/agent/sessions_open.hpp"
#include "agent-host/src/setup/agent_setup.hpp"
#include "tests/agent-host/agent/pool_fixture.hpp"

namespace veltrane::host {

class PoolBackedSetup final : public AgentSetup {
 public:
  explicit PoolBackedSetup(std::shared_ptr<AgentPool> pool) : pool_(std::move(pool)) {}

  asio::awaitable<SetupOutcome> set_up_agent(SetupRequest request, ReplayHistory history) override {
    LaneTaskSetup result;
    std::string request_session;
    std::optional<SetupFailure> fail;
    std::chrono::milliseconds wait{};
    {
      std::lock_guard lock(mutex);
      request_session = request.agent_session_id;
      calls.emplace_back(std::move(request), std::move(history));
      result = outcome;
      fail = failure;
      wait = delay;
    }
    if (wait.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (fail) co_return std::unexpected(*fail);
    OpenSessionRequest open;
    open.cwd = pool_->home;
    open.agent_key = kCodex;
    open.mcp_url = "http://127.0.0.1:9/mcp";
    open.session_token = "session-token";
    open.tool_set = "board";
    open.session_text = request_session;
    auto opened = co_await open_session(pool_, std::move(open));
    if (!opened) co_return std::unexpected(SetupFailure{"setup", opened.error()});
    result.session_key = (*opened)["session_id"].get<std::string>();
    co_return result;
  }

  asio::awaitable<bool> run_warm_lane(SetupRequest, bool) override { co_return false; }

  std::size_t call_count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }

  std::mutex mutex;
  LaneTaskSetup outcome;
  std::optional<SetupFailure> failure;
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<SetupRequest, ReplayHistory>> calls;

 private:
  std::shared_ptr<AgentPool> pool_;
};

}  // namespace veltrane::host
