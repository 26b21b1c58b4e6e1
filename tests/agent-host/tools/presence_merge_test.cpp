#include "agent-host/src/tools/presence_merge.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/time_format.hpp"

using namespace veltrane::host;
using veltrane::base::Json;
using veltrane::base::dump_json_compact;
using veltrane::base::format_unix_ms;

namespace {

constexpr std::int64_t kMergeNow = 1772600767089;  // 2026-03-04T05:06:07.089Z
constexpr std::int64_t kMergeDay = 86'400'000;

Json merge_entry_seen(std::int64_t seen_ms) { return Json{{"seen", format_unix_ms(seen_ms)}}; }

std::vector<std::string> merged_keys(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

struct MergeCase {
  const char* name;
  Json stored;
  std::vector<std::string> keys;  // of the result, in order; "me" is the merged entry's key
};

}  // namespace

TEST(MergePresenceEntry, KeepsFreshEntriesAndPlacesOwnEntry) {
  const Json fresh = merge_entry_seen(kMergeNow - 1000);
  const Json stale = merge_entry_seen(kMergeNow - kMergeDay - 1);
  const std::vector<MergeCase> cases = {
      {"null", Json(nullptr), {"me"}},
      {"text", Json("desktop"), {"me"}},
      {"list", Json::array({fresh}), {"me"}},
      {"exactly a day old stays", Json{{"a", merge_entry_seen(kMergeNow - kMergeDay)}}, {"a", "me"}},
      {"a day and 1 ms old goes", Json{{"a", stale}, {"b", fresh}}, {"b", "me"}},
      {"seen in the future stays", Json{{"a", merge_entry_seen(kMergeNow + 5000)}}, {"a", "me"}},
      {"seen a number", Json{{"a", {{"seen", kMergeNow}}}, {"b", fresh}}, {"b", "me"}},
      {"seen unreadable", Json{{"a", {{"seen", "yesterday"}}}, {"b", fresh}}, {"b", "me"}},
      {"no seen", Json{{"a", Json::object()}, {"b", fresh}}, {"b", "me"}},
      {"value not an object", Json{{"a", "x"}, {"b", 5}, {"c", fresh}}, {"c", "me"}},
      {"own fresh key keeps its place", Json{{"a", fresh}, {"me", fresh}, {"b", fresh}}, {"a", "me", "b"}},
      {"own stale key goes to the end", Json{{"a", fresh}, {"me", stale}, {"b", fresh}}, {"a", "b", "me"}},
      {"own unreadable key goes to the end", Json{{"me", {{"seen", 1}}}, {"b", fresh}}, {"b", "me"}},
  };
  const Json entry = {{"device", "me"}, {"seen", format_unix_ms(kMergeNow)}};
  for (const MergeCase& c : cases) {
    const Json merged = merge_presence_entry(c.stored, "me", entry, kMergeNow);
    EXPECT_EQ(merged_keys(merged), c.keys) << c.name;
    EXPECT_EQ(merged["me"], entry) << c.name;
  }
  // The stored value is not changed, and the other entries keep their values.
  const Json stored = {{"a", fresh}};
  EXPECT_EQ(merge_presence_entry(stored, "me", entry, kMergeNow)["a"], fresh);
  EXPECT_EQ(stored, (Json{{"a", fresh}}));
}

namespace {

// A map of entries "a".."e" whose seen times are given, and the own entry under "me" padded so
// that the compact text of the merged map is exactly `bytes` long (before any eviction).
struct SizedMerge {
  Json stored;
  Json entry;
};

SizedMerge sized_presence_map(const std::vector<std::pair<std::string, std::int64_t>>& others, std::size_t bytes) {
  SizedMerge sized;
  sized.stored = Json::object();
  for (const auto& [key, seen] : others) {
    sized.stored[key] = {{"seen", format_unix_ms(seen)}, {"pad", std::string(100, 'x')}};
  }
  sized.entry = {{"seen", format_unix_ms(kMergeNow)}, {"pad", ""}};
  Json whole = sized.stored;
  whole["me"] = sized.entry;
  const std::size_t length = dump_json_compact(whole).size();
  sized.entry["pad"] = std::string(bytes - length, 'y');
  return sized;
}

}  // namespace

TEST(MergePresenceEntry, EvictsOldestOtherEntriesOnlyPastTheLimit) {
  const std::vector<std::pair<std::string, std::int64_t>> others = {
      {"a", kMergeNow - 3000}, {"b", kMergeNow - 9000}, {"c", kMergeNow - 1000}, {"d", kMergeNow - 2000}};

  SizedMerge at_limit = sized_presence_map(others, kPresenceMapMaxBytes);
  Json kept = merge_presence_entry(at_limit.stored, "me", at_limit.entry, kMergeNow);
  EXPECT_EQ(dump_json_compact(kept).size(), kPresenceMapMaxBytes);
  EXPECT_EQ(merged_keys(kept), (std::vector<std::string>{"a", "b", "c", "d", "me"}));

  // One byte more: the oldest other entry ("b") goes, and the map's last entry takes its place.
  SizedMerge over = sized_presence_map(others, kPresenceMapMaxBytes + 1);
  Json evicted = merge_presence_entry(over.stored, "me", over.entry, kMergeNow);
  EXPECT_EQ(merged_keys(evicted), (std::vector<std::string>{"a", "me", "c", "d"}));
  EXPECT_LE(dump_json_compact(evicted).size(), kPresenceMapMaxBytes);
}

TEST(MergePresenceEntry, EvictsEqualTimesInMapOrderAndNeverTheOwnEntry) {
  const std::int64_t same = kMergeNow - 5000;
  // Each eviction frees 149 bytes: 300 bytes over needs three of them.
  SizedMerge over = sized_presence_map({{"a", same}, {"b", same}, {"c", same}, {"d", same}, {"e", kMergeNow - 1}},
                                       kPresenceMapMaxBytes + 300);
  Json evicted = merge_presence_entry(over.stored, "me", over.entry, kMergeNow);
  // "a" goes first ("me" moves into its place), then "b" ("e" moves there), then "c" ("d" moves).
  EXPECT_EQ(merged_keys(evicted), (std::vector<std::string>{"me", "e", "d"}));

  // The own entry alone longer than the limit: every other entry goes, the own entry stays.
  Json alone = merge_presence_entry(Json{{"a", merge_entry_seen(kMergeNow)}}, "me",
                                    Json{{"seen", format_unix_ms(kMergeNow)}, {"pad", std::string(8000, 'z')}},
                                    kMergeNow);
  EXPECT_EQ(merged_keys(alone), (std::vector<std::string>{"me"}));
}
