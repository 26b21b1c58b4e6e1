/*
 * Tests the ordering helpers that the host uses on JSON lists and records. They sort devices by a
 * preferred name and then readiness, model entries by brand and model, turn items by status and
 * time, and records by descending or ascending counts. idle_time_of splits a duration into seconds
 * and nanoseconds. Every sort is checked to keep equal elements in input order. Each test builds
 * its input, sorts it in place and compares the resulting names.
 */
#include "agent-host/src/orderings.hpp"

#include <gtest/gtest.h>
#include "tests/support/json_parse.hpp"

using namespace veltrane::host;
using veltrane::base::Json;

namespace {

using veltrane::test::parse;

// Each element carries a `n` naming it; the test compares the names in sorted order.
std::vector<std::string> names_of(std::span<const Json> list) {
  // Every element must carry a string "n"; that name is what the tests compare.
  std::vector<std::string> names;
  for (const Json& item : list) names.push_back(item["n"].get<std::string>());
  return names;
}

// Parses a JSON array literal into its elements.
std::vector<Json> elements(std::string_view array) { return parse(array).get<std::vector<Json>>(); }

struct DeviceCase {
  const char* name;
  std::string devices;
  std::string preferred;
  std::vector<std::string> order;
};

class SortDevicesByReadiness : public testing::TestWithParam<DeviceCase> {};

TEST_P(SortDevicesByReadiness, Orders) {
  std::vector<Json> devices = elements(GetParam().devices);
  sort_devices_by_readiness(devices, GetParam().preferred);
  EXPECT_EQ(names_of(devices), GetParam().order);
}

// A ready device: an "away" object with all three flags true. It is spliced into the raw literals
// by adjacent string concatenation.
#define READY R"("away": {"autostart": true, "keeps_running": true, "keep_awake": true})"

// The preferred device goes first even when it is not ready, as "z" does here. Ready devices come
// next, then unready ones. An empty preferred name matches a missing, empty or non-string device.
// Ties keep input order: "second" and "first" stay as given, both ahead of the unready "x". Device
// text compares by bytes, so "A1" < "A10" < "A2".
INSTANTIATE_TEST_SUITE_P(
    Table, SortDevicesByReadiness,
    testing::Values(
        DeviceCase{"preferred_first_even_when_not_ready",
                   R"([{"n": "b", "device": "b", )" READY R"(}, {"n": "a", "device": "a", )" READY R"(},
                       {"n": "c", "device": "c"}, {"n": "z", "device": "z"}])",
                   "z", {"z", "a", "b", "c"}},
        DeviceCase{"empty_preferred_prefers_an_entry_without_device",
                   R"([{"n": "a", "device": "a", )" READY R"(}, {"n": "none"}])", "", {"none", "a"}},
        DeviceCase{"empty_preferred_prefers_an_empty_or_non_text_device",
                   R"([{"n": "a", "device": "a", )" READY R"(}, {"n": "number", "device": 7}, {"n": "empty", "device": ""}])",
                   "", {"number", "empty", "a"}},
        DeviceCase{"ties_keep_input_order",
                   R"([{"n": "second", )" READY R"(}, {"n": "first", )" READY R"(}, {"n": "x", "device": "x"}])",
                   "p", {"second", "first", "x"}},
        DeviceCase{"device_text_in_byte_order",
                   R"([{"n": "A2", "device": "A2"}, {"n": "A10", "device": "A10", )" READY R"(},
                       {"n": "A1", "device": "A1", )" READY R"(}])",
                   "", {"A1", "A10", "A2"}},
        DeviceCase{"empty", "[]", "", {}},
        DeviceCase{"one", R"([{"n": "only"}])", "x", {"only"}}),
    [](const auto& info) { return info.param.name; });

// Entries whose brand is null or absent come first, keeping input order, and then string brands in
// byte order. Within a brand, a missing model comes first. A number counts as missing but "" is a
// text, so 5 sorts before "". Byte order puts "B" before "a", and the two "a" models stay as
// given.
TEST(SortModelsStep, MissingBeforeTextsThenByteOrder) {
  struct Row {
    const char* name;
    std::string entries;
    std::vector<std::string> order;
  };
  for (const Row& row : {
           Row{"brands", R"([{"n": "codex", "brand": "codex"}, {"n": "null", "brand": null}, {"n": "absent"},
                            {"n": "claude", "brand": "claude", "model": "opus"}])",
               {"null", "absent", "claude", "codex"}},
           Row{"model_missing_first", R"([{"n": "with", "brand": "claude", "model": "opus"},
                                         {"n": "without", "brand": "claude"}])",
               {"without", "with"}},
           Row{"empty_text_is_a_text", R"([{"n": "empty", "brand": ""}, {"n": "number", "brand": 5}])",
               {"number", "empty"}},
           Row{"models_in_byte_order", R"([{"n": "b", "brand": "x", "model": "b"}, {"n": "B", "brand": "x", "model": "B"},
                                          {"n": "a2", "brand": "x", "model": "a"}, {"n": "a1", "brand": "x", "model": "a"}])",
               {"B", "a2", "a1", "b"}},
       }) {
    std::vector<Json> entries = elements(row.entries);
    sort_models_step(entries);
    EXPECT_EQ(names_of(entries), row.order) << row.name;
  }
}

