/*
 * Tests split_actions_block. It takes agent reply text and, when the text ends in a fenced block
 * whose info word is exactly "actions", removes that block and returns the remaining text along
 * with the parsed and filtered directive list. A parameterised table covers which blocks count as
 * trailing and which directives pass validation, and a separate test covers the limits on tours.
 * Directives are compared as compact JSON, so key order and fields filled with defaults are
 * checked as well.
 */
#include "agent-host/src/stream/actions.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace veltrane::host;
using veltrane::base::dump_json_compact;

namespace {

// In each row, name becomes the suffix of the generated test name.
struct Case {
  const char* name;
  std::string text;
  std::string rest;        // the text that comes back
  std::string directives;  // compact JSON
};

class ActionsTable : public testing::TestWithParam<Case> {};

// Both halves of the split are checked for every row: the returned text and the directives dumped
// as compact JSON.
TEST_P(ActionsTable, SplitsTheTrailingBlock) {
  const auto& c = GetParam();
  const ActionsSplit split = split_actions_block(c.text);
  EXPECT_EQ(split.text, c.rest);
  EXPECT_EQ(dump_json_compact(split.directives), c.directives);
}

// "bogus" is dropped, and build_automation comes fifth. The "first_three_valid" row expects only
// nudge, assign and walkthrough, even though build_automation is accepted on its own in other
// rows, so at most three entries are kept.
const std::string kFourValid =
    R"([{"kind":"nudge","user":"u1","card":"c1"},{"kind":"bogus"},{"kind":"assign","user":"u2","card":"c2"},)"
    R"({"kind":"walkthrough","mission":"m"},{"kind":"build_automation"}])";

// If there is no block, trailing blanks stay ("Done.  \n"). If a block is removed, the whitespace
// before and after it goes too ("Done.\n\n..." becomes "Done."). Text after the fence, or a
// different or capitalised info word, leaves the input unchanged and gives []. With two blocks,
// the text is cut at the first and the directives come from the last. An object body or bad JSON
// is still removed but gives []. In set_view, board defaults to "", a non-boolean auto becomes
// false, and unknown keys are dropped. In set_columns, only owner and tags with boolean values
// survive.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActionsTable,
    testing::Values(
        Case{"no_block", "Done.  \n", "Done.  \n", "[]"},
        Case{"block_with_trailing_blanks",
             "Done.\n\n```actions\n[{\"kind\":\"build_automation\"}]\n```\n\n  \n", "Done.",
             R"([{"kind":"build_automation"}])"},
        Case{"text_after_block", "A\n```actions\n[]\n```\nmore", "A\n```actions\n[]\n```\nmore",
             "[]"},
        Case{"other_info_word", "A\n```json\n[{\"kind\":\"build_automation\"}]\n```",
             "A\n```json\n[{\"kind\":\"build_automation\"}]\n```", "[]"},
        Case{"upper_case_info_word", "A\n```Actions\n[]\n```", "A\n```Actions\n[]\n```", "[]"},
        // A closing code block in another language whose name starts with the word stays.
        Case{"actionscript_kept", "Here:\n```actionscript\ntrace(1);\n```\n",
             "Here:\n```actionscript\ntrace(1);\n```\n", "[]"},
        Case{"actions_dash_kept", "x\n```actions-old\n[]\n```", "x\n```actions-old\n[]\n```",
             "[]"},
        Case{"actionscript_then_actions",
             "```actionscript\ntrace(1);\n```\nok\n```actions\n[{\"kind\":\"build_automation\"}]\n```",
             "```actionscript\ntrace(1);\n```\nok", R"([{"kind":"build_automation"}])"},
        Case{"two_blocks",
             "T\n```actions\n[{\"kind\":\"build_automation\"}]\n```\nmid\n```actions\n[]\n```",
             "T", "[]"},
        Case{"object_body", "T ```actions {\"kind\":\"build_automation\"}```", "T", "[]"},
        Case{"bad_json", "T\n```actions\n[oops\n```", "T", "[]"},
        Case{"body_on_the_fence_line", "T```actions[{\"kind\":\"build_automation\"}]```", "T",
             R"([{"kind":"build_automation"}])"},
        Case{"first_three_valid", "T\n```actions\n" + kFourValid + "\n```", "T",
             R"([{"kind":"nudge","user":"u1","card":"c1"},{"kind":"assign","user":"u2","card":"c2"},)"
             R"({"kind":"walkthrough","mission":"m"}])"},
        Case{"dropped_entries",
             "T\n```actions\n[1,{\"kind\":\"Walkthrough\",\"mission\":\"m\"},{\"kind\":\"walkthrough\"},"
             "{\"kind\":\"nudge\",\"user\":\"u\"},{\"kind\":\"set_view\",\"view\":\"v\",\"visible\":true,"
             "\"scope\":\"team\"},{\"kind\":\"tour\",\"title\":\"t\"},{\"kind\":5}]\n```",
             "T", "[]"},
        Case{"set_view",
             "T\n```actions\n[{\"kind\":\"set_view\",\"view\":\"list\",\"visible\":false,"
             "\"scope\":\"everyone\",\"auto\":\"yes\",\"extra\":1},{\"kind\":\"set_view\",\"view\":"
             "\"b\",\"visible\":true,\"scope\":\"you\",\"board\":\"b1\",\"auto\":true}]\n```",
             "T",
             R"([{"kind":"set_view","view":"list","visible":false,"scope":"everyone","board":"","auto":false},)"
             R"({"kind":"set_view","view":"b","visible":true,"scope":"you","board":"b1","auto":true}])"},
        Case{"set_columns",
             "T\n```actions\n[{\"kind\":\"set_columns\",\"columns\":{\"title\":true,\"due\":\"x\","
             "\"owner\":false,\"\":true,\"select\":false,\"completed\":true,\"tags\":true}}]\n```",
             "T",
             R"([{"kind":"set_columns","columns":{"owner":false,"tags":true},"board":"","auto":false}])"}),
    [](const auto& info) { return info.param.name; });

// Ten steps go in. Step 1 is a bare string, and step 0 has a 500-character instruction. The
// expected result keeps eight steps in order, clips instructions to 400 characters, and clips the
// title without splitting a character.
TEST(Actions, TourStepsAreCutAndClipped) {
  std::string steps = "[";
  for (int i = 0; i < 10; ++i) {
    if (i) steps += ",";
    steps += i == 1 ? "\"plain\"" : "{\"step\":\"s" + std::to_string(i) + "\",\"instruction\":\"" +
                                         std::string(i == 0 ? 500 : 3, 'i') + "\"}";
  }
  steps += "]";
  // A 120-byte cut would split the four-byte character that starts at index 119, so the expected
  // title keeps only the 119 't's.
  const std::string title = std::string(119, 't') + "\xF0\x9F\x98\x80";  // the emoji straddles 120
  const ActionsSplit split = split_actions_block(
      "T\n```actions\n[{\"kind\":\"tour\",\"title\":\"" + title + "\",\"steps\":" + steps + "}]\n```");
  ASSERT_EQ(split.directives.size(), 1u);
  const auto& tour = split.directives[0];
  EXPECT_EQ(tour["title"], std::string(119, 't'));
  ASSERT_EQ(tour["steps"].size(), 8u);
  EXPECT_EQ(tour["steps"][0]["instruction"], std::string(400, 'i'));
  // A non-object step becomes an empty step rather than being removed, so it still counts toward
  // the eight.
  EXPECT_EQ(dump_json_compact(tour["steps"][1]), R"({"step":"","instruction":""})");
  EXPECT_EQ(tour["steps"][7]["step"], "s7");
}

}  // namespace
