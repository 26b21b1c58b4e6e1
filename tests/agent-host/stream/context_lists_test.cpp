/*
 * Tests the helpers that pick context references out of a JSON list as pointers into that list
 * rather than copies, and the per-item line text built from them. Identity is checked by comparing
 * addresses.
 */
#include "agent-host/src/stream/context_lists.hpp"

#include <gtest/gtest.h>
#include "tests/support/json_parse.hpp"

using namespace veltrane::host;
using veltrane::base::Json;

namespace {

using veltrane::test::parse;

// Only refs[0] is a file item. The context items are refs[0], refs[2] and refs[3]: the in-set
// card, the empty-labelled file, the item without an id and the bare string are left out.
TEST(ContextSelections, PickItemsInOrderWithoutCopying) {
  const Json refs = parse(R"([
      {"kind": "file", "id": "f1", "label": "a.png", "file_path": "/tmp/a.png"},
      {"kind": "card", "id": "c1", "label": "Card", "in_set": true},
      {"kind": "card", "id": "c2", "label": "Card 2", "in_set": false},
      {"kind": "File", "id": "f2", "label": "b.txt"},
      {"kind": "file", "id": "f3", "label": ""},
      {"kind": "", "label": "no kind"},
      "not an object"])");
  auto file_items = collect_file_items(refs);
  ASSERT_EQ(file_items.size(), 1u);
  EXPECT_EQ(file_items[0], &refs[0]);

  auto context_items = collect_context_items(refs);
  ASSERT_EQ(context_items.size(), 3u);
  EXPECT_EQ(context_items[0], &refs[0]);
  EXPECT_EQ(context_items[1], &refs[2]);
  EXPECT_EQ(context_items[2], &refs[3]);

  const Json holds = parse(R"([{"id": "a", "label": "A"}, {"id": 0, "label": "B"}, {"id": "c"}, {"id": [], "label": {}}])");
  // holds[0] and holds[3] are the expected picks; the numeric id and the item without a label are
  // skipped.
  auto labelled = collect_labelled_items(holds);
  ASSERT_EQ(labelled.size(), 2u);
  EXPECT_EQ(labelled[1], &holds[3]);
  EXPECT_TRUE(collect_file_items(Json()).empty());

  // One line per item, as the attached-context block writes them.
  const auto labels = attachment_labels("", refs);
  auto lines = collect_context_lines(context_items, labels);
  ASSERT_EQ(lines.size(), 3u);
  // The lines must come back in item order, each equal to context_ref_line for the same item and
  // the same labels.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], context_ref_line(*context_items[i], labels));
}

}  // namespace
