/*
 * Tests the form helpers: wrapping a form request as an assistant ask message, and turning chosen
 * values back into the labels shown for them. Outputs are compared as compact JSON.
 */
#include "agent-host/src/stream/form.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/json_parse.hpp"

using namespace veltrane::host;
using veltrane::base::dump_json_compact;
using veltrane::base::Json;
using veltrane::test::parse;

namespace {

// The form becomes an assistant ask with fixed acp and relay flags, an empty board_id, an empty
// decision and null answers. The request id is copied only when requestId is a string.
TEST(Form, BuildFormAsk) {
  const Json form = parse(
      R"({"message":"Which name?","mode":"questions","questions":[{"id":"name","kind":"text","question":"Name"}]})");
  const auto ask = build_form_ask(parse(R"({"requestId":"4","message":"Which name?","requestedSchema":{}})"), form);
  ASSERT_TRUE(ask);
  EXPECT_EQ(dump_json_compact(*ask),
            R"({"role":"assistant","kind":"ask","acp":true,"relay":true,"state":{"request_id":"4"},"board_id":"",)"
            R"("ask":{"message":"Which name?","mode":"questions","questions":[{"id":"name","kind":"text","question":"Name"}]},)"
            R"("decided":"","answers":null})");
  // Without a request id the state's id is empty; without questions there is no message.
  EXPECT_EQ((*build_form_ask(parse(R"({"requestId":4})"), form))["state"]["request_id"], "");
  // Passing nullopt for the form gives no message at all.
  EXPECT_FALSE(build_form_ask(parse(R"({"requestId":"4"})"), std::nullopt));
}

// Matching uses exact JSON equality, including number type: 2 matches "Two" and 2.0 matches "Two
// point oh". An empty label falls back to the value's text. Unmatched values show their own text,
// with strings unquoted and objects as compact JSON.
TEST(Form, OptionLabelForValue) {
  const Json question = parse(
      R"({"options":[{"label":"Two point oh","value":2.0},{"label":"","value":"blank"},{"label":"Yes","value":true},)"
      R"({"label":"List","value":[1,{"a":null}]},{"label":"Null","value":null},{"label":"Two","value":2}]})");
  struct Case {
    const char* values;
    std::vector<std::string> texts;
  };
  for (const Case& c : {
           Case{"[2]", {"Two"}},
           Case{"[2.0]", {"Two point oh"}},
           Case{R"(["blank"])", {"blank"}},
           Case{"[true,false]", {"Yes", "false"}},
           Case{R"([[1,{"a":null}],null])", {"List", "Null"}},
           Case{R"([3.5,"free text",{"k":1}])", {"3.5", "free text", R"({"k":1})"}},
           Case{"[]", {}},
       }) {
    EXPECT_EQ(option_label_for_value(parse(c.values), question), c.texts) << c.values;
  }
  // Without options every value shows its own text.
  EXPECT_EQ(option_label_for_value(parse("[2,\"x\"]"), parse("{}")), (std::vector<std::string>{"2", "x"}));
  // The integer 2 does not match an option whose value is 2.0, so the value's own text is shown.
  EXPECT_EQ(option_label_for_value(parse("[2]"), parse(R"({"options":[{"value":2.0,"label":"f"}]})")),
            std::vector<std::string>{"2"});
}

}  // namespace
