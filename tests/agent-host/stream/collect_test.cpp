/*
 * Tests the collect helpers, which read loosely typed agent JSON into fixed shapes. They cover
 * content block text, plan entries with defaults and an optional size budget, lookups by id
 * through a linear walk or through ItemIndex, tour steps, fetch sources parsed from lines of text,
 * location paths, content texts and value texts. Malformed input such as wrong types, missing keys
 * or a non-array is expected to yield defaults or be skipped. The ItemIndex tests compare its
 * answer with find_item_by_id on the same list after every change, and use examined() to count how
 * many items each operation inspected.
 */
#include "agent-host/src/stream/collect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "tests/support/json_parse.hpp"

using namespace veltrane::host;
using veltrane::base::dump_json_compact;
using veltrane::base::Json;
using veltrane::test::parse;

namespace {

// A bare string is its own text. A text block needs a string "text" field. Other block types, a
// non-string text and null all yield "".
TEST(Collect, ContentBlockText) {
  EXPECT_EQ(content_block_text(parse(R"("plain")")), "plain");
  EXPECT_EQ(content_block_text(parse(R"({"type":"text","text":"t"})")), "t");
  EXPECT_EQ(content_block_text(parse(R"({"type":"text","text":5})")), "");
  EXPECT_EQ(content_block_text(parse(R"({"type":"image","data":"AAAA"})")), "");
  EXPECT_EQ(content_block_text(Json()), "");
}

// Each entry keeps only content and status, so extra keys such as priority go. Non-string or
// missing content becomes "". A missing or empty status becomes "pending". A non-object entry
// still produces a default entry, and a non-array input yields [].
TEST(Collect, PlanEntries) {
  EXPECT_EQ(dump_json_compact(collect_plan_entries(parse(
                R"([{"content":"Write tests","priority":"high","status":"in_progress"},)"
                R"({"content":"x","status":""},{"content":5},{},"odd"])"))),
            R"([{"content":"Write tests","status":"in_progress"},{"content":"x","status":"pending"},)"
            R"({"content":"","status":"pending"},{"content":"","status":"pending"},)"
            R"({"content":"","status":"pending"}])");
  EXPECT_EQ(dump_json_compact(collect_plan_entries(parse("[]"))), "[]");
  EXPECT_EQ(dump_json_compact(collect_plan_entries(parse("{}"))), "[]");
}

// Only string ids match, so the numeric id 1 does not match "1" and the first hit is items[2]. The
// empty id finds the item whose id is "", not the item that has no id. The returned pointer aims
// into the list, so writing through it changes items[2].
TEST(Collect, FindItemById) {
  Json items = parse(R"([5,{"id":1,"n":"a"},{"id":"1","n":"b"},{"id":"","n":"c"},{"n":"d"}])");
  ASSERT_NE(find_item_by_id(items, "1"), nullptr);
  EXPECT_EQ((*find_item_by_id(items, "1"))["n"], "b");
  EXPECT_EQ(find_item_by_id(items, "2"), nullptr);
  EXPECT_EQ((*find_item_by_id(items, ""))["n"], "c");
  (*find_item_by_id(items, "1"))["n"] = "changed";
  EXPECT_EQ(items[2]["n"], "changed");
  EXPECT_EQ(find_item_by_id(parse("{}"), "1"), nullptr);
}

// The index finds what the walk finds, one item looked at per find, and follows a list that loses
// its first items or is changed behind its back.
TEST(Collect, ItemIndexFindsWhatTheWalkFinds) {
  // This is the previous list plus a second "1" item. The walk returns the first match, and the
  // index must return that same one.
  Json items = parse(R"([5,{"id":1,"n":"a"},{"id":"1","n":"b"},{"id":"","n":"c"},{"n":"d"},{"id":"1","n":"e"}])");
  ItemIndex index;
  for (const char* id : {"1", "", "2", "e"}) {
    EXPECT_EQ(index.find(items, id), find_item_by_id(items, id)) << id;
  }
  const std::uint64_t indexed = index.examined();
  // Indexing the six items costs six, and the two hits ("1" and "") cost one each. The misses "2"
  // and "e" inspect nothing.
  EXPECT_EQ(indexed, 6u + 2u);  // the list once, then one item per item found
  for (int i = 0; i < 1000; ++i) {
    items.push_back(Json{{"id", fmt::format("t{}", i)}});
    // appended is called after each push_back so the new item is indexed without a rescan. The
    // counter checked below grows only by the two finds, not by these 1000 appends.
    index.appended(items);
  }
  ASSERT_NE(index.find(items, "t999"), nullptr);
  // t0 sits at index 6, right after the six original items.
  EXPECT_EQ(index.find(items, "t0"), &items[6]);
  EXPECT_EQ(index.examined(), indexed + 2);
  // ordinal counts positions including items dropped from the front. Before any drop, it equals
  // the index.
  EXPECT_EQ(index.ordinal(6), 6u);

  // drop_front erases 400 items from the list itself, taking it from 1006 to 606. Afterward t394
  // (at 6 + 394 = 400) is at 0, and ordinal(0) is 400, so ordinals survive trims. Only the hit on
  // t394 adds to examined; the miss on t0 adds nothing.
  index.drop_front(items, 400);
  EXPECT_EQ(items.size(), 606u);
  EXPECT_EQ(index.find(items, "t0"), nullptr);
  EXPECT_EQ(index.find(items, "t394"), &items[0]);
  EXPECT_EQ(index.ordinal(0), 400u);
  EXPECT_EQ(index.examined(), indexed + 3);

  // Changed behind its back: indexed again from the list.
  items.erase(items.begin() + 10);
  // The erase changes the length the index expects, so it rebuilds from the list and again agrees
  // with the walk.
  EXPECT_EQ(index.find(items, "t405"), find_item_by_id(items, "t405"));
  items[20]["id"] = "moved";
  EXPECT_EQ(index.find(items, "moved"), nullptr);  // same length: only what it knew is checked
  // items[20] held t415 after the erase. It was renamed, so t415 is no longer there, and the index
  // checks the item it knew and reports a miss.
  EXPECT_EQ(index.find(items, "t415"), nullptr);
  EXPECT_EQ(index.find(items, "t416"), find_item_by_id(items, "t416"));
  Json not_a_list = Json::object();
  // A non-array container gives nullptr rather than an index over an object.
  EXPECT_EQ(index.find(not_a_list, "t416"), nullptr);
}

// Trims that drop the first item of an id leave its later items findable: the index finds what a
// walk of the trimmed list finds, for the empty id, repeated ids and items without a text id.
TEST(Collect, ItemIndexFollowsAnIdPastItsDroppedItems) {
  struct Step {
    std::vector<const char*> append;  // ids of the items added one by one; "-": no id, "#": id 5
    std::size_t drop;                 // then the first `drop` elements go
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"empty id, its first dropped", {{{"", "", "a", ""}, 1}, {{}, 1}, {{}, 1}}},
      {"repeated id, trims crossing it one at a time", {{{"a", "b", "a", "c", "a"}, 1}, {{}, 1}, {{}, 1}, {{}, 1}}},
      {"one trim crossing several of an id", {{{"a", "a", "a", "b", "a", "a"}, 3}, {{}, 2}}},
      {"every item of an id dropped, then a new one", {{{"a", "b", "a"}, 2}, {{"a", "a"}, 1}, {{}, 1}}},
      {"more of an id added after its first is dropped", {{{"x", "", "x"}, 1}, {{"x", "", "x"}, 2}, {{"", "x"}, 2}}},
      {"items without a text id between", {{{"-", "", "#", "", "-", "a", "#", "a"}, 2}, {{}, 2}, {{}, 2}}},
      {"nothing dropped", {{{"", "a", ""}, 0}}},
      {"everything dropped", {{{"", "a", ""}, 5}, {{"", "a"}, 0}}},
  };
  // Each case builds its list step by step. It calls appended after every push and drop_front
  // after every step, then compares seven ids against the walk. "5" checks that the numeric id 5
  // is not found as the text "5", and "-" is never an id.
  for (const Case& c : cases) {
    Json items = Json::array();
    ItemIndex index;
    int step_number = 0;
    for (const Step& step : c.steps) {
      for (const char* id : step.append) {
        // n records the append position, so the item itself shows where it came from when a
        // comparison fails.
        Json item = Json{{"n", items.size()}};
        if (std::string_view(id) == "#") {
          item["id"] = 5;
        } else if (std::string_view(id) != "-") {
          item["id"] = id;
        }
        items.push_back(std::move(item));
        index.appended(items);
      }
      // A drop of 0 leaves the list alone. A drop of 5 on three items, as in "everything dropped",
      // is expected to simply empty it.
      index.drop_front(items, step.drop);
      ++step_number;
      for (const char* id : {"", "a", "b", "c", "x", "5", "-"}) {
        EXPECT_EQ(index.find(items, id), find_item_by_id(items, id)) << c.name << ", step " << step_number << ", id \"" << id << '"';
      }
    }
  }