// "in_progress" and "pending" are active and go first. The match is exact, so "Pending" and "
// pending" are not active. Within each group, the larger "at" comes first.
TEST(SortTurnItemsByStatus, ActiveFirstThenNewest) {
  struct Row {
    const char* name;
    std::string items;
    std::vector<std::string> order;
  };
  for (const Row& row : {
           // In the second row, a fraction, a digit string, an absent value, the largest uint64
           // and a negative number all count as 0. So "one" at 1 leads, and the rest keep input
           // order.
           Row{"active_first", R"([{"n": "completed", "status": "completed", "at": 5},
                                  {"n": "pending", "status": "pending", "at": 1},
                                  {"n": "in_progress", "status": "in_progress", "at": 3},
                                  {"n": "Pending", "status": "Pending", "at": 9}])",
               {"in_progress", "pending", "Pending", "completed"}},
           Row{"odd_times_count_as_zero", R"([{"n": "fraction", "at": 2.5}, {"n": "digits", "at": "7"},
                                             {"n": "absent"}, {"n": "one", "at": 1},
                                             {"n": "huge", "at": 18446744073709551615},
                                             {"n": "negative", "at": -1}])",
               {"one", "fraction", "digits", "absent", "huge", "negative"}},
           Row{"status_with_blanks_is_not_active", R"([{"n": "late", "at": 2}, {"n": "padded", "status": " pending", "at": 1}])",
               {"late", "padded"}},
       }) {
    std::vector<Json> items = elements(row.items);
    std::vector<const Json*> refs;
    for (const Json& item : items) refs.push_back(&item);
    // Only the pointers are reordered; the items themselves stay where they are.
    sort_turn_items_by_status(refs);
    std::vector<std::string> names;
    for (const Json* item : refs) names.push_back((*item)["n"]);
    EXPECT_EQ(names, row.order) << row.name;
  }
  // The references may be mutable too.
  std::vector<Json> items = elements(R"([{"n": "a", "at": 1}, {"n": "b", "at": 2}])");
  std::vector<Json*> refs = {&items[0], &items[1]};
  // The pointers may also be Json*; "b" at 2 is newer, so it moves first.
  sort_turn_items_by_status(refs);
  EXPECT_EQ(refs[0], &items[1]);
}

TEST(SortByTwoCountsDesc, LongestIdleFirst) {
  struct Idle {
    std::string name;
    IdleTime idle;
  };
  std::vector<Idle> records = {{"5s", {5, 0}}, {"5s500", {5, 500}}, {"7s", {7, 0}}, {"5s_again", {5, 0}}};
  std::vector<const Idle*> refs;
  for (const Idle& record : records) refs.push_back(&record);
  // Records are compared by seconds and then nanoseconds, largest first. So 7 s leads, 5 s 500 ns
  // beats 5 s, and the two plain 5 s records stay in input order.
  sort_by_two_counts_desc(std::span(refs), [](const Idle* record) { return record->idle; });
  std::vector<std::string> names;
  for (const Idle* record : refs) names.push_back(record->name);
  EXPECT_EQ(names, (std::vector<std::string>{"7s", "5s500", "5s", "5s_again"}));
}

TEST(IdleTimeOf, SecondsAndTheirRest) {
  struct Row {
    std::chrono::nanoseconds idle;
    std::uint64_t seconds;
    std::uint32_t nanos;
  };
  // A negative duration clamps to zero, and 3'000'000'001 ns splits into 3 s and 1 ns.
  const Row rows[] = {{std::chrono::nanoseconds(0), 0, 0},
                      {std::chrono::nanoseconds(-5), 0, 0},
                      {std::chrono::nanoseconds(999'999'999), 0, 999'999'999},
                      {std::chrono::nanoseconds(3'000'000'001), 3, 1}};
  for (const Row& row : rows) {
    const IdleTime time = idle_time_of(row.idle);
    EXPECT_EQ(time.seconds, row.seconds) << row.idle.count();
    EXPECT_EQ(time.nanos, row.nanos) << row.idle.count();
  }
}

TEST(SortPresenceEntries, NewestFirstTiesInOrder) {
  std::vector<RecentDevice> devices = {{10, Json("first")}, {30, Json("second")}, {30, Json("third")}, {-5, Json("old")}};
  // Sorts by the first field, largest first: the two 30s keep their order, and -5 is accepted and
  // placed last.
  sort_presence_entries(devices);
  std::vector<std::string> names;
  for (const RecentDevice& device : devices) names.push_back(device.entry);
  EXPECT_EQ(names, (std::vector<std::string>{"second", "third", "first", "old"}));
}

TEST(SortHostEntries, OldestFirstTiesInOrder) {
  std::vector<std::pair<std::string, std::int64_t>> entries = {{"new", 30}, {"old", 10}, {"old_too", 10}, {"mid", 20}};
  // Sorts ascending by the number: the two 10s stay in input order ahead of 20 and 30.
  sort_host_entries(entries);
  std::vector<std::string> names;
  for (const auto& [key, _] : entries) names.push_back(key);
  EXPECT_EQ(names, (std::vector<std::string>{"old", "old_too", "mid", "new"}));
}

TEST(SortChangeEntriesDesc, NewestFileFirst) {
  std::vector<HistoryFile> files = {{"a", 100}, {"b", 300}, {"c", 100}, {"d", -1}};
  // Sorts descending by the number: "a" and "c" keep their order at 100, and -1 goes last.
  sort_change_entries_desc(files);
  std::vector<std::string> names;
  for (const HistoryFile& file : files) names.push_back(file.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c", "d"}));
}

}  // namespace
