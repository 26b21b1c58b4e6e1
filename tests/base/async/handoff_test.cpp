// Where a granted wait resumes: a grant made on a thread of the waiter's context runs after that
// thread's current handler, on that thread, instead of waking an idle thread for it (a wake-up per
// item or uncontended lock is what an agent update paid several times over).
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/async/channel.hpp"
#include "base/async/mutex.hpp"

namespace veltrane::base::async {
namespace {

using namespace std::chrono_literals;
using HandoffClock = std::chrono::steady_clock;

struct HandoffCase {
  std::string name;
  // Runs inside a handler on a thread of `io`: starts a wait whose completion calls `resumed`.
  std::function<void(asio::io_context& io, std::function<void()> resumed)> wait;
  // Then grants it, unless starting it did.
  std::function<void()> grant;
};

// The grant happens inside a handler that keeps its thread busy for a while afterwards; the other
// thread of the context is idle. The waiter must not run until that handler has returned.
TEST(Handoff, GrantedWaitResumesAfterTheGrantingHandlerOnItsThread) {
  auto [sender, receiver] = make_channel<int>();
  AsyncMutex mutex;
  const std::vector<HandoffCase> cases = {
      {"an item sent to a waiting receive",
       [&receiver](asio::io_context& io, std::function<void()> resumed) {
         receiver.async_receive(asio::bind_executor(io, [resumed](error_code, std::optional<int>) { resumed(); }));
       },
       [&sender] { sender.send(1); }},
      {"an uncontended lock",
       [&mutex](asio::io_context& io, std::function<void()> resumed) {
         mutex.async_lock(asio::bind_executor(io, [resumed](error_code, AsyncMutex::Guard) { resumed(); }));
       },
       {}},
  };
  for (const HandoffCase& each : cases) {
    SCOPED_TRACE(each.name);
    asio::io_context io(2);
    auto work = asio::make_work_guard(io);
    std::atomic<std::int64_t> resumed_at{0};
    std::atomic<std::int64_t> handler_ended_at{0};
    std::atomic<std::thread::id> resumed_on{};
    std::atomic<std::thread::id> handler_on{};
    const auto stamp = [] { return HandoffClock::now().time_since_epoch().count(); };
    std::function<void()> resumed = [&] {
      resumed_on = std::this_thread::get_id();
      resumed_at = stamp();
    };
    asio::post(io, [&] {
      handler_on = std::this_thread::get_id();
      each.wait(io, resumed);
      if (each.grant) each.grant();
      // Busy for long enough that an idle thread, had it been woken, would have run the waiter.
      const auto until = HandoffClock::now() + 100ms;
      while (HandoffClock::now() < until) {
      }
      handler_ended_at = stamp();
    });
    std::thread first([&] { io.run(); });
    std::thread second([&] { io.run(); });
    const auto deadline = HandoffClock::now() + 5s;
    while (resumed_at == 0 && HandoffClock::now() < deadline) std::this_thread::sleep_for(1ms);
    work.reset();
    io.stop();
    first.join();
    second.join();
    ASSERT_NE(resumed_at.load(), 0);
    EXPECT_GE(resumed_at.load(), handler_ended_at.load());
    EXPECT_EQ(resumed_on.load(), handler_on.load());
  }
}

}  // namespace
}  // namespace veltrane::base::async