  // A long turn of calls with and without ids, trimmed an eighth at a time as a message is: every
  // find still looks at one item, the list is never indexed again.
  Json items = Json::array();
  ItemIndex index;
  // The first find on the empty list does the initial indexing, so the count taken next is the
  // baseline.
  ASSERT_EQ(index.find(items, ""), nullptr);
  const std::uint64_t indexed = index.examined();
  std::uint64_t finds = 0;
  for (int n = 0; n < 8000; ++n) {
    // The ids cycle through "", "again" and a unique text. The two repeated ids keep losing their
    // first occurrence to trims.
    items.push_back(Json{{"id", n % 3 == 0 ? std::string() : n % 3 == 1 ? std::string("again") : fmt::format("t{}", n)}});
    index.appended(items);
    // The list grows to 1125 items (1000 plus an eighth), then the next push makes 1126 and 126
    // items are dropped at once to return to 1000.
    if (items.size() > 1125) index.drop_front(items, items.size() - 1000);
    // On every 97th item, both repeated ids are checked against the walk.
    if (n % 97 == 96) {
      for (const char* id : {"", "again"}) {
        ASSERT_EQ(index.find(items, id), find_item_by_id(items, id)) << n << ' ' << id;
        ++finds;
      }
    }
  }
  // Each find inspected exactly one item, so no trim caused the list to be indexed again.
  EXPECT_EQ(index.examined(), indexed + finds);
}

