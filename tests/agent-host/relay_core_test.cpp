/*
 * Checks three relay rules from JSON tables: `device_readiness_rank` scores a device entry by its
 * `away` settings, `device_sorts_before` orders two entries by preferred device, then readiness,
 * then device text, and `is_agent_brand_linked` decides whether an agent may run from a map of
 * linked brands and a brand lister. Each row is checked on its own and names itself in the failure
 * output. Entries are written as JSON text and parsed by the local helper.
 */
#include "agent-host/src/relay_core.hpp"

#include <gtest/gtest.h>

using namespace veltrane::host;
using veltrane::base::Json;

namespace {

// Parses the fixed JSON texts in the tables below; every row supplies valid JSON.
Json parse(std::string_view text) { return *veltrane::base::parse_json(text); }

// Rank 1 needs all three `away` keys present and truthy. An empty list or object counts as set,
// but `false`, `0` and `""` do not. A missing `away`, an `away` that is not an object, or an entry
// that is not an object all give 0.
TEST(DeviceReadinessRank, Table) {
  struct Row {
    const char* name;
    std::string entry;
    int rank;
  };
  for (const Row& row : {
           Row{"all_three_set", R"({"away": {"autostart": true, "keeps_running": 1, "keep_awake": "yes"}})", 1},
           Row{"empty_list_counts", R"({"away": {"autostart": [], "keeps_running": {}, "keep_awake": true}})", 1},
           Row{"keep_awake_false", R"({"away": {"autostart": true, "keeps_running": true, "keep_awake": false}})", 0},
           Row{"one_missing", R"({"away": {"autostart": true, "keeps_running": true}})", 0},
           Row{"zero_and_empty_text", R"({"away": {"autostart": 0, "keeps_running": "", "keep_awake": true}})", 0},
           Row{"away_missing", R"({"device": "a"})", 0},
           Row{"away_not_an_object", R"({"away": [true, true, true]})", 0},
           Row{"not_an_object", R"("a")", 0},
       }) {
    EXPECT_EQ(device_readiness_rank(parse(row.entry)), row.rank) << row.name;
  }
}

// Rows are applied in this order: the preferred device wins even when it is idle, then a ready
// device beats an idle one, then device text is compared by bytes. "A1" comes before "A10" because
// it is a prefix, and "Z" comes before "a" by byte value. A missing or non-text device counts as
// empty text, so with preferred "" it matches the preference and sorts first. Equal entries give
// false, so the order is strict.
TEST(DeviceSortsBefore, PreferredThenReadyThenDeviceText) {
  const Json ready_a = parse(R"({"device": "a", "away": {"autostart": 1, "keeps_running": 1, "keep_awake": 1}})");
  const Json ready_b = parse(R"({"device": "b", "away": {"autostart": 1, "keeps_running": 1, "keep_awake": 1}})");
  const Json idle_c = parse(R"({"device": "c"})");
  const Json idle_z = parse(R"({"device": "z"})");
  const Json no_device = parse(R"({"away": {}})");
  const Json numeric_device = parse(R"({"device": 7})");
  struct Row {
    const char* name;
    std::string preferred;
    const Json& a;
    const Json& b;
    bool before;
  };
  for (const Row& row : {
           Row{"preferred_before_ready", "z", idle_z, ready_a, true},
           Row{"ready_after_preferred", "z", ready_a, idle_z, false},
           Row{"ready_before_idle", "", ready_b, idle_c, true},
           Row{"idle_after_ready", "", idle_c, ready_b, false},
           Row{"device_text_decides_among_ready", "", ready_a, ready_b, true},
           Row{"shorter_prefix_first", "", parse(R"({"device": "A1"})"), parse(R"({"device": "A10"})"), true},
           Row{"bytes_not_letters", "", parse(R"({"device": "Z"})"), parse(R"({"device": "a"})"), true},
           Row{"non_ascii_after_ascii", "", parse(R"({"device": "z"})"), parse(R"({"device": "é"})"), true},
           Row{"missing_device_is_the_empty_preferred", "", no_device, ready_a, true},
           Row{"non_text_device_is_empty_text", "", numeric_device, idle_c, true},
           Row{"equal_is_not_before", "", idle_c, idle_c, false},
       }) {
    // `row.a` and `row.b` are references into the list of rows and temporaries, which lives as
    // long as the loop.
    EXPECT_EQ(device_sorts_before(row.preferred, row.a, row.b), row.before) << row.name;
  }
}

// A linked map that is not an object means linked. Otherwise the agent is linked if any of its
// brands is not mapped to literal `false`; `0` and a missing brand both count as linked. An agent
// with no brands is judged by "claude" alone, where `null` still counts as linked.
TEST(IsAgentBrandLinked, Table) {
  // Stands in for the brand registry: the agent's `brands` list, as texts.
  const AllowedBrands allowed = [](const Json& agent) {
    std::vector<std::string> brands;
    if (agent.contains("brands")) {
      for (const Json& brand : agent["brands"]) brands.push_back(brand.get<std::string>());
    }
    return brands;
  };
  struct Row {
    const char* name;
    std::string agent;
    std::string linked;
    bool is_linked;
  };
  for (const Row& row : {
           Row{"linked_not_an_object", R"({"brands": ["codex"]})", "null", true},
           Row{"linked_a_list", R"({"brands": ["codex"]})", R"(["codex"])", true},
           Row{"brand_linked", R"({"brands": ["codex"]})", R"({"codex": true})", true},
           Row{"brand_unlinked", R"({"brands": ["codex"]})", R"({"codex": false, "claude": true})", false},
           Row{"brand_missing_counts_as_linked", R"({"brands": ["grok"]})", R"({"codex": false})", true},
           Row{"any_brand_not_false", R"({"brands": ["codex", "grok"]})", R"({"codex": false, "grok": 0})", true},
           Row{"no_brands_runs_claude", R"({})", R"({"codex": false})", true},
           Row{"no_brands_claude_unlinked", R"({})", R"({"claude": false})", false},
           Row{"no_brands_claude_null", R"({})", R"({"claude": null})", true},
       }) {
    EXPECT_EQ(is_agent_brand_linked(parse(row.agent), parse(row.linked), allowed), row.is_linked) << row.name;
  }
}

}  // namespace
