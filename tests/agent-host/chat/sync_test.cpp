// The sync task against a recording fake store, with shrunk periods on a real clock.
#include <gtest/gtest.h>

#include <future>
#include <thread>


#include "agent-host/src/chat/sync.hpp"
#include "tests/agent-host/chat/testing.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/stderr_capture.hpp"

using namespace veltrane::host;
using namespace veltrane::test;
using namespace std::chrono_literals;

namespace {

ChatSyncTimings quick_sync() {
  ChatSyncTimings t = quick_sync_timings();
  return t;
}

class ChatSync : public testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_shared<ChatWriteWindow>(veltrane::base::system_clock(),
                                                ChatWriteWindowTimings{300ms, 15});
    thread_ = new_chat_thread("dev1", store_, card_record_hooks("card1"), window_);
  }

  void make_ready() {
    // Without the adoption's wake-up, so that each test decides which signals the task sees.
    runtime_.call([&]() -> boost::asio::awaitable<void> { EXPECT_TRUE(co_await load_thread_records(thread_, "u1")); });
  }
  void add_and_wake(Json row) {
    edit([&](ChatThreadState& s) { s.messages.push_back(row); });
    wake_held_chat(*thread_);
  }
  void edit(std::function<void(ChatThreadState&)> fn) { runtime_.edit(thread_, fn); }
  // Starts the task of a ready thread whose every create fails, past 3 quick tries slowed to
  // `slow_pause`.
  ChatSyncTimings start_failing_sync(std::chrono::milliseconds slow_pause) {
    make_ready();
    store_->fail_always("create", server_error());
    ChatSyncTimings timings = quick_sync();
    timings.give_up_at = 3;
    timings.gave_up_pause = slow_pause;
    EXPECT_TRUE(start_chat_sync(group_, thread_, timings));
    return timings;
  }
  std::size_t count(std::string op) {
    std::size_t n = 0;
    for (auto& c : store_->calls()) n += c.op == op;
    return n;
  }

  std::shared_ptr<FakeChatStore> store_ = std::make_shared<FakeChatStore>();
  std::shared_ptr<ChatWriteWindow> window_;
  std::shared_ptr<ChatThread> thread_;
  ChatRuntime runtime_;
  veltrane::base::async::TaskGroup& group_ = runtime_.group();
};

// How often `part` occurs in a captured log.
std::size_t lines_of(const std::string& log, std::string_view part) {
  std::size_t n = 0;
  for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + part.size())) ++n;
  return n;
}

Json row(std::string text) { return Json{{"role", "assistant"}, {"content", std::move(text)}}; }

TEST_F(ChatSync, NoSignalNoStore) {
  make_ready();
  ASSERT_TRUE(start_chat_sync(group_, thread_, quick_sync()));
  edit([](ChatThreadState& s) { s.messages.push_back(row("quiet")); });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(store_->writes().empty());
  wake_held_chat(*thread_);
  ASSERT_TRUE(eventually([&] { return count("create") == 2; }));
}

TEST_F(ChatSync, TenSignalsGiveOneStoreAndOneMoreRound) {
  make_ready();
  store_->hold_next_batch();
  ASSERT_TRUE(start_chat_sync(group_, thread_, quick_sync()));
  edit([](ChatThreadState& s) {
    for (int i = 0; i < 10; ++i) s.messages.push_back(row(fmt::format("m{}", i)));
  });
  for (int i = 0; i < 10; ++i) wake_held_chat(*thread_);
  ASSERT_TRUE(eventually([&] { return count("batch") == 1; }));
  // While the first round stores: more signals keep one wake-up, and a change made without a
  // signal is taken by that wake-up's round.
  wake_held_chat(*thread_);
  wake_held_chat(*thread_);
  edit([](ChatThreadState& s) { s.messages[0]["content"] = "changed"; });
  store_->release_batch();
  ASSERT_TRUE(eventually([&] { return count("update") >= 1; }));
  auto batch = store_->writes()[1];
  EXPECT_EQ(batch.body.size(), 10u);
  edit([](ChatThreadState& s) { s.messages[1]["content"] = "unsignalled"; });
  std::this_thread::sleep_for(400ms);
  auto writes = store_->writes();
  ASSERT_EQ(writes.size(), 3u);  // session, batch, one update
  EXPECT_EQ(writes[2].body["content"], "changed");
}

