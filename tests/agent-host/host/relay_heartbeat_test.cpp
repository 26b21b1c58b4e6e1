// The host's relay heartbeat ticker over chats it holds: every held chat is published at once and
// then every period, one chat's publication after the other's; the linked brands (the agents
// file) are read once per pass, and a change to them is seen at the next pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent-host/src/host/held_chats.hpp"
#include "agent-host/src/host/relay_heartbeat.hpp"
#include "agent-host/src/host/state.hpp"
#include "agent-host/src/relay/publish.hpp"
#include "base/async/task_group.hpp"
#include "tests/agent-host/chat/testing.hpp"
#include "tests/agent-host/host/state_fixture.hpp"
#include "tests/support/fake_host_backend.hpp"
#include "tests/support/fake_turn_backend.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Records when each chat-session update begins and ends; each takes a moment, so that two
// publications running at once would interleave. The last chat's update moves the settable clock
// past the quiet time, so that every round has a heartbeat to write.
class TimedUpdates : public test::FakeHostBackend {
 public:
  explicit TimedUpdates(base::TestClock& clock) : clock_(clock) {}
  BackendResult<void> update_chat_session(std::string session_id, Json fields) override {
    note("begin " + session_id);
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 5ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    auto answer = co_await test::FakeHostBackend::update_chat_session(session_id, std::move(fields));
    note("end " + session_id);
    if (session_id == "s2") clock_.advance(25s);
    co_return answer;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  // Counts the reads: each read of the helper's linked brands reads its agents file.
  Json linked_brands() const override {
    ++linked_reads_;
    return test::FakeHostBackend::linked_brands();
  }
  int linked_reads() const { return linked_reads_.load(); }
  void reset_linked_reads() { linked_reads_.store(0); }

 private:
  void note(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    times_.push_back(std::chrono::steady_clock::now());
  }
  base::TestClock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  mutable std::atomic<int> linked_reads_{0};
};

class HeartbeatTickerTest : public test::HostStateTest<TimedUpdates> {
 protected:
  HeartbeatTickerTest() {
    cache_agents({Json{{"id", "mine"}, {"agent_local_access", true}}});
    backend_->answer("update_chat_session", Json(nullptr));
    // Two sessions this computer relays for its own agent.
    const Json backend = {{"kind", "acp"}, {"device", "dev1"}, {"agent", "mine"}};
    store_->set_sessions({Json{{"id", "s1"}, {"user", "user1"}, {"backend", backend}},
                          Json{{"id", "s2"}, {"user", "user1"}, {"backend", backend}}});
    run_until([this] { return held_ == 2; }, [this]() -> boost::asio::awaitable<void> {
      for (const char* id : {"s1", "s2"}) {
        if (co_await hold_chat_for_session(state_, id)) ++held_;
      }
    });
  }

  template <class Done, class Start>
  void run_until(Done done, Start start) {
    boost::asio::co_spawn(io_, start(), boost::asio::detached);
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
  }
  void start_ticker(std::chrono::milliseconds period) {
    tasks_->spawn(run_relay_heartbeat_ticker(state_, period));
  }
  void run_until_events(std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (backend_->events().size() < count && std::chrono::steady_clock::now() < give_up) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
  }

  int held_ = 0;
};

TEST_F(HeartbeatTickerTest, EveryHeldChatIsPublishedAtOnce) {
  start_ticker(std::chrono::hours(1));
  run_until_events(4);
  // Nothing more before the period is up.
  io_.restart();
  io_.run_for(std::chrono::milliseconds(200));
  EXPECT_THAT(backend_->events(), ::testing::ElementsAre("begin s1", "end s1", "begin s2", "end s2"));
}

TEST_F(HeartbeatTickerTest, EveryPeriodOneChatAfterTheOther) {
  constexpr auto period = 100ms;
  const auto started = std::chrono::steady_clock::now();
  start_ticker(period);
  run_until_events(12);
  const std::vector<std::string> events = backend_->events();
  ASSERT_GE(events.size(), 12u);
  const std::vector<std::string> round = {"begin s1", "end s1", "begin s2", "end s2"};
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(events[i], round[i % 4]) << "event " << i;
  // The second and third rounds waited for their periods.
  const auto times = backend_->times();
  EXPECT_GE(times[4] - started, period);
  EXPECT_GE(times[8] - started, 2 * period);
}

TEST_F(HeartbeatTickerTest, OnePassReadsTheLinkedBrandsOnce) {
  backend_->reset_linked_reads();
  start_ticker(std::chrono::hours(1));
  run_until_events(4);
  io_.restart();
  io_.run_for(std::chrono::milliseconds(200));
  EXPECT_THAT(backend_->events(), ::testing::ElementsAre("begin s1", "end s1", "begin s2", "end s2"));
  EXPECT_EQ(backend_->linked_reads(), 1) << "one read for both chats";
}

TEST_F(HeartbeatTickerTest, ALinkedBrandChangedIsSeenAtTheNextPass) {
  // The chats' agent runs claude; unlinked, no chat is this computer's.
  backend_->set_linked(Json{{"claude", false}});
  backend_->reset_linked_reads();
  start_ticker(200ms);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (backend_->linked_reads() < 2 && std::chrono::steady_clock::now() < give_up) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(backend_->linked_reads(), 2);
  EXPECT_TRUE(backend_->events().empty()) << "nothing published for an agent not linked here";
  backend_->set_linked(Json{{"claude", true}});
  run_until_events(4);
  EXPECT_THAT(backend_->events(), ::testing::ElementsAre("begin s1", "end s1", "begin s2", "end s2"));
}

}  // namespace
}  // namespace veltrane::host