// A plan within the budget is the whole plan; one over it ends just past it, cut at a character.
TEST(Collect, PlanEntriesWithinABudget) {
  Json entries = Json::array();
  for (int i = 0; i < 50; ++i) entries.push_back(Json{{"content", fmt::format("step {}", i)}, {"status", "pending"}});
  // A budget above the plan's size, or equal to its dumped size, gives the whole plan unchanged.
  EXPECT_EQ(collect_plan_entries(entries, 100000), collect_plan_entries(entries));
  const std::size_t whole = dump_json_compact(collect_plan_entries(entries)).size();
  EXPECT_EQ(collect_plan_entries(entries, whole), collect_plan_entries(entries));
  struct Case {
    std::size_t budget;
    std::string content;
  };
  // The cases are one byte under the whole plan, a plain cut, and long content inserted at
  // position 1. The inserted content is 3000 ASCII characters, "é" followed by 8000 characters, or
  // 500 characters under a budget of 60, which cuts inside that entry.
  const Case cases[] = {{whole - 1, ""}, {2000, ""}, {5000, std::string(3000, 'x')}, {5000, "éééé" + std::string(8000, 'y')},
                        {60, std::string(500, 'z')}};
  for (const Case& c : cases) {
    Json list = entries;
    if (!c.content.empty()) list.insert(list.begin() + 1, Json{{"content", c.content}, {"status", "in_progress"}});
    const Json plan = collect_plan_entries(list, c.budget);
    const std::string text = dump_json_compact(plan);
    // The dump is expected to exceed the budget by 1 to 40 bytes, and to be valid UTF-8 so a cut
    // never splits "é".
    EXPECT_GT(text.size(), c.budget) << c.budget;
    EXPECT_LE(text.size(), c.budget + 40) << c.budget;
    EXPECT_TRUE(veltrane::base::is_valid_utf8(text));
    const Json whole_plan = collect_plan_entries(list);
    // Every entry but the last must match the unbudgeted plan; only the final entry may be cut.
    for (std::size_t i = 0; i + 1 < plan.size(); ++i) EXPECT_EQ(plan[i], whole_plan[i]) << i;
  }
  // A status past the budget is cut too, and the entry keeps no content.
  const Json odd = collect_plan_entries(parse(R"([{"content":"abc","status":")" + std::string(300, 's') + R"("}])"), 100);
  // A 300-character status already exceeds the budget of 100, so the content is emptied and the
  // status cut, keeping the dump under 140 bytes.
  EXPECT_EQ(odd[0]["content"], "");
  EXPECT_LT(dump_json_compact(odd).size(), 140u);
}

