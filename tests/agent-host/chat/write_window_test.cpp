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

// Two chats, one with a long backlog that stores again every window period (as the sync task does
// after being held back) and one with a single row: the single row is written at its chat's next
// store, one window period after it was first held back, not after the backlog.
TEST(ChatWriteWindow, AChatWithABacklogDoesNotTakeTheSlotsOfAChatThatWaits) {
  veltrane::base::TestClock clock;
  ChatWriteWindow window(clock);
  int flood_chat = 0, other_chat = 0;
  std::size_t backlog = 3000;
  const auto store = [&](const void* chat, std::size_t wanted) {
    auto slots = reserve_chat_writes(window, wanted, chat);
    const std::size_t granted = slots.granted();
    slots.commit(granted);
    return granted;
  };

  backlog -= store(&flood_chat, backlog);
  EXPECT_EQ(backlog, 2985u);
  clock.advance(1s);
  EXPECT_EQ(store(&other_chat, 1), 0u);  // the window is full: held back
  EXPECT_EQ(chat_writers_waiting(window), 2u);
  clock.advance(4200ms);                        // the flood's creations have aged out
  EXPECT_EQ(store(&flood_chat, backlog), 14u);  // one slot stays for the chat held back before it
  backlog -= 14;
  clock.advance(1s);                   // the other chat stores again a window period later
  EXPECT_EQ(store(&other_chat, 1), 1u);
  EXPECT_EQ(chat_writers_waiting(window), 1u);  // only the flood still waits
  EXPECT_EQ(chat_writes_in_window(window), 15u);

  // Alone again, the flood gets whole windows.
  clock.advance(4200ms);
  EXPECT_EQ(store(&flood_chat, backlog), 14u);  // the other chat's creation is still in the window
  clock.advance(1s);
  clock.advance(4200ms);
  EXPECT_EQ(store(&flood_chat, backlog), 15u);
}

// A chat that got nothing comes before one served in part; chats that got nothing keep their
// order; a chat served in full, or one that did not come back in time, no longer waits.
TEST(ChatWriteWindow, KeepsSlotsForWaitingChatsInTurn) {
  veltrane::base::TestClock clock;
  ChatWriteWindow window(clock);
  int a = 0, b = 0, c = 0, d = 0;
  const auto take = [&](const void* chat, std::size_t wanted) {
    auto slots = reserve_chat_writes(window, wanted, chat);
    const std::size_t granted = slots.granted();
    slots.commit(granted);
    return granted;
  };
  EXPECT_EQ(take(&a, 20), 15u);  // served in part: waits for 5 more
  EXPECT_EQ(take(&b, 3), 0u);    // nothing: waits ahead of a
  EXPECT_EQ(take(&c, 2), 0u);    // nothing: behind b, ahead of a
  EXPECT_EQ(take(&a, 5), 0u);    // nothing again: a keeps its place
  EXPECT_EQ(chat_writers_waiting(window), 3u);
  clock.advance(5200ms);
  // A newcomer leaves every waiting chat's slots: 15 - 3 - 2 - 5; it waits behind them.
  EXPECT_EQ(take(&d, 12), 5u);
  EXPECT_EQ(take(&a, 7), 5u);  // leaves b's and c's, not d's: a goes behind d
  EXPECT_EQ(take(&c, 2), 2u);  // leaves b's three
  EXPECT_EQ(take(&b, 3), 3u);
  EXPECT_EQ(take(&d, 7), 0u);
  EXPECT_EQ(chat_writers_waiting(window), 2u);  // d, then a
  // A chat that does not come back within two window lengths is forgotten, and so are its slots.
  clock.advance(10400ms);
  EXPECT_EQ(chat_writers_waiting(window), 0u);
  EXPECT_EQ(take(nullptr, 15), 15u);
}

}  // namespace
