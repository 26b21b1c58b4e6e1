/*
 * Checks the JSON helpers built on the Json value type: parsing that keeps key order and reports
 * repeated keys with their positions, errors that name a line and column, the compact and pretty
 * writers, and helpers for lookup, truthiness, key removal, strict equality, assignment and plain
 * text. Each test builds values by parsing text or from initializer lists, then checks them with
 * dump_json_compact or direct equality, so most expectations rest on the writers' exact output.
 * The tests share no state.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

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
  // A repeated key keeps its later value but its first slot, so "a" still comes before "b".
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
  // Reports come in reading order: the nested "/env" repeat is read before the second "apps". The
  // root object is named by the empty pointer "".
  ASSERT_EQ(doc->duplicate_keys.size(), 2u);
  EXPECT_EQ(doc->duplicate_keys[0].object, "/env");
  EXPECT_EQ(doc->duplicate_keys[0].key, "A");
  EXPECT_EQ(doc->duplicate_keys[1].object, "");
  EXPECT_EQ(doc->duplicate_keys[1].key, "apps");
  EXPECT_EQ(doc->duplicate_keys[1].position.line, 4u);
  // duplicate_in finds a report by the pointer of its object, and gives nullptr when there is
  // none.
  ASSERT_NE(doc->duplicate_in(""), nullptr);
  EXPECT_EQ(doc->duplicate_in("")->key, "apps");
  EXPECT_EQ(doc->duplicate_in("/nothing"), nullptr);
}

TEST(Json, PositionsOfValuesNameTheirLine) {
  const std::string text = "{\n  \"apps\": [\n    {\"id\": 5}\n  ],\n  \"a/b\": true\n}";
  auto doc = parse_json_document(text);
  ASSERT_TRUE(doc);
  // Paths are JSON Pointers, and array elements are indexed from 0.
  EXPECT_EQ(doc->position_of("/apps/0/id").line, 3u);
  // A "/" inside a key is written as "~1" in the pointer.
  EXPECT_EQ(doc->position_of("/a~1b").line, 5u);
  // rfind with position 0 checks only for a prefix, because the column depends on indentation.
  EXPECT_EQ(doc->describe_at("/apps/0/id", "expected a string").rfind("expected a string at line 3 column ", 0), 0u);
}

struct BadJson {
  const char* name;
  std::string text;
  std::string line_column;  // what the description must contain
};

class BadJsonTable : public testing::TestWithParam<BadJson> {};

// Each bad text must fail through both entry points with the same description.
TEST_P(BadJsonTable, FailsWithLineAndColumn) {
  auto v = parse_json(GetParam().text);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().description.find(GetParam().line_column), std::string::npos) << v.error().description;
  // The library's own exception prefix must not leak into the description.
  EXPECT_EQ(v.error().description.find("[json.exception"), std::string::npos);
  // The description quotes what was read, which may stop inside a character; it is printed.
  EXPECT_TRUE(is_valid_utf8(v.error().description)) << v.error().description;
  auto doc = parse_json_document(GetParam().text);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().description, v.error().description);
}

// Columns count bytes from 1. A truncated text fails one past its last byte, "{\"a\": " at column
// 7. The bad UTF-8 case pins only the line.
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
  // One list holds a slash, a non-ASCII character, and a quote, backslash, newline and control
  // byte, each of which the writer handles differently.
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
  // Both the key and the value hold invalid UTF-8: a stray byte and a truncated sequence.
  Json v = {{"k\xFF", "a\xC3"}};
  // Each bad spot becomes the three bytes of the replacement character, in keys as in values.
  EXPECT_EQ(dump_json_compact(v), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(dump_json_pretty(v), "{\n  \"k\xEF\xBF\xBD\": \"a\xEF\xBF\xBD\"\n}");
}

// Signed, unsigned and floating values all report "number"; booleans report "boolean".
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

// json_member gives null for a missing key, for a non-object and for an array, even with a numeric
// key. So calls can be chained without checks.
TEST(JsonMember, ForgivingNavigation) {
  const Json doc = Json::parse(R"({"a": {"b": "x"}, "n": 5})");
  EXPECT_EQ(json_member(json_member(doc, "a"), "b"), "x");
  EXPECT_TRUE(json_member(doc, "missing").is_null());
  EXPECT_TRUE(json_member(json_member(doc, "n"), "b").is_null());
  EXPECT_TRUE(json_member(Json::array({1}), "0").is_null());
  EXPECT_EQ(json_text(json_member(json_member(doc, "a"), "b")), "x");
  // json_text gives an empty string for a value that is not a string.
  EXPECT_EQ(json_text(json_member(doc, "n")), "");
}

// Dereferences the parse result unchecked, so it is used only on valid text.
Json parsed(std::string_view text) { return *parse_json(text); }

// Only null, false, any zero and the empty string count as false. Every array and object is true,
// even when empty.
TEST(Json, Truthiness) {
  EXPECT_FALSE(truthy(nullptr));
  for (const char* text : {"null", "false", "0", "-0", "0.0", "\"\""}) {
    EXPECT_FALSE(truthy(parsed(text))) << text;
  }
  for (const char* text : {"true", "1", "-1", "0.5", "\"0\"", "\" \"", "[]", "{}", "[0]"}) {
    EXPECT_TRUE(truthy(parsed(text))) << text;
  }
  // The largest unsigned value is true, and NaN is false like zero.
  EXPECT_TRUE(truthy(Json(std::uint64_t{18446744073709551615u})));
  EXPECT_FALSE(truthy(Json(std::nan(""))));
}

// Erasing swaps the last key into the gap: removing "b" from a,b,c,d leaves a,d,c.
TEST(Json, EraseKeyMovesTheLastKeyIntoItsPlace) {
  Json object = parsed(R"({"a":1,"b":2,"c":3,"d":4})");
  EXPECT_TRUE(erase_key(object, "b"));
  EXPECT_EQ(dump_json_compact(object), R"({"a":1,"d":4,"c":3})");
  EXPECT_TRUE(erase_key(object, "c"));  // the last key: nothing moves
  EXPECT_EQ(dump_json_compact(object), R"({"a":1,"d":4})");
  EXPECT_FALSE(erase_key(object, "zz"));
  EXPECT_TRUE(erase_key(object, "a"));
  EXPECT_TRUE(erase_key(object, "d"));
  EXPECT_EQ(dump_json_compact(object), "{}");
  // The object still works as a map after the moves.
  object["x"] = 1;
  object["y"] = Json::array({1, 2});
  EXPECT_TRUE(erase_key(object, "x"));
  EXPECT_EQ(object.at("y").size(), 2u);
  Json list = Json::array({1});
  // erase_key on a non-object returns false.
  EXPECT_FALSE(erase_key(list, "0"));
}

// find_key gives a pointer into the object or nullptr. text_at gives "" for a non-string member or
// a non-object.
TEST(Json, FindKeyAndTextAt) {
  const Json object = parsed(R"({"t":"x","n":1})");
  ASSERT_NE(find_key(object, "n"), nullptr);
  EXPECT_EQ(*find_key(object, "n"), 1);
  EXPECT_EQ(find_key(object, "m"), nullptr);
  EXPECT_EQ(find_key(Json::array(), "n"), nullptr);
  EXPECT_EQ(text_at(object, "t"), "x");
  EXPECT_EQ(text_at(object, "n"), "");
  EXPECT_EQ(text_at(Json("t"), "t"), "");
}

// Integers and doubles differ even at the same value. Object key order does not matter, but array
// order does.
TEST(Json, StrictEqualityKeepsWholeAndFractionalNumbersApart) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  for (const Case& c : {
           Case{"2", "2", true},
           Case{"2", "2.0", false},
           Case{"2.5", "2.5", true},
           Case{"-3", "-3", true},
           Case{"18446744073709551615", "18446744073709551615", true},
           Case{"-1", "18446744073709551615", false},
           Case{"\"2\"", "2", false},
           Case{"null", "null", true},
           Case{"null", "false", false},
           Case{"[1,2.0]", "[1,2.0]", true},
           Case{"[1,2.0]", "[1,2]", false},
           Case{"[1,2]", "[2,1]", false},
           Case{R"({"a":1,"b":[true]})", R"({"b":[true],"a":1})", true},
           Case{R"({"a":1})", R"({"a":1.0})", false},
           Case{R"({"a":1})", R"({"a":1,"b":2})", false},
       }) {
    // Both argument orders are checked, so the comparison must be symmetric.
    EXPECT_EQ(json_equal_strict(parsed(c.a), parsed(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_equal_strict(parsed(c.b), parsed(c.a)), c.equal) << c.b << " vs " << c.a;
  }
  // Signed and unsigned integers of the same value compare equal.
  EXPECT_TRUE(json_equal_strict(Json(std::uint64_t{7}), Json(std::int64_t{7})));
}

// Each pair changes values, key order, key sets, types or array lengths. The result must dump
// exactly as the source, in the source's key order.
TEST(Json, AssignJsonGivesTheSourceAndReusesTheTargetsBuffers) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"id":"r1","n":1,"backend":{"kind":"acp","agent":"a1"},"tags":["x","y"]})",
       R"({"id":"r1","n":2,"backend":{"kind":"acp","agent":"a2"},"tags":["x","z"]})"},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})"},  // the source's order
      {R"({"a":1,"b":2})", R"({"a":1})"},
      {R"({"a":"text"})", R"({"a":{"now":"an object"}})"},
      {R"([1,2,3])", R"([1,2])"},
      {R"("text")", R"(7)"},
      {R"(null)", R"({"a":[null,true,1.5]})"},
  };
  for (const auto& [before, after] : cases) {
    Json target = parsed(before);
    const Json source = parsed(after);
    assign_json(target, source);
    EXPECT_EQ(dump_json_compact(target), dump_json_compact(source)) << before << " -> " << after;
  }
  // The same shape: a long text is written into the buffer it had.
  const std::string long_text(200, 'a');
  // Same keys and same string lengths, so assign_json can write into the existing strings.
  Json target = {{"id", long_text}, {"relay_seen", long_text}};
  const char* buffer = target["relay_seen"].get_ref<const std::string&>().data();
  const Json source = {{"id", long_text}, {"relay_seen", std::string(200, 'b')}};
  assign_json(target, source);
  EXPECT_EQ(target, source);
  // The 200-byte string keeps its buffer address, which shows that it was overwritten in place
  // rather than replaced.
  EXPECT_EQ(target["relay_seen"].get_ref<const std::string&>().data(), buffer);
  // Assigning a value to itself must leave it unchanged.
  assign_json(target, target);
  EXPECT_EQ(target, source) << "a value assigned to itself stays";
}

// Strings come out unquoted. Whole doubles drop ".0", -0.0 gives "0", and doubles never use
// exponent form: 1e21 prints every digit and 1.5e-7 prints 0.00000015. Containers print as compact
// JSON.
TEST(Json, ValueText) {
  struct Case {
    Json value;
    const char* text;
  };
  for (const Case& c : {
           Case{nullptr, "null"},
           Case{true, "true"},
           Case{false, "false"},
           Case{-42, "-42"},
           Case{std::uint64_t{18446744073709551615u}, "18446744073709551615"},
           Case{3.0, "3"},
           Case{-3.0, "-3"},
           Case{-0.0, "0"},
           Case{0.5, "0.5"},
           Case{0.1, "0.1"},
           Case{1e21, "1000000000000000000000"},
           Case{1.5e-7, "0.00000015"},
           Case{123456789.125, "123456789.125"},
           Case{"plain \"text\"", "plain \"text\""},
           Case{Json::array({1, "a"}), "[1,\"a\"]"},
           Case{parsed(R"({"k": [1, {"z": null}]})"), R"({"k":[1,{"z":null}]})"},
       }) {
    EXPECT_EQ(value_text(c.value), c.text) << c.value.dump();
  }
  // The fractional form reads back as the same number.
  const double third = 1.0 / 3.0;
  // 1/3 has no short form, so the printed text must hold enough digits to read back exactly.
  EXPECT_EQ(std::stod(value_text(third)), third);
  // A parsed 1e21 prints like the literal double 1e21.
  EXPECT_EQ(value_text(parsed("1e21")), "1000000000000000000000");
}

// json_text_member gives nullopt for a number member, a missing member or a non-object, rather
// than an empty string.
TEST(JsonMember, NeverFails) {
  const Json object = Json::parse(R"({"a": "x", "n": 1, "o": {"b": null}})");
  EXPECT_EQ(json_member(object, "a"), "x");
  EXPECT_EQ(json_member(json_member(object, "o"), "b"), Json());
  EXPECT_EQ(json_member(object, "missing"), Json());
  EXPECT_EQ(json_member(Json::array({1}), "a"), Json());
  EXPECT_EQ(json_text_member(object, "a"), "x");
  EXPECT_EQ(json_text_member(object, "n"), std::nullopt);
  EXPECT_EQ(json_text_member(Json(), "a"), std::nullopt);
}

}  // namespace
