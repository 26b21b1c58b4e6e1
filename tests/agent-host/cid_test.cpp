/*
 * Tests the client-id helpers. client_id_text joins a time value and a counter as "h" plus each
 * number in lowercase hexadecimal, with no separator. new_cid reads the wall time from the clock
 * it is given, and separate calls must differ even when they fall in the same nanosecond on
 * several threads. find_by_cid returns the first message whose cid matches by text, and
 * find_newest_by_cid returns the last. Both give back a pointer into the list that was passed in,
 * or null when nothing matches.
 */
#include "agent-host/src/cid.hpp"

#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include <gtest/gtest.h>

using namespace veltrane::host;
using veltrane::base::Json;
using veltrane::base::TestClock;

namespace {

TEST(ClientId, TextIsTheTwoNumbersInHexadecimal) {
  // The two numbers are simply written one after the other: 41 becomes "29" after the time's
  // digits, and (255, 4096) gives "ff" then "1000".
  EXPECT_EQ(client_id_text(1700000000123456789, 0), "h17979cfe3d85cd150");
  EXPECT_EQ(client_id_text(1700000000123456789, 41), "h17979cfe3d85cd1529");
  EXPECT_EQ(client_id_text(0, 0), "h00");
  EXPECT_EQ(client_id_text(255, 4096), "hff1000");
}

TEST(ClientId, NewIdsReadTheClockAndNeverRepeat) {
  TestClock clock;
  // The wall clock is fixed, so every id below is taken in the same nanosecond and only the
  // counter part can tell them apart.
  clock.set_wall(TestClock::wall_clock::time_point(std::chrono::nanoseconds(1700000000123456789)));
  // Taken in the same nanosecond, from several threads: they differ in their counter part.
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<std::string>> taken(kThreads);
  {
    // jthreads join when this block ends, so every id has been taken before the checks below run.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) taken[t].push_back(new_cid(clock));
      });
    }
  }
  std::set<std::string> all;
  for (const auto& ids : taken) {
    for (const std::string& id : ids) {
      // Every id begins with the fixed time's hex digits, so uniqueness comes from the counter
      // alone.
      EXPECT_EQ(id.rfind("h17979cfe3d85cd15", 0), 0u) << id;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  // A wall time before the epoch still yields an id that starts with "h0".
  clock.set_wall(TestClock::wall_clock::time_point(std::chrono::seconds(-1)));
  EXPECT_EQ(new_cid(clock).rfind("h0", 0), 0u);
}

// Index 1 is an array with no cid, index 2 has a numeric cid, and index 3 has an empty text cid.
// The cases show that an empty query matches the non-text entry at index 1 before the empty string
// at 3, and that "5" does not match the number 5.
TEST(FindByCid, FirstMatchingMessage) {
  std::vector<Json> messages = {
      Json{{"cid", "a"}, {"n", 0}}, Json::array(), Json{{"cid", 5}, {"n", 2}}, Json{{"cid", ""}, {"n", 3}},
      Json{{"cid", "b"}, {"n", 4}}, Json{{"cid", "a"}, {"n", 5}}};
  struct Row {
    const char* name;
    std::string cid;
    int expected;  // index, -1 for none
  };
  for (const Row& row : {Row{"first_of_two", "a", 0}, Row{"later", "b", 4},
                         Row{"empty_matches_first_non_text_cid", "", 1}, Row{"unknown", "c", -1},
                         Row{"compared_as_text_not_number", "5", -1}}) {
    Json* found = find_by_cid(messages, row.cid);
    if (row.expected < 0) {
      EXPECT_EQ(found, nullptr) << row.name;
    } else {
      EXPECT_EQ(found, &messages[row.expected]) << row.name;
    }
  }
  const std::vector<Json> only_texts = {Json{{"cid", "x"}}, Json{{"cid", ""}}};
  // With only text cids present, an empty query reaches the row whose cid is "".
  EXPECT_EQ(find_by_cid(only_texts, ""), &only_texts[1]);
  const Json array = Json::array({Json{{"cid", "x"}}, Json{{"cid", "y"}}});
  // A Json array works as the list too, and the pointer refers to its element.
  EXPECT_EQ(find_by_cid(array, "y"), &array[1]);
  Json::array_t none;
  EXPECT_EQ(find_by_cid(none, ""), nullptr);
  // The reference is mutable for the mutable list.
  find_by_cid(messages, "b")->operator[]("seen") = true;
  EXPECT_EQ(messages[4]["seen"], true);
}

TEST(FindNewestByCid, LastMatchFromTheEnd) {
  std::vector<Json> messages = {Json{{"cid", "a"}, {"n", 0}}, Json{{"cid", "b"}}, Json{{"cid", "a"}, {"n", 2}},
                                Json{{"role", "user"}}};
  struct Row {
    const char* name;
    std::string_view cid;
    int expected;  // index, -1 for none
  };
  // An empty query matches the last row, which has no cid at all.
  for (const Row& row : {Row{"last_of_two", "a", 2}, Row{"single", "b", 1}, Row{"empty_matches_row_without_cid", "", 3},
                         Row{"unknown", "c", -1}}) {
    Json* found = find_newest_by_cid(messages, row.cid);
    if (row.expected < 0) {
      EXPECT_EQ(found, nullptr) << row.name;
    } else {
      EXPECT_EQ(found, &messages[row.expected]) << row.name;
    }
  }
  const Json array = Json::array({Json{{"cid", "x"}}, Json{{"cid", "x"}}});
  EXPECT_EQ(find_newest_by_cid(array, "x"), &array[1]);
  Json::array_t none;
  EXPECT_EQ(find_newest_by_cid(none, "x"), nullptr);
}

}  // namespace
