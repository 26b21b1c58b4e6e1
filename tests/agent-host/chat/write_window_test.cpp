#include <gtest/gtest.h>

#include "agent-host/src/chat/write_window.hpp"

using namespace veltrane::host;
using namespace std::chrono_literals;

namespace {

TEST(ChatWriteWindow, CountsCreationsOfTheLastWindow) {
  veltrane::base::TestClock clock;
  ChatWriteWindow window(clock);
  EXPECT_EQ(chat_write_budget(window), 15u);
  record_chat_writes(window, 0);
  EXPECT_EQ(chat_writes_in_window(window), 0u);
  record_chat_writes(window, 15);
  EXPECT_EQ(chat_write_budget(window), 0u);
  clock.advance(5200ms - 1ns);
  EXPECT_EQ(chat_write_budget(window), 0u);
  clock.advance(1ns);  // exactly 5.2 s old: no longer counted
  EXPECT_EQ(chat_write_budget(window), 15u);

  record_chat_writes(window, 2);
  clock.advance(5s);
  record_chat_writes(window, 3);
  clock.advance(1s);
  EXPECT_EQ(chat_write_budget(window), 12u);
  EXPECT_EQ(chat_writes_in_window(window), 3u);
}

TEST(ChatWriteWindow, ReservationsCannotOvershoot) {
  veltrane::base::TestClock clock;
  ChatWriteWindow window(clock);
  auto first = reserve_chat_writes(window, 10);
  auto second = reserve_chat_writes(window, 10);  // read and taken together: only 5 left
  EXPECT_EQ(first.granted(), 10u);
  EXPECT_EQ(second.granted(), 5u);
  EXPECT_EQ(chat_write_budget(window), 0u);
  first.commit(4);  // four created; the other six slots come back
  EXPECT_EQ(chat_writes_in_window(window), 4u);
  EXPECT_EQ(chat_write_budget(window), 6u);
  { auto dropped = std::move(second); }  // a failed write gives its slots back
  EXPECT_EQ(chat_write_budget(window), 11u);
  auto none = reserve_chat_writes(window, 0);
  EXPECT_EQ(none.granted(), 0u);
}

}  // namespace