TEST_F(ChatSync, NotReadyThreadsAreNeverWritten) {
  ASSERT_TRUE(start_chat_sync(group_, thread_, quick_sync()));
  for (int i = 0; i < 5; ++i) add_and_wake(row("x"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(store_->writes().empty());
}

TEST_F(ChatSync, HeldBackRowsWaitForTheWindow) {
  make_ready();
  ASSERT_TRUE(start_chat_sync(group_, thread_, quick_sync()));
  edit([](ChatThreadState& s) {
    for (int i = 0; i < 20; ++i) s.messages.push_back(row(fmt::format("m{}", i)));
  });
  wake_held_chat(*thread_);
  ASSERT_TRUE(eventually([&] { return count("batch") == 2; }));
  auto writes = store_->writes();
  EXPECT_EQ(writes[1].body.size(), 14u);
  EXPECT_EQ(writes[2].body.size(), 6u);
  EXPECT_GE(writes[2].at - writes[1].at, 300ms);
}

TEST_F(ChatSync, FailuresBackOffAndGiveUpAtThirteen) {
  make_ready();
  store_->fail_always("create", server_error());
  ASSERT_TRUE(start_chat_sync(group_, thread_, quick_sync()));
  add_and_wake(row("x"));
  ASSERT_TRUE(eventually([&] { return count("create") == 13; }, 20s));
  // Past the quick tries the task pauses a minute, and changes do not cut that pause short.
  for (int i = 0; i < 5; ++i) {
    add_and_wake(row(fmt::format("y{}", i)));
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(400ms);
  auto calls = store_->writes();
  ASSERT_EQ(calls.size(), 13u);
  const std::chrono::milliseconds pauses[] = {20ms, 40ms, 80ms, 160ms, 320ms, 600ms, 600ms, 600ms, 600ms, 600ms, 600ms, 600ms};
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].at - calls[i - 1].at, pauses[i - 1]) << i;
  // The backend is seen answering again: the task tries at once, well within its minute, and
  // stores every change made meanwhile.
  store_->fail_always("create", std::nullopt);
  retry_held_chat_now(*thread_);
  ASSERT_TRUE(eventually([&] { return count("batch") == 1; }, 20s));
  EXPECT_EQ(store_->writes().back().body.size(), 6u);
}

// Past the quick tries the task goes on at its slow pace, so that what a turn wrote last reaches
// the backend once it answers again; a turn that changes the chat all along does not make it try
// faster, and each try stores the chat as it is then. It says once that it slowed down, not at
// each try, and once that a store worked again.
TEST_F(ChatSync, PastTheQuickTriesItGoesOnAtASlowPace) {
  const ChatSyncTimings timings = start_failing_sync(400ms);
  const std::string log = capture_stderr([&] {
    add_and_wake(row("x0"));
    std::jthread turn([&](std::stop_token stop) {
      for (int i = 1; !stop.stop_requested(); ++i) {
        edit([i](ChatThreadState& s) { s.messages[0]["content"] = fmt::format("x{}", i); });
        wake_held_chat(*thread_);
        std::this_thread::sleep_for(10ms);
      }
    });
    ASSERT_TRUE(eventually([&] { return count("create") == 6; }, 20s));
    turn.request_stop();
    turn.join();
    const auto calls = store_->writes();
    for (std::size_t i = 3; i < 6; ++i) EXPECT_GE(calls[i].at - calls[i - 1].at, timings.gave_up_pause) << i;
    // The backend answers again; the last change comes during a slow pause, and the next slow try
    // stores the session and the row as they are then.
    store_->fail_always("create", std::nullopt);
    edit([](ChatThreadState& s) { s.messages[0]["content"] = "last"; });
    wake_held_chat(*thread_);
    ASSERT_TRUE(eventually(
        [&] {
          const auto writes = store_->writes();
          return !writes.empty() && writes.back().op == "create" && writes.back().body.value("content", "") == "last";
        },
        20s));
    // The recovery's line follows the store it reports: one more change, stored only after that
    // line, keeps the log captured until it is written.
    add_and_wake(row("after"));
    ASSERT_TRUE(eventually([&] {
      const auto writes = store_->writes();
      return writes.back().body.value("content", "") == "after";
    }));
  });
  EXPECT_EQ(lines_of(log, "chat sync: history sync failed: "), 3u) << log;
  EXPECT_EQ(lines_of(log, "chat sync: storing the thread failed 3 times in a row; trying again every 0.4 s\n"), 1u) << log;
  EXPECT_EQ(lines_of(log, "chat sync: stored the thread again after "), 1u) << log;
}

// Past the quick tries, a try that finds the store gate taken (an adoption runs) tried nothing:
// the task keeps its slow pace and says nothing, rather than report a store that worked and start
// its quick tries over.
TEST_F(ChatSync, AStoreGateTakenPastTheQuickTriesKeepsTheSlowPace) {
  const ChatSyncTimings timings = start_failing_sync(300ms);
  const std::string log = capture_stderr([&] {
    add_and_wake(row("x"));
    ASSERT_TRUE(eventually([&] { return count("create") == 4; }, 20s));  // the quick tries and a slow one
    {
      auto permit = thread_->store_gate.try_acquire();
      ASSERT_TRUE(permit);
      std::this_thread::sleep_for(5 * timings.gave_up_pause);  // slow tries meet the gate
    }
    ASSERT_TRUE(eventually([&] { return count("create") >= 7; }, 20s));
  });
  const auto calls = store_->writes();
  for (std::size_t i = 3; i < calls.size(); ++i) EXPECT_GE(calls[i].at - calls[i - 1].at, timings.gave_up_pause) << i;
  EXPECT_EQ(lines_of(log, "chat sync: history sync failed: "), 3u) << log;
  EXPECT_EQ(lines_of(log, "chat sync: storing the thread failed 3 times in a row"), 1u) << log;
  EXPECT_EQ(lines_of(log, "chat sync: stored the thread again"), 0u) << log;
}

// Past the quick tries the backend is seen answering again while an adoption holds the store gate
// (a new subscription has the chat tried at once and its record read again): the try it starts
// finds the gate taken and stores nothing, so the next try comes once the adoption ends (which
// wakes the chat), not a whole slow pause later.
TEST_F(ChatSync, TheBackendSeenAnsweringWhileTheStoreGateIsTakenIsTriedWhenTheGateIsFree) {
  const ChatSyncTimings timings = start_failing_sync(60s);
  add_and_wake(row("x"));
  ASSERT_TRUE(eventually([&] { return count("create") == timings.give_up_at; }, 20s));
  // The last failing try holds the gate until its answer has been taken.
  decltype(thread_->store_gate.try_acquire()) permit;
  ASSERT_TRUE(eventually([&] { return bool(permit = thread_->store_gate.try_acquire()); }));
  store_->fail_always("create", std::nullopt);
  retry_held_chat_now(*thread_);
  // The task takes the wake-up and meets the gate.
  ASSERT_TRUE(eventually([&] { return !thread_->changed->has_pending(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count("create"), timings.give_up_at);
  // The adoption ends as adopt_thread_records does: the gate is given back, then the chat woken.
  permit.reset();
  wake_held_chat(*thread_);
  // The session's record and the row's, well within the slow pause of a minute.
  EXPECT_TRUE(eventually([&] { return count("create") == timings.give_up_at + 2u; }, 10s));
}

TEST_F(ChatSync, TheStoreGateDefersStores) {
  make_ready();
  ASSERT_TRUE(start_chat_sync(group_, thread_, quick_sync()));
  auto permit = thread_->store_gate.try_acquire();
  ASSERT_TRUE(permit);
  add_and_wake(row("x"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(store_->writes().empty());
  permit.reset();  // no signal: the task keeps trying every 50 ms
  ASSERT_TRUE(eventually([&] { return count("create") == 2; }));
}

TEST_F(ChatSync, NotUniqueAdoptsThenStoresWithoutAnotherSignal) {
  make_ready();
  // The session record exists elsewhere: this thread's create of it is refused.
  store_->fail_next("create", not_unique_error());
  store_->set_sessions({Json{{"id", "S"}, {"backend", {{"kind", "acp"}, {"card", "card1"}}}}});
  store_->set_messages({Json{{"id", "m1"}, {"seq", 4}, {"role", "user"}, {"content", "theirs"}}});
  ASSERT_TRUE(start_chat_sync(group_, thread_, quick_sync()));
  add_and_wake(row("mine"));
  ASSERT_TRUE(eventually([&] { return count("create") == 2; }));
  StoreCall last;
  for (auto& call : store_->writes()) {
    if (call.op == "create" && call.collection == "ai_chat_messages") last = call;
  }
  EXPECT_EQ(last.body["session"], "S");
  EXPECT_EQ(last.body["seq"], 5);
}

TEST_F(ChatSync, AFailedAdoptionIsRetriedBeforeTheNextStore) {
  make_ready();
  store_->fail_next("batch", not_unique_error());
  store_->fail_next("sessions", server_error());
  ASSERT_TRUE(start_chat_sync(group_, thread_, quick_sync()));
  edit([](ChatThreadState& s) { s.messages = {row("a"), row("b")}; });
  wake_held_chat(*thread_);
  // The batch is refused, the adoption's listing fails, the next attempt adopts again (and
  // finds nothing stored), then stores: without any further change signal.
  ASSERT_TRUE(eventually([&] { return count("batch") == 2; }));
  EXPECT_GE(count("sessions"), 3u);  // make_ready, the failed one, the retry
}

TEST_F(ChatSync, DroppingTheThreadEndsItsTask) {
  ASSERT_TRUE(start_chat_sync(group_, thread_, quick_sync()));
  ASSERT_TRUE(eventually([&] { return group_.running() == 1; }));
  thread_.reset();
  EXPECT_TRUE(eventually([&] { return group_.running() == 0; }));
}

TEST(ChatSyncErrors, NotUniqueIsFoundAloneAndInBatches) {
  EXPECT_TRUE(is_not_unique_error(not_unique_error()));
  EXPECT_FALSE(is_not_unique_error(server_error()));
  PbError batch{400, "Batch transaction failed.",
                Json::parse(R"({"requests":{"1":{"code":"batch_request_failed","response":{"status":400,
                  "data":{"seq":{"code":"validation_not_unique","message":"Value must be unique."}}}}}})")};
  EXPECT_TRUE(is_not_unique_error(batch));
  PbError other{400, "Batch transaction failed.",
                Json::parse(R"({"requests":{"0":{"response":{"data":{"seq":{"code":"validation_required"}}}}}})")};
  EXPECT_FALSE(is_not_unique_error(other));
}

}  // namespace
