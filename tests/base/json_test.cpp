#include "base/json.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

using namespace veltrane::base;

namespace {

TEST(Json, ParsesKeepingKeyOrder) {
  auto v = parse_json(R"({"b": 1, "a": [true, null, "x"], "c": {"z": 1.5, "y": -2}})");
  ASSERT_TRUE(v) << v.error().description;
  std::vector<std::string> keys;
  for (auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(dump_json_compact(*v), R"({"b":1,"a":[true,null,"x"],"c":{"z":1.5,"y":-2}})");
  EXPECT_EQ(dump_json_compact(*parse_json(R"({"a": 1, "b": 0, "a": 2})")), R"({"a":2,"b":0})");
}

TEST(Json, RepeatedKeysKeepTheLaterValueAndAreReported) {
  const std::string text = "{\n  \"env\": {\"A\": \"1\", \"A\": \"2\"},\n  \"apps\": [],\n  \"apps\": [1]\n}";
  auto doc = parse_json_document(text);
  ASSERT_TRUE(doc) << doc.error().description;
  EXPECT_EQ(doc->value["env"]["A"], "2");
  EXPECT_EQ(doc->value["apps"], Json::array({1}));
  // The repeated key keeps its first place.
  EXPECT_EQ(dump_json_compact(doc->value), R"({"env":{"A":"2"},"apps":[1]})");
  ASSERT_EQ(doc->duplicate_keys.size(), 2u);
  EXPECT_EQ(doc->duplicate_keys[0].object, "/env");
  EXPECT_EQ(doc->duplicate_keys[0].key, "A");
  EXPECT_EQ(doc->duplicate_keys[1].object, "");
  EXPECT_EQ(doc->duplicate_keys[1].key, "apps");
  EXPECT_EQ(doc->duplicate_keys[1].position.line, 4u);
  ASSERT_NE(doc->duplicate_in(""), nullptr);
  EXPECT_EQ(doc->duplicate_in("")->key, "apps");
  EXPECT_EQ(doc->duplicate_in("/nothing"), nullptr);
}

TEST(Json, PositionsOfValuesNameTheirLine) {
  const std::string text = "{\n  \"apps\": [\n    {\"id\": 5}\n  ],\n  \"a/b\": true\n}";
  auto doc = parse_json_document(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->position_of("/apps/0/id").line, 3u);
  EXPECT_EQ(doc->position_of("/a~1b").line, 5u);
  EXPECT_EQ(doc->describe_at("/apps/0/id", "expected a string").rfind("expected a string at line 3 column ", 0), 0u);
}

struct BadJson {
  const char* name;
  std::string text;
  std::string line_column;  // what the description must contain
};

class BadJsonTable : public testing::TestWithParam<BadJson> {};

TEST_P(BadJsonTable, FailsWithLineAndColumn) {
  auto v = parse_json(GetParam().text);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().description.find(GetParam().line_column), std::string::npos) << v.error().description;
  EXPECT_EQ(v.error().description.find("[json.exception"), std::string::npos);
  // The description quotes what was read, which may stop inside a character; it is printed.
  EXPECT_TRUE(is_valid_utf8(v.error().description)) << v.error().description;
  auto doc = parse_json_document(GetParam().text);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().description, v.error().description);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadJsonTable,
    testing::Values(BadJson{"empty", "", "line 1, column 1"},
                    BadJson{"truncated", "{\"a\": ", "line 1, column 7"},
                    BadJson{"trailing", "{}\n x", "line 2, column 2"},
                    BadJson{"bad_literal", "[tru]", "line 1, column 5"},
                    BadJson{"bad_utf8_in_string", "[\"\xFF\"]", "line 1"},
                    BadJson{"single_quotes", "{'a': 1}", "line 1, column 2"},
                    BadJson{"character_outside_a_string", "[\xD3\x80]", "line 1, column 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Json, PrettyWriterLayout) {
  Json v = Json::object();
  v["apps"] = Json::array();
  v["env"] = Json::object();
  v["list"] = Json::array({"a/b", "\xC3\xBC", "q\"\\\n\x01"});
  v["nested"] = {{"k", 1}};
  EXPECT_EQ(dump_json_pretty(v),
            "{\n"
            "  \"apps\": [],\n"
            "  \"env\": {},\n"
            "  \"list\": [\n"
            "    \"a/b\",\n"
            "    \"\xC3\xBC\",\n"
            "    \"q\\\"\\\\\\n\\u0001\"\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"k\": 1\n"
            "  }\n"
            "}");
}

TEST(Json, WritersReplaceBadUtf8InsteadOfThrowing) {
  Json v = {{"k\xFF", "a\xC3"}};
  EXPECT_EQ(dump_json_compact(v), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(dump_json_pretty(v), "{\n  \"k\xEF\xBF\xBD\": \"a\xEF\xBF\xBD\"\n}");
}

TEST(Json, TypeNames) {
  EXPECT_EQ(json_type_name(Json(nullptr)), "null");
  EXPECT_EQ(json_type_name(Json(1)), "number");
  EXPECT_EQ(json_type_name(Json(1u)), "number");
  EXPECT_EQ(json_type_name(Json(1.5)), "number");
  EXPECT_EQ(json_type_name(Json("x")), "string");
  EXPECT_EQ(json_type_name(Json::array()), "array");
  EXPECT_EQ(json_type_name(Json::object()), "object");
  EXPECT_EQ(json_type_name(Json(false)), "boolean");
}

}  // namespace
