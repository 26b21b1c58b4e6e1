// A host state for the tests of the host's tasks: device "dev1" of user "user1", a recording host
// backend of type `Backend`, a fake chat store and turn backend, a test clock, the relay
// operation log, and a task group on an io_context that the test itself drives.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent-host/src/host/state.hpp"
#include "base/async/task_group.hpp"
#include "tests/agent-host/chat/testing.hpp"
#include "tests/agent-host/relay/chat_fixture.hpp"
#include "tests/support/fake_host_backend.hpp"
#include "tests/support/fake_turn_backend.hpp"

namespace veltrane::test {

template <class Backend = FakeHostBackend>
class HostStateTest : public ::testing::Test {
 protected:
  HostStateTest() {
    auto context = std::make_shared<host::HostContext>();
    context->device_id = "dev1";
    context->user_id = "user1";
    context->host_backend = backend_;
    context->clock = &clock_;
    context->relay_operations = log_.operations();
    context_ = context;
    state_ = host::new_host_state(std::move(context), store_, std::make_shared<FakeTurnBackend>(),
                                  std::make_shared<host::ChatWriteWindow>(clock_), std::nullopt, tasks_);
    state_->hold_timings = host::RelayHoldTimings{std::chrono::milliseconds(5), std::chrono::milliseconds(1)};
  }
  ~HostStateTest() override {
    tasks_->abort_all();
    io_.restart();
    io_.run_for(std::chrono::milliseconds(200));
  }

  // Runs the task to its end; what it started (a held chat's sync) stays behind.
  void run(boost::asio::awaitable<void> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(20));
    }
    future.get();
  }

  // The user's agents as the relay last read them, read now.
  void cache_agents(std::vector<base::Json> agents) {
    context_->agent_cache.set(host::CachedAgents{clock_.steady_now(), std::move(agents)});
  }

  boost::asio::io_context io_;
  std::shared_ptr<base::async::TaskGroup> tasks_ = std::make_shared<base::async::TaskGroup>(io_.get_executor());
  base::TestClock clock_;
  RelayOperationLog log_;
  std::shared_ptr<FakeChatStore> store_ = std::make_shared<FakeChatStore>();
  std::shared_ptr<Backend> backend_ = make_backend();
  std::shared_ptr<host::HostState> state_;

 private:
  std::shared_ptr<Backend> make_backend() {
    if constexpr (std::is_constructible_v<Backend, base::TestClock&>) {
      return std::make_shared<Backend>(clock_);
    } else {
      return std::make_shared<Backend>();
    }
  }
  std::shared_ptr<host::HostContext> context_;
};

}  // namespace veltrane::test