// Nine steps are capped at eight. The non-object first step becomes empty fields, and the
// instruction is clipped to 400 characters independently of the cap.
TEST(Collect, TourSteps) {
  Json steps = Json::array();
  for (int i = 0; i < 9; ++i) steps.push_back(Json{{"step", "s"}, {"instruction", "i"}});
  steps[0] = 3;
  steps[1]["instruction"] = std::string(500, 'x');
  const Json out = collect_tour_steps(steps, 8);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(dump_json_compact(out[0]), R"({"step":"","instruction":""})");
  EXPECT_EQ(out[1]["instruction"], std::string(400, 'x'));
}

// A source line is "title (url)". The URL must be http or https with no space and nothing after
// its closing parenthesis, and the title must be non-empty. Trailing spaces and "\r\n" or a lone
// "\r" are stripped. The title keeps its inner double space and earlier parentheses. The limit
// keeps the first ten sources in order, and empty input gives [].
TEST(Collect, FetchSources) {
  EXPECT_EQ(dump_json_compact(collect_fetch_sources(
                "Results\n\nThe  Docs (https://example.com/docs)   \n"
                "Bad (https://a b)\nBad2 (https://a)b)\n (https://empty.title)\n"
                "Plain (ftp://x)\r\nNested (x) (http://y.z/p?q=1)\r",
                10)),
            R"j([{"title":"The  Docs","url":"https://example.com/docs"},)j"
            R"j({"title":"Nested (x)","url":"http://y.z/p?q=1"}])j");
  std::string many;
  for (int i = 0; i < 12; ++i) {
    many += "T" + std::to_string(i) + " (https://h/" + std::to_string(i) + ")\n";
  }
  const Json sources = collect_fetch_sources(many, 10);
  ASSERT_EQ(sources.size(), 10u);
  EXPECT_EQ(sources[9]["title"], "T9");
  EXPECT_EQ(dump_json_compact(collect_fetch_sources("", 10)), "[]");
}

// Location paths skip empty or missing paths and stop at 20. Content texts take "content" entries
// only, skip empty text, and accept a bare string body. They return views, so content must outlive
// texts. Value texts print 2.0 as "2", strings without quotes, and arrays as compact JSON.
TEST(Collect, LocationPathsContentTextsAndValueTexts) {
  Json locations = Json::array();
  locations.push_back(Json{{"path", ""}});
  locations.push_back(Json{{"line", 3}});
  for (int i = 0; i < 25; ++i) locations.push_back(Json{{"path", "p" + std::to_string(i)}});
  const auto paths = collect_location_paths(locations, 20);
  ASSERT_EQ(paths.size(), 20u);
  EXPECT_EQ(paths.front(), "p0");
  EXPECT_EQ(paths.back(), "p19");

  const Json content = parse(
      R"([{"type":"content","content":{"type":"text","text":"a"}},{"type":"diff","path":"x"},)"
      R"({"type":"content","content":{"type":"text","text":""}},{"type":"content"},)"
      R"({"type":"content","content":"b"}])");
  const auto texts = collect_content_texts(content);  // views into content
  EXPECT_EQ(texts, (std::vector<std::string_view>{"a", "b"}));

  EXPECT_EQ(collect_value_texts(parse(R"([1,2.0,"a",null,[true]])")),
            (std::vector<std::string>{"1", "2", "a", "null", "[true]"}));
}

}  // namespace
