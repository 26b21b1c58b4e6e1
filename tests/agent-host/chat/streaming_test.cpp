// Measured runs against the real backend: counts are asserted, times only reported (bench/).
#include <gtest/gtest.h>

#include "tests/agent-host/chat/streaming.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/stderr_capture.hpp"
#include "tests/support/tamper_proxy.hpp"

using namespace veltrane::test;
using namespace std::chrono_literals;

namespace {

class ChatStreaming : public testing::Test {
 protected:
  static void SetUpTestSuite() { pb_ = new PocketBase(); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }
  static PocketBase* pb_;
};
PocketBase* ChatStreaming::pb_ = nullptr;

TEST_F(ChatStreaming, AStreamingMessageGetsOneUpdatePerRound) {
  auto figures = stream_one_message(*pb_, "streaming-card", 10000, 300us);
  EXPECT_TRUE(figures.content_equal);
  EXPECT_LE(figures.updates, figures.rounds_allowed);
  EXPECT_GE(figures.updates, 1u);
  EXPECT_LE(figures.max_creates_in_window, 15u);
  EXPECT_EQ(figures.creates, 3u);  // the session and two messages
}

TEST_F(ChatStreaming, ManyThreadsAtOnceStayWithinTheWindow) {
  // The window shrunk tenfold (520 ms) so that 330 creations take seconds, not minutes.
  auto [most, complete] = many_threads_at_once(*pb_, "many", 30, 10, 520ms);
  EXPECT_TRUE(complete);
  EXPECT_LE(most, 15u);
}

// The backend goes away over a turn's end for longer than the sync's quick tries last: the sync
// goes on at its slow pace, so the turn's final content is stored once the backend is back,
// though the chat changes no more.
TEST_F(ChatStreaming, ATurnsEndIsStoredAfterAnOutageLongerThanTheQuickTries) {
  TamperProxy proxy(pb_->base_url());
  veltrane::host::ChatSyncTimings timings;
  timings.debounce = 50ms;
  timings.retry_pauses = {20ms, 40ms};
  timings.give_up_at = 3;
  timings.gave_up_pause = 2s;
  std::string log;
  {
    ChatDriver driver(*pb_, {}, timings, proxy.base_url());
    auto thread = driver.open("outage-card");
    log = capture_stderr([&] {
      driver.edit(thread, [](veltrane::host::ChatThreadState& s) {
        s.messages.push_back(veltrane::base::Json{{"role", "user"}, {"content", "Write it out"}});
        s.messages.push_back(veltrane::base::Json{{"role", "assistant"}, {"content", "First chunk."}, {"streaming", true}});
      });
      ASSERT_TRUE(eventually([&] { return driver.stored_content(thread, 1) == "First chunk."; }, 30s));

      // The backend goes away; the turn ends meanwhile.
      proxy.set_upstream("http://127.0.0.1:1");
      const std::size_t before = proxy.total();
      driver.edit(thread, [](veltrane::host::ChatThreadState& s) {
        s.messages[1]["content"] = "First chunk. And the rest.";
        s.messages[1]["streaming"] = false;
      });
      // The quick tries run out (in some 100 ms), then a slow one fails too.
      ASSERT_TRUE(eventually([&] { return proxy.total() >= before + timings.give_up_at; }, 30s));
      std::this_thread::sleep_for(timings.gave_up_pause / 2);
      const std::size_t quick = proxy.total();
      ASSERT_TRUE(eventually([&] { return proxy.total() > quick; }, 30s));
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(driver.stored_content(thread, 1), "First chunk.");

      proxy.set_upstream(pb_->base_url());
      // Within a slow pause or so; the bound is generous for a loaded machine, while a sync that
      // stopped for good never gets there.
      EXPECT_TRUE(eventually([&] { return driver.stored_content(thread, 1) == "First chunk. And the rest."; }, 30s));
      // The recovery's log line follows the store it reports: one more change, stored only after
      // that line, keeps the log captured until it is written.
      driver.edit(thread, [](veltrane::host::ChatThreadState& s) { s.messages[1]["content"] = "Stored again."; });
      EXPECT_TRUE(eventually([&] { return driver.stored_content(thread, 1) == "Stored again."; }, 30s));
    });
  }
  EXPECT_NE(log.find("chat sync: storing the thread failed 3 times in a row; trying again every 2 s\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("chat sync: stored the thread again after "), std::string::npos) << log;
}

}  // namespace
