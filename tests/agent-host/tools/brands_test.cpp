/*
 * Checks the brand registry document and the lookups built on it. brand_registry() parses a single
 * JSON document and returns the same object on every call. The tests pin the key order of each
 * section, and brand_ids() returns that same order. The lookups give a brand's display name,
 * efforts and level use, translate between a brand's mode ids and the levels ask, accept_edits and
 * autonomous, pick a brand for a model name, and filter an agent record's allowed brands.
 */
#include "agent-host/src/tools/brands.hpp"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltrane::host {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// Keys come out in iteration order, so the order checks below rely on the Json type keeping
// document order.
Strings keys_of(const Json& object) {
  Strings keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The order of brands in most sections; models is the one exception.
const Strings kBrandOrder{"claude", "codex", "antigravity", "cursor", "grok"};

TEST(BrandRegistry, DocumentKeepsItsKeyOrders) {
  const Json& registry = brand_registry();
  // The same address on both calls: the registry is built once and shared.
  EXPECT_EQ(&registry, &brand_registry());
  EXPECT_THAT(keys_of(registry),
              ElementsAre("about", "brands", "names", "levels_by_client", "models", "efforts",
                          "queue_efforts", "model_brands", "mode_surfaces", "permission_levels",
                          "policy_mode_map", "policy_ladder"));
  EXPECT_EQ(keys_of(registry["names"]), kBrandOrder);
  EXPECT_EQ(keys_of(registry["efforts"]), kBrandOrder);
  EXPECT_EQ(keys_of(registry["mode_surfaces"]), kBrandOrder);
  EXPECT_EQ(keys_of(registry["policy_mode_map"]), kBrandOrder);
  // Models alone run in another order.
  EXPECT_THAT(keys_of(registry["models"]), ElementsAre("claude", "codex", "cursor", "grok", "antigravity"));
  for (const auto& [brand, map] : registry["policy_mode_map"].items()) {
    EXPECT_THAT(keys_of(map), ElementsAre("ask", "accept_edits", "autonomous")) << brand;
  }
  for (const auto& [brand, surface] : registry["mode_surfaces"].items()) {
    EXPECT_THAT(keys_of(surface), ElementsAre("mode_current", "modes")) << brand;
    for (const Json& mode : surface["modes"]) EXPECT_THAT(keys_of(mode), ElementsAre("id", "name", "description"));
  }
  Strings pair_brands;
  // model_brands is a list of pairs whose first element is the brand id.
  for (const Json& pair : registry["model_brands"]) pair_brands.push_back(pair[0].get<std::string>());
  EXPECT_EQ(pair_brands, kBrandOrder);
  // collect_json_strings returns the string elements of a list. The ladder lists the levels in the
  // reverse of permission_levels().
  EXPECT_EQ(collect_json_strings(registry["policy_ladder"]), (Strings{"autonomous", "accept_edits", "ask"}));
  // Empty lists are written, not dropped.
  EXPECT_EQ(registry["models"]["codex"], Json::array());
  EXPECT_EQ(registry["efforts"]["cursor"], Json::array());
  EXPECT_EQ(registry["queue_efforts"], (Json{{"claude", "high"}}));
  EXPECT_EQ(registry["models"]["antigravity"].size(), 14u);
  EXPECT_EQ(registry["mode_surfaces"]["cursor"]["mode_current"], "agent");
  EXPECT_EQ(registry["mode_surfaces"]["codex"]["modes"][2]["name"], "Agent (full access)");
}

// A document that does not parse throws std::logic_error, with a message that starts as below.
TEST(BrandRegistry, InvalidDocumentIsAFaultOfTheBuild) {
  try {
    parse_brand_registry("{\"brands\": [");
    FAIL() << "no error";
  } catch (const std::logic_error& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("acp-brands.json is valid JSON"));
  }
}

