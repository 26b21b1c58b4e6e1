// The bounds of the JSON readers: every reader takes nesting up to kMaxJsonDepth and refuses one
// level more, however deep the text goes, without exhausting the stack; the bounded reader counts
// values and refuses the first one past its bound.
#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"

namespace veltrane::base {
namespace {

// `levels` lists (or objects, each holding the next under "k") inside one another, the innermost
// holding `inner`.
std::string nested_text(std::size_t levels, bool objects, std::string_view inner = "1") {
  std::string text;
  text.reserve(levels * 6 + inner.size());
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"k\":" : "[";
  text += inner;
  text.append(levels, objects ? '}' : ']');
  return text;
}

// How deep a value is: a scalar 0, a list or an object one more than its deepest element. Walks
// with a stack of its own, so that a value too deep for the recursive walkers is measured too.
std::size_t depth_of(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> open{{&value, 0}};
  while (!open.empty()) {
    auto [at, above] = open.back();
    open.pop_back();
    if (!at->is_structured()) {
      deepest = std::max(deepest, above);
      continue;
    }
    deepest = std::max(deepest, above + 1);
    for (const auto& element : *at) open.emplace_back(&element, above + 1);
  }
  return deepest;
}

struct NamedReader {
  const char* name;
  // The value's depth, or the refusal's description ("" for the fast reader, which gives none).
  std::function<std::expected<std::size_t, std::string>(std::string_view)> read;
};

std::vector<NamedReader> every_reader() {
  return {
      {"parse_json_document",
       [](std::string_view text) -> std::expected<std::size_t, std::string> {
         auto doc = parse_json_document(text);
         if (!doc) return std::unexpected(doc.error().description);
         return depth_of(doc->value);
       }},
      {"parse_json",
       [](std::string_view text) -> std::expected<std::size_t, std::string> {
         auto value = parse_json(text);
         if (!value) return std::unexpected(value.error().description);
         return depth_of(*value);
       }},
      {"parse_json_fast",
       [](std::string_view text) -> std::expected<std::size_t, std::string> {
         auto value = parse_json_fast(text);
         if (!value) return std::unexpected(std::string());
         return depth_of(*value);
       }},
  };
}

struct DepthCase {
  const char* name;
  std::string text;
  std::size_t depth;    // of the value read, when it is taken
  bool taken;
  std::string message;  // the refusal of the readers that say why
};

std::vector<DepthCase> depth_cases() {
  const std::string too_deep = fmt::format("nesting deeper than {} levels", kMaxJsonDepth);
  // A text whose strings hold brackets: only the nesting of values counts.
  const std::string bracket_text = "\"" + std::string(1000, '[') + "\"";
  std::string many_lists = "[";
  for (int i = 0; i < 5000; ++i) many_lists += "[],";
  many_lists += "[]]";
  return {
      {"lists at the limit", nested_text(kMaxJsonDepth, false), kMaxJsonDepth, true, ""},
      {"objects at the limit", nested_text(kMaxJsonDepth, true), kMaxJsonDepth, true, ""},
      {"empty innermost list at the limit", nested_text(kMaxJsonDepth - 1, false, "[]"), kMaxJsonDepth, true, ""},
      {"brackets inside texts", nested_text(kMaxJsonDepth, false, bracket_text), kMaxJsonDepth, true, ""},
      {"many lists side by side", many_lists, 2, true, ""},
      {"lists one past the limit", nested_text(kMaxJsonDepth + 1, false), 0, false,
       too_deep + " at line 1 column 257"},
      {"objects one past the limit", nested_text(kMaxJsonDepth + 1, true), 0, false,
       too_deep + fmt::format(" at line 1 column {}", kMaxJsonDepth * 5 + 1)},
      {"empty innermost object one past the limit", nested_text(kMaxJsonDepth, true, "{}"), 0, false,
       too_deep + fmt::format(" at line 1 column {}", kMaxJsonDepth * 5 + 1)},
      {"lists one past the limit on a later line", "\n  " + nested_text(kMaxJsonDepth + 1, false), 0, false,
       too_deep + " at line 2 column 259"},
      {"100,000 lists", nested_text(100'000, false), 0, false, too_deep + " at line 1 column 257"},
      {"100,000 objects", nested_text(100'000, true), 0, false,
       too_deep + fmt::format(" at line 1 column {}", kMaxJsonDepth * 5 + 1)},
      {"100,000 lists never closed", std::string(100'000, '['), 0, false, too_deep + " at line 1 column 257"},
  };
}

TEST(JsonDepthLimit, EveryReaderTakesTheLimitAndRefusesOneLevelMore) {
  for (const DepthCase& c : depth_cases()) {
    for (const NamedReader& reader : every_reader()) {
      SCOPED_TRACE(fmt::format("{}: {}", c.name, reader.name));
      const auto got = reader.read(c.text);
      if (c.taken) {
        ASSERT_TRUE(got.has_value()) << got.error();
        // Written and read again, the deepest value taken is the same.
        EXPECT_EQ(*got, c.depth);
        EXPECT_EQ(reader.read(dump_json_compact(*parse_json(c.text))), c.depth);
      } else {
        ASSERT_FALSE(got.has_value()) << "depth " << *got;
        if (std::string_view(reader.name) != "parse_json_fast") {
          EXPECT_EQ(got.error(), c.message);
        }
      }
    }
  }
}

TEST(JsonDepthLimit, TheBoundedReaderSaysTheTextIsTooDeep) {
  EXPECT_EQ(parse_json_bounded(nested_text(kMaxJsonDepth + 1, true), 1'000'000).error(), JsonRefusal::too_deep);
  EXPECT_EQ(parse_json_bounded(nested_text(100'000, false), 1'000'000).error(), JsonRefusal::too_deep);
  EXPECT_EQ(parse_json_bounded(nested_text(kMaxJsonDepth, false), 1'000'000)->size(), 1u);
  // An ill-formed text within the limit is no JSON, whatever follows.
  EXPECT_EQ(parse_json_bounded("[1,]" + nested_text(kMaxJsonDepth + 1, false), 1'000'000).error(),
            JsonRefusal::not_json);
}

struct ValueCase {
  const char* name;
  std::string text;
  std::size_t values;  // how many values the text holds
};

std::vector<ValueCase> value_cases() {
  std::string many_members = "{";
  for (int i = 0; i < 1000; ++i) many_members += fmt::format("{}\"m{}\":[{}]", i ? "," : "", i, i);
  many_members += "}";
  return {
      {"a number", "7", 1},
      {"an empty list", "[]", 1},
      {"a list", "[1,2,3]", 4},
      {"an object", R"({"a":1,"b":[true,null],"c":{}})", 6},
      {"a repeated key counts each time", R"({"a":1,"a":2})", 3},
      {"an object of a thousand members", many_members, 2001},
      {"one long text", "\"" + std::string(1 << 20, 'x') + "\"", 1},
  };
}

TEST(JsonValueBound, TakesTheBoundAndRefusesOneValueMore) {
  for (const ValueCase& c : value_cases()) {
    SCOPED_TRACE(c.name);
    const auto taken = parse_json_bounded(c.text, c.values);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, *parse_json(c.text));
    const auto refused = parse_json_bounded(c.text, c.values - 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), JsonRefusal::too_many_values);
  }
}

// Whichever comes first decides: a fault before the bound is no JSON, the bound before a fault is
// too many values.
TEST(JsonValueBound, TheFirstFaultInTheTextDecides) {
  EXPECT_EQ(parse_json_bounded("[1,2,x,4,5]", 4).error(), JsonRefusal::not_json);
  EXPECT_EQ(parse_json_bounded("[1,2,3,4,x]", 3).error(), JsonRefusal::too_many_values);
  EXPECT_EQ(parse_json_bounded("[1,2]" + std::string(1, ']'), 3).error(), JsonRefusal::not_json);
  // A bound that no text reaches: parse_json_fast.
  const auto unbounded = parse_json_bounded("[[],[]]", std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(unbounded.has_value());
  EXPECT_EQ(*unbounded, *parse_json_fast("[[],[]]"));
}

}  // namespace
}  // namespace veltrane::base
