// A host state over recording fakes, as the held-chat tests need it: the chat store, host backend,
// agent sessions and turn backend record their calls; the relay operations are logged; the
// host's task group runs on a runtime of its own threads (a chat's sync task runs for the chat's
// whole life, so the test thread never runs the runtime itself).
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agent-host/src/host/state.hpp"
#include "base/async/task_group.hpp"
#include "tests/agent-host/chat/testing.hpp"
#include "tests/agent-host/relay/chat_fixture.hpp"
#include "tests/support/fake_host_backend.hpp"
#include "tests/support/fake_turn_backend.hpp"

namespace veltrane::test {

class HeldChatsHost {
 public:
  explicit HeldChatsHost(int threads = 2) {
    auto context = std::make_shared<host::HostContext>();
    context->device_id = "dev1";
    context->helper_name = "Desk";
    context->user_id = "user1";
    context->locale = "fr";
    context->host_backend = backend;
    context->relay_operations = log.operations();
    state = host::new_host_state(std::move(context), store, turn_backend,
                                 std::make_shared<host::ChatWriteWindow>(base::system_clock()), std::nullopt, group);
    state->sessions = sessions;
    state->chat_timings.sync = quick_sync_timings();
    state->hold_timings = host::RelayHoldTimings{std::chrono::milliseconds(5), std::chrono::milliseconds(1)};
    for (int i = 0; i < threads; ++i) runners_.emplace_back([this] { io_.run(); });
  }
  ~HeldChatsHost() {
    run([](std::shared_ptr<base::async::TaskGroup> g) -> boost::asio::awaitable<int> {
      co_await g->shutdown();
      co_return 0;
    }(group));
    state.reset();
    work_.reset();
    io_.stop();
  }
  HeldChatsHost(const HeldChatsHost&) = delete;
  HeldChatsHost& operator=(const HeldChatsHost&) = delete;

  // Runs the task on the host's runtime and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return start(std::move(task)).get();
  }
  // Starts the task on the host's runtime; its result comes later.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io_, std::move(task), [done](std::exception_ptr e) {
        if (e) done->set_exception(e); else done->set_value();
      });
    } else {
      boost::asio::co_spawn(io_, std::move(task), [done](std::exception_ptr e, T value) {
        if (e) done->set_exception(e); else done->set_value(std::move(value));
      });
    }
    return result;
  }
  // Changes the chat's thread under its lock (no wake-up).
  void edit(const std::shared_ptr<host::HeldChat>& chat, std::function<void(host::ChatThreadState&)> fn) {
    run([](std::shared_ptr<host::ChatThread> thread,
           std::function<void(host::ChatThreadState&)> change) -> boost::asio::awaitable<int> {
      auto guard = co_await host::lock_chat_thread(*thread);
      change(*guard);
      co_return 0;
    }(chat->thread, std::move(fn)));
  }
  std::vector<Json> rows(const std::shared_ptr<host::HeldChat>& chat) {
    return run([](std::shared_ptr<host::ChatThread> thread) -> boost::asio::awaitable<std::vector<Json>> {
      auto guard = co_await host::lock_chat_thread(*thread);
      co_return guard->messages;
    }(chat->thread));
  }
  std::vector<std::shared_ptr<host::HeldChat>> listed() {
    return run([](std::shared_ptr<host::HostState> s) -> boost::asio::awaitable<std::vector<std::shared_ptr<host::HeldChat>>> {
      auto guard = co_await s->held_chats_lock.async_lock();
      co_return s->held_chats;
    }(state));
  }
  // Takes the chat out of the host's list.
  void unlist(const std::shared_ptr<host::HeldChat>& chat) {
    run([](std::shared_ptr<host::HostState> s, std::shared_ptr<host::HeldChat> c) -> boost::asio::awaitable<int> {
      auto guard = co_await s->held_chats_lock.async_lock();
      std::erase(s->held_chats, c);
      co_return 0;
    }(state, chat));
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};

 public:
  std::shared_ptr<base::async::TaskGroup> group = std::make_shared<base::async::TaskGroup>(io_.get_executor());
  std::shared_ptr<FakeChatStore> store = std::make_shared<FakeChatStore>();
  std::shared_ptr<FakeHostBackend> backend = std::make_shared<FakeHostBackend>();
  std::shared_ptr<RelayRecordingSessions> sessions = std::make_shared<RelayRecordingSessions>();
  std::shared_ptr<FakeTurnBackend> turn_backend = std::make_shared<FakeTurnBackend>();
  RelayOperationLog log;
  std::shared_ptr<host::HostState> state;

 private:
  std::vector<std::jthread> runners_;
};

}  // namespace veltrane::test
