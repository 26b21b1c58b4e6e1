// Measured runs against the real backend: counts are asserted, times only reported (bench/).
#include <gtest/gtest.h>

#include "tests/agent-host/chat/streaming.hpp"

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

}  // namespace
