/*
 * Table checks of helpers that pull plan entries, tour steps, fetch sources, location paths and
 * context selections out of loosely typed JSON. Each helper gets lists with wrong-typed or missing
 * members and, where it takes one, a limit, and the expectations show what is defaulted, skipped
 * or cut. The find and collect-items helpers return pointers into the caller's Json, so their
 * tests compare addresses, and one test writes through a result to show that it points into the
 * list rather than a copy.
 */
#include "agent-host/src/stream/lists.hpp"

#include <gtest/gtest.h>

using namespace veltrane::host;
using veltrane::base::Json;

namespace {

// The parse result is dereferenced unchecked, so every literal passed here must be valid JSON.
Json parse(std::string_view text) { return *veltrane::base::parse_json(text); }
std::string compact(const Json& value) { return veltrane::base::dump_json_compact(value); }

// Only content and status of each entry are kept, in input order. Missing or non-string content
// becomes empty, an empty or missing status becomes pending, any other status text passes, a bare
// string entry still yields a default entry, and input that is not an array gives an empty list.
TEST(CollectPlanEntries, Table) {
  struct Row {
    const char* name;
    std::string entries;
    std::string plan;
  };
  for (const Row& row : {
           Row{"content_and_status_kept_priority_dropped",
               R"([{"content": "Write tests", "priority": "high", "status": "in_progress"}])",
               R"([{"content":"Write tests","status":"in_progress"}])"},
           Row{"any_status_text_passes", R"([{"content": "a", "status": "blocked"}])",
               R"([{"content":"a","status":"blocked"}])"},
           Row{"defaults", R"([{"content": "a", "status": ""}, {"content": 5}, {}, "x"])",
               R"([{"content":"a","status":"pending"},{"content":"","status":"pending"},)"
               R"({"content":"","status":"pending"},{"content":"","status":"pending"}])"},
           Row{"order_kept", R"([{"content": "2"}, {"content": "1"}])",
               R"([{"content":"2","status":"pending"},{"content":"1","status":"pending"}])"},
           Row{"empty", "[]", "[]"},
           Row{"not_a_list", R"({"content": "a"})", "[]"},
       }) {
    EXPECT_EQ(compact(collect_plan_entries(parse(row.entries))), row.plan) << row.name;
  }
}

// The id is compared as text only, so the numeric id 1 and the bare string "1" are passed over. Of
// the two objects with id "1", the first (index 2) is returned.
TEST(FindItemById, FirstObjectWithThatTextId) {
  Json items = parse(R"([{"id": 1, "n": 0}, "1", {"id": "1", "n": 2}, {"id": "", "n": 3}, {"n": 4}, {"id": "1", "n": 5}])");
  struct Row {
    const char* name;
    std::string id;
    int index;  // -1: none
  };
  // An empty id finds the object whose id is the empty string (index 3), not the one with no id
  // (index 4).
  for (const Row& row : {Row{"text_not_number", "1", 2}, Row{"unknown", "2", -1}, Row{"empty_matches_empty_only", "", 3}}) {
    Json* found = find_item_by_id(items, row.id);
    EXPECT_EQ(found, row.index < 0 ? nullptr : &items[row.index]) << row.name;
  }
  // The write lands in items itself, so the result points into the list rather than into a copy.
  find_item_by_id(items, "1")->operator[]("status") = "completed";
  EXPECT_EQ(items[2]["status"], "completed");
  const Json not_a_list = parse(R"({"id": "1"})");
  // Input that is not an array gives null, even when it is an object with a matching id.
  EXPECT_EQ(find_item_by_id(not_a_list, "1"), nullptr);
}

// kMaxTourSteps lets nine steps give eight. Each entry is reduced to text step and instruction: a
// non-object entry or a non-string value gives empty text, extra keys are dropped, and a
// 500-character instruction is cut to 400 with no ellipsis.
TEST(CollectTourSteps, Table) {
  Json nine = Json::array();
  for (int i = 0; i < 9; ++i) nine.push_back(Json{{"step", std::to_string(i)}, {"instruction", "go"}});
  const std::string long_instruction(500, 'i');
  struct Row {
    const char* name;
    Json steps;
    std::size_t count;
    std::string first;
  };
  for (const Row& row : {
           Row{"nine_give_eight", nine, 8, R"({"step":"0","instruction":"go"})"},
           Row{"number_gives_empty_texts", parse("[5]"), 1, R"({"step":"","instruction":""})"},
           Row{"long_instruction_cut", Json::array({Json{{"step", "s"}, {"instruction", long_instruction}}}), 1,
               compact(Json{{"step", "s"}, {"instruction", std::string(400, 'i')}})},
           Row{"keys_of_other_types", parse(R"([{"step": 1, "instruction": ["x"], "extra": true}])"), 1,
               R"({"step":"","instruction":""})"},
           Row{"not_a_list", parse(R"({"step": "a"})"), 0, ""},
       }) {
    Json tour = collect_tour_steps(row.steps, kMaxTourSteps);
    ASSERT_EQ(tour.size(), row.count) << row.name;
    // The first step is compared only when one is expected, since tour[0] of an empty list would
    // be out of range.
    if (row.count > 0) EXPECT_EQ(compact(tour[0]), row.first) << row.name;
  }
}

TEST(CollectFetchSources, Table) {
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "Page " + std::to_string(i) + " (https://example.com/" + std::to_string(i) + ")\n";
  struct Row {
    const char* name;
    std::string output;
    std::string sources;
  };
  for (const Row& row : {
           Row{"title_blank_address_line", "Results\n\n Docs page (https://docs.example.com/a?b=1)   \r\n",
               R"([{"title":"Docs page","url":"https://docs.example.com/a?b=1"}])"},
           Row{"http_too", "A (http://x.org)", R"([{"title":"A","url":"http://x.org"}])"},
           Row{"address_with_blank_or_parenthesis", "A (https://x.org/a b)\nB (https://x.org/a)b)", "[]"},
           Row{"empty_title", " (https://x.org)", "[]"},
           Row{"other_scheme", "A (ftp://x.org)", "[]"},
           Row{"nested_parentheses_in_title", "Guide (v2) (https://x.org)", R"js([{"title":"Guide (v2)","url":"https://x.org"}])js"},
           Row{"empty_output", "", "[]"},
       }) {
    EXPECT_EQ(compact(collect_fetch_sources(row.output, kMaxFetchSources)), row.sources) << row.name;
  }
  // Only the first ten of the twelve lines are kept, so the last source kept is page 9.
  Json ten = collect_fetch_sources(twelve, kMaxFetchSources);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[9]["url"], "https://example.com/9");
  const std::string long_title(250, 't');
  // A 250-character title is cut to 200, again with no ellipsis.
  EXPECT_EQ(collect_fetch_sources(long_title + " (https://x.org)", 10)[0]["title"], std::string(200, 't'));
}

// The empty, missing and numeric paths are skipped without using up the limit of twenty, so the
// kept paths run from /src/0 to /src/19. An object given instead of an array gives nothing.
TEST(CollectLocationPaths, NonEmptyPathsUpToTheLimit) {
  Json locations = Json::array();
  locations.push_back(Json{{"path", ""}});
  locations.push_back(Json::object());
  locations.push_back(Json{{"path", 7}});
  for (int i = 0; i < 25; ++i) locations.push_back(Json{{"path", "/src/" + std::to_string(i)}, {"line", i}});
  auto paths = collect_location_paths(locations, kMaxLocationPaths);
  ASSERT_EQ(paths.size(), 20u);
  EXPECT_EQ(paths[0], "/src/0");
  EXPECT_EQ(paths[19], "/src/19");
  EXPECT_TRUE(collect_location_paths(parse(R"({"path": "/a"})"), 20).empty());
}

// Each array element gives one string: a string as it is, every other value as compact JSON, and
// 1e21 written out in full digits. A lone string, not being an array, gives none.
TEST(CollectValueTexts, OneTextPerValue) {
  EXPECT_EQ(collect_value_texts(parse(R"([null, true, 3, "x", 1e21, [1], {"a": 2}])")),
            (std::vector<std::string>{"null", "true", "3", "x", "1000000000000000000000", "[1]", R"({"a":2})"}));
  EXPECT_TRUE(collect_value_texts(parse("\"x\"")).empty());
}

TEST(ContextSelections, PickItemsInOrderWithoutCopying) {
  const Json refs = parse(R"([
      {"kind": "file", "id": "f1", "label": "a.png", "file_path": "/tmp/a.png"},
      {"kind": "card", "id": "c1", "label": "Card", "in_set": true},
      {"kind": "card", "id": "c2", "label": "Card 2", "in_set": false},
      {"kind": "File", "id": "f2", "label": "b.txt"},
      {"kind": "file", "id": "f3", "label": ""},
      {"kind": "", "label": "no kind"},
      "not an object"])");
  // Only refs[0] is picked; f3 has the same kind but an empty label and no file_path, and f2's
  // kind differs in case.
  auto file_items = collect_file_items(refs);
  ASSERT_EQ(file_items.size(), 1u);
  EXPECT_EQ(file_items[0], &refs[0]);

  // The kept items are f1, c2 (in_set false) and f2 (kind File), in list order; c1 with in_set
  // true, f3, the object without a kind and the bare string are left out.
  auto context_items = collect_context_items(refs);
  ASSERT_EQ(context_items.size(), 3u);
  EXPECT_EQ(context_items[0], &refs[0]);
  EXPECT_EQ(context_items[1], &refs[2]);
  EXPECT_EQ(context_items[2], &refs[3]);

  const Json holds = parse(R"([{"id": "a", "label": "A"}, {"id": 0, "label": "B"}, {"id": "c"}, {"id": [], "label": {}}])");
  // Two of the four entries pass, and the second of them is the one whose id is an array and whose
  // label is an object.
  auto labelled = collect_labelled_items(holds);
  ASSERT_EQ(labelled.size(), 2u);
  EXPECT_EQ(labelled[1], &holds[3]);
  // A null Json gives an empty selection rather than an error.
  EXPECT_TRUE(collect_file_items(Json()).empty());

  // One line per item, as the attached-context block writes them.
  const auto labels = attachment_labels("", refs);
  // The labels are built once from all refs, and each line must equal what context_ref_line gives
  // for the matching item.
  auto lines = collect_context_lines(context_items, labels);
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], context_ref_line(*context_items[i], labels));
}

}  // namespace
