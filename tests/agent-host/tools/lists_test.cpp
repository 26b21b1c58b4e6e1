/*
 * Table tests for the walk helpers and two collectors that work over stored presence and agent
 * records. Each walk object is built over a Json value and passed again and again to its next_*
 * function until that function answers empty. The tests gather every yielded value and compare the
 * whole sequence with the expected one. collect_seen_entries filters a map in place, and
 * collect_brand_names appends to a vector it is given.
 */
#include "agent-host/src/tools/lists.hpp"

#include "agent-host/src/tools/brands.hpp"

#include <gtest/gtest.h>
#include "tests/support/json_parse.hpp"

using namespace veltrane::host;
using veltrane::base::Json;

namespace {

using veltrane::test::parse;

constexpr std::int64_t kNow = 1714979289000;  // 2024-05-06T07:08:09.000Z

// Against kNow, "b" is exactly 90000 ms old and is kept, while "stale" is 90001 ms old and is
// dropped. "a" uses the space-separated form, is 9 s old and is kept. A seen that is not a text
// drops the entry, and a devices value that is not an object yields nothing.
TEST(NextRecentDevice, YieldsRecentDevicesInStoredOrder) {
  struct Row {
    const char* name;
    std::string devices;
    std::vector<std::string> keys;
  };
  for (const Row& row : {
           Row{"recent_ones_with_their_keys", R"({
                 "b": {"seen": "2024-05-06T07:06:39.000Z"},
                 "stale": {"seen": "2024-05-06T07:06:38.999Z"},
                 "bad": {"seen": 5},
                 "a": {"seen": "2024-05-06 07:08:00"}})",
               {"b", "a"}},
           Row{"array_yields_nothing", R"([{"seen": "2024-05-06T07:08:09Z"}])", {}},
           Row{"null_yields_nothing", "null", {}},
           Row{"empty", "{}", {}},
       }) {
    const Json devices = parse(row.devices);
    RecentDeviceWalk walk(devices, kNow);
    std::vector<std::string> keys;
    while (auto device = next_recent_device(walk)) keys.push_back(device->entry["key"]);
    EXPECT_EQ(keys, row.keys) << row.name;
    EXPECT_FALSE(next_recent_device(walk)) << row.name;  // stays exhausted
  }
}

// Only object items whose id is a non-empty text are yielded. Number ids, empty texts, bare texts
// and objects without an id are passed over, and an object in place of a list yields nothing.
TEST(NextEntryId, YieldsNonEmptyTextIds) {
  struct Row {
    const char* name;
    std::string entries;
    std::vector<std::string> ids;
  };
  for (const Row& row : {
           Row{"only_text_ids", R"([{"id": 5}, {"id": ""}, {"id": "plan"}, "x", {"name": "no id"}, {"id": "ask"}])",
               {"plan", "ask"}},
           Row{"not_a_list", R"({"id": "a"})", {}},
       }) {
    const Json entries = parse(row.entries);
    EntryIdWalk walk(entries);
    std::vector<std::string> ids;
    while (auto id = next_entry_id(walk)) ids.push_back(*id);
    EXPECT_EQ(ids, row.ids) << row.name;
  }
}

// Rules the rows trace: agent_local_access false refuses the agent even when it has a token.
// Otherwise a token flag that is true or a text admits it, and so does an access flag of true. An
// access flag of another kind counts as absent. A brand mapped to false in linked refuses the
// agent. The id must be a text, though an empty text is accepted.
TEST(NextLocalAgentId, YieldsAgentsThatMayRunHere) {
  struct Row {
    const char* name;
    std::string agent;
    bool yielded;
  };
  const Json linked = parse(R"({"claude": true, "codex": false})");
  for (const Row& row : {
           Row{"access_false_beats_token", R"({"id": "a", "agent_local_access": false, "has_token": true})", false},
           Row{"token_without_access_flag", R"({"id": "a", "has_token": true})", true},
           Row{"token_text", R"({"id": "a", "has_token": "x"})", true},
           Row{"access_flag_not_boolean", R"({"id": "a", "agent_local_access": 1})", false},
           Row{"access_true_without_token", R"({"id": "a", "agent_local_access": true})", true},
           Row{"no_access_no_token", R"({"id": "a"})", false},
           Row{"brand_unlinked", R"({"id": "a", "has_token": true, "agent_acp_brand": "codex"})", false},
           Row{"id_not_a_text", R"({"id": 7, "has_token": true})", false},
           Row{"empty_id_is_a_text", R"({"id": "", "has_token": true})", true},
       }) {
    // Every row's agent is followed by an admitted record, so each case also shows the walk going
    // on to the next record.
    const std::vector<Json> agents = {parse(row.agent), parse(R"({"id": "next", "has_token": true})")};
    LocalAgentWalk walk{agents, linked};
    std::vector<std::string> ids;
    while (auto id = next_local_agent_id(walk)) ids.push_back(*id);
    // The walk goes on past a refused agent to the next record.
    std::vector<std::string> expected;
    // The expected id is read from the row's own record, which gives "" for the empty-id row.
    if (row.yielded) expected.push_back(parse(row.agent)["id"]);
    expected.push_back("next");
    EXPECT_EQ(ids, expected) << row.name;
  }
}

// Only object entries with a readable text seen at most one day before kNow are kept. "day" is
// exactly 86400000 ms old and stays, "day_and_1ms" goes, and a future time stays. Entries are
// removed in place, and the entries that remain keep their stored order.
TEST(CollectSeenEntries, KeepsDevicesSeenWithinADay) {
  Json entries = parse(R"({
      "day": {"seen": "2024-05-05T07:08:09.000Z", "machine": "a"},
      "day_and_1ms": {"seen": "2024-05-05T07:08:08.999Z"},
      "future": {"seen": "2030-01-01 00:00:00"},
      "malformed": {"seen": "yesterday"},
      "number": {"seen": 5},
      "none": {},
      "not_an_object": "2024-05-06",
      "now": {"seen": "2024-05-06 07:08:09"}})");
  collect_seen_entries(entries, kNow);
  EXPECT_EQ(entries.dump(),
            R"({"day":{"seen":"2024-05-05T07:08:09.000Z","machine":"a"},"future":{"seen":"2030-01-01 00:00:00"},)"
            R"("now":{"seen":"2024-05-06 07:08:09"}})");
  // A value that is not an object is left unchanged.
  Json list = Json::array({1});
  collect_seen_entries(list, kNow);
  EXPECT_EQ(list, Json::array({1}));
}

// Brands equal to the own brand, compared case-sensitively, are skipped wherever they appear,
// including repeats. The rest are appended after whatever the target already holds.
TEST(CollectBrandNames, AppendsTheOtherBrands) {
  struct Row {
    const char* name;
    std::vector<std::string> brands;
    std::vector<std::string> expected;
  };
  for (const Row& row : {Row{"own_left_out_everywhere", {"claude", "codex", "claude"}, {"own", "codex"}},
                         Row{"empty_list", {}, {"own"}},
                         Row{"case_matters", {"Claude", "grok"}, {"own", "Claude", "grok"}}}) {
    std::vector<std::string> target = {"own"};
    collect_brand_names(target, row.brands, "claude");
    EXPECT_EQ(target, row.expected) << row.name;
  }
}

}  // namespace