// An unknown or empty id falls back to the first brand's display name. Ids match exactly, with no
// case folding and no trimming. Effort lists start with an empty entry when a brand has any; a
// brand with no efforts and an unknown brand both give an empty list.
TEST(BrandLookups, NamesEffortsAndLevels) {
  EXPECT_EQ(brand_ids(), kBrandOrder);
  EXPECT_EQ(permission_levels(), (Strings{"ask", "accept_edits", "autonomous"}));
  EXPECT_EQ(brand_display_name("cursor"), "Cursor CLI");
  EXPECT_EQ(brand_display_name("grok"), "Grok Build");
  EXPECT_EQ(brand_display_name("gemini"), "Claude Code");
  EXPECT_EQ(brand_display_name(""), "Claude Code");
  EXPECT_TRUE(is_known_brand("antigravity"));
  EXPECT_FALSE(is_known_brand("Claude"));
  EXPECT_FALSE(is_known_brand(" claude"));
  EXPECT_TRUE(brand_uses_levels("grok"));
  EXPECT_FALSE(brand_uses_levels("claude"));
  EXPECT_EQ(brand_efforts("claude"), (Strings{"", "low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(brand_efforts("codex"), (Strings{"", "minimal", "low", "medium", "high", "xhigh"}));
  EXPECT_EQ(brand_efforts("grok"), (Strings{"", "low", "medium", "high", "xhigh"}));
  EXPECT_EQ(brand_efforts("antigravity"), Strings{});
  EXPECT_EQ(brand_efforts("nobody"), Strings{});
  // Only string elements are kept, duplicates included; a value that is not an array gives an
  // empty list.
  EXPECT_EQ(collect_json_strings(Json::parse(R"(["a", 1, null, "a", ["b"]])")), (Strings{"a", "a"}));
  EXPECT_EQ(collect_json_strings(Json("a")), Strings{});
}

// A mode with no level, a differently capitalised mode id and an unknown brand all give an empty
// level. One mode id can map to different levels for different brands.
TEST(BrandLookups, LevelForMode) {
  const struct {
    const char* brand;
    const char* mode;
    const char* level;
  } cases[] = {
      {"claude", "plan", ""},           {"claude", "", ""},
      {"claude", "acceptEdits", "accept_edits"}, {"claude", "bypassPermissions", "autonomous"},
      {"cursor", "agent", "ask"},       {"antigravity", "accept-edits", "accept_edits"},
      {"codex", "read-only", "ask"},    {"gemini", "default", ""},
      {"claude", "Default", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(level_for_mode(c.brand, c.mode), c.level) << c.brand << "/" << c.mode;
}

// The result is {mode id, level reached}. When the available list holds usable string ids, the
// mode must be one of them, and a missing mode steps down the ladder: autonomous, with default,
// acceptEdits and plan offered, gives acceptEdits at accept_edits. An empty list, a non-array, or
// entries with no usable id count as no list, and the brand's own mode for the level is returned.
// No match at or below the level, an unknown level, or an unknown brand gives an empty pair.
TEST(BrandLookups, ModesForLevel) {
  const Json three = Json::parse(R"([{"id": "default"}, {"id": "acceptEdits"}, {"id": "plan"}])");
  const Json odd = Json::parse(R"([{"id": ""}, {"name": "x"}, 5, {"id": 7}])");
  using Pair = std::pair<std::string, std::string>;
  const struct {
    const char* brand;
    const char* level;
    Json available;
    Pair expected;
  } cases[] = {
      {"claude", "autonomous", three, {"acceptEdits", "accept_edits"}},
      {"claude", "autonomous", Json::array(), {"bypassPermissions", "autonomous"}},
      {"claude", "autonomous", Json("default"), {"bypassPermissions", "autonomous"}},
      {"claude", "autonomous", odd, {"bypassPermissions", "autonomous"}},
      {"claude", "ask", three, {"default", "ask"}},
      {"codex", "ask", Json::parse(R"([{"id": "agent"}])"), {}},
      {"codex", "autonomous", Json::parse(R"([{"id": "read-only"}])"), {"read-only", "ask"}},
      {"claude", "full", Json::array(), {}},
      {"gemini", "ask", Json::array(), {}},
      {"cursor", "accept_edits", Json::parse(R"([{"id": "agent"}, {"id": "plan"}])"), {"agent", "accept_edits"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modes_for_level(c.brand, c.level, c.available), c.expected) << c.brand << "/" << c.level << " "
                                                                          << c.available.dump();
  }
}

// The model is trimmed and lower-cased, using full case mapping. Exact model names are then
// checked across the candidates, in the candidates' order, before any prefix, so a name listed
// under a later brand beats an earlier brand's prefix. A candidate id is matched exactly, so a
// capitalised id never matches. "o1-mini" matches where "o10" does not, so a prefix does not match
// inside a longer token.
TEST(BrandLookups, BrandForModel) {
  const struct {
    const char* model;
    Strings candidates;
    const char* brand;
  } cases[] = {
      {"claude-sonnet-4-6", kBrandOrder, "antigravity"},
      {"claude-sonnet-4-6", {"claude"}, "claude"},
      {"  Opus\t", kBrandOrder, "claude"},
      {"gpt-5", kBrandOrder, "codex"},
      {"o1", kBrandOrder, "codex"},
      {"o1-mini", kBrandOrder, "codex"},
      {"o10", kBrandOrder, ""},
      {"grok-4", kBrandOrder, "grok"},
      {"GROK", kBrandOrder, "grok"},
      {"composer-1", kBrandOrder, "cursor"},
      {"gemini-2.5-pro", kBrandOrder, "antigravity"},
      {"sonnet-4", kBrandOrder, ""},
      {"codex", {"grok", "codex"}, "codex"},
      {"gpt-5", {"claude"}, ""},
      {"gpt-5", {"Codex", "x"}, ""},
      {"", kBrandOrder, ""},
      {"   ", kBrandOrder, ""},
      // Full case mapping: the Kelvin sign lower-cases to "k", so this is "haiku".
      {"HAI\u212AU", kBrandOrder, "claude"},
      // Exact names answer in the candidates' order before any prefix.
      {"claude-opus-4-6-thinking", {"claude", "antigravity"}, "antigravity"},
  };
  for (const auto& c : cases) EXPECT_EQ(brand_for_model(c.model, c.candidates), c.brand) << c.model;
}

// allowed_brands keeps the known ids from agent_acp_brands, duplicates included. It falls back to
// a known agent_acp_brand only when that list is empty or absent, and a non-object record gives
// nothing.
TEST(BrandLookups, AllowedAndChosenBrands) {
  const auto agent = [](const char* text) { return Json::parse(text); };
  EXPECT_EQ(allowed_brands(agent(R"({"agent_acp_brands": ["codex", "foo", "codex"]})")),
            (Strings{"codex", "codex"}));
  EXPECT_EQ(allowed_brands(agent(R"({"agent_acp_brands": [], "agent_acp_brand": "grok"})")), Strings{"grok"});
  EXPECT_EQ(allowed_brands(agent(R"({"agent_acp_brand": "grok"})")), Strings{"grok"});
  EXPECT_EQ(allowed_brands(agent(R"({"agent_acp_brand": "foo"})")), Strings{});
  EXPECT_EQ(allowed_brands(Json("codex")), Strings{});

  // Appends the given names except the excluded third one, after what target already holds.
  Strings target{"grok"};
  collect_brand_names(target, Strings{"claude", "codex", "claude"}, "claude");
  EXPECT_EQ(target, (Strings{"grok", "codex"}));

  // The candidates come from allowed_brands. A model that maps to one of them wins; otherwise the
  // agent's own brand if allowed, else the first allowed brand. With no allowed brands, the model
  // is matched over all brands, so an unknown own brand with a known model still finds one, and an
  // empty model gives empty.
  const struct {
    const char* agent;
    const char* model;
    const char* brand;
  } cases[] = {
      {R"({"agent_acp_brand": "codex", "agent_acp_brands": ["claude", "codex"]})", "opus", "claude"},
      {R"({"agent_acp_brand": "codex", "agent_acp_brands": ["claude", "codex"]})", "", "codex"},
      {R"({"agent_acp_brand": "codex", "agent_acp_brands": ["claude", "codex"]})", "grok-4", "codex"},
      {R"({"agent_acp_brand": "grok", "agent_acp_brands": ["claude", "codex"]})", "", "claude"},
      {R"({})", "grok-4", "grok"},
      {R"({})", "", ""},
      {R"({"agent_acp_brand": "cursor"})", "", "cursor"},
      {R"({"agent_acp_brand": "Cursor"})", "gpt-5", "codex"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_agent_brand(agent(c.agent), c.model), c.brand) << c.agent << " " << c.model;
}

// A string modelId is used even when it is empty, and a null one falls back to id. The value is
// trimmed, one trailing bracketed suffix is cut, and numbers and booleans are written as text.
// Empty results, non-object entries and repeats are dropped, so "opus[1m]" and "opus" give one
// entry.
TEST(BrandLookups, AvailableModelIds) {
  const Json models = Json::parse(R"([
    {"modelId": "opus[1m]"}, {"id": "opus"}, {"modelId": null, "id": "  sonnet "}, {"modelId": 5},
    {"modelId": "", "id": "ignored"}, {"modelId": "[1m]"}, {"modelId": "a]b]"}, {"modelId": "x[a]b[c]"},
    "loose", {"modelId": true}])");
  EXPECT_EQ(available_model_ids(models), (Strings{"opus", "sonnet", "5", "a]b]", "x[a]b", "true"}));
  EXPECT_EQ(available_model_ids(Json::object()), Strings{});
}

}  // namespace
}  // namespace veltrane::host
