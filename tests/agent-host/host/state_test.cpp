// The brand capabilities the presence task learns from the agent inventory.
#include "agent-host/src/host/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltrane::host {
namespace {

using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Models = std::unordered_map<std::string, std::vector<std::string>>;

json session(json brand, json models, json modes) {
  json s = json::object();
  if (!brand.is_null()) s["brand"] = std::move(brand);
  if (!models.is_null()) s["models"] = json{{"availableModels", std::move(models)}};
  if (!modes.is_null()) s["modes"] = std::move(modes);
  return s;
}

json model(const char* id) { return json{{"modelId", id}}; }

TEST(BrandCapabilities, LaterSessionsOfABrandWinAndNothingIsEverRemoved) {
  Models models;
  json modes = json::object();
  const json plan_modes = {{"availableModes", json::array({json{{"id", "plan"}}})}, {"currentModeId", "plan"}};
  const json inventory = {
      {"brand", "codex"},
      {"sessions",
       json::array({
           session("claude", json::array({model("opus[1m]"), model("sonnet")}), plan_modes),
           // No brand of its own: the inventory's.
           session(nullptr, json::array({model("gpt-5")}), nullptr),
           // A later claude session replaces the models; no modes leaves the earlier ones.
           session("claude", json::array({model("haiku")}), json{{"availableModes", json::array()}}),
           // Empty model list: nothing changes; modes with a null current mode give "".
           session("grok", json::array(), json{{"availableModes", json::array({json{{"id", "auto"}}})},
                                               {"currentModeId", nullptr}}),
       })}};
  collect_brand_capabilities(inventory, models, modes);
  EXPECT_THAT(models, UnorderedElementsAre(Pair("claude", ElementsAre("haiku")), Pair("codex", ElementsAre("gpt-5"))));
  EXPECT_EQ(modes.dump(),
            R"({"claude":{"modes":[{"id":"plan"}],"mode_current":"plan"},)"
            R"("grok":{"modes":[{"id":"auto"}],"mode_current":""}})");

  // A later inventory without claude keeps its entries; a changed grok entry keeps its place.
  const json later = {{"sessions", json::array({session("grok", nullptr, json{{"availableModes", json::array({1})},
                                                                              {"currentModeId", "x"}}),
                                                session("codex", nullptr, plan_modes)})}};
  collect_brand_capabilities(later, models, modes);
  EXPECT_THAT(models, UnorderedElementsAre(Pair("claude", ElementsAre("haiku")), Pair("codex", ElementsAre("gpt-5"))));
  EXPECT_EQ(modes.dump(),
            R"({"claude":{"modes":[{"id":"plan"}],"mode_current":"plan"},)"
            R"("grok":{"modes":[1],"mode_current":"x"},"codex":{"modes":[{"id":"plan"}],"mode_current":"plan"}})");
}

TEST(BrandCapabilities, MissingOrMistypedPartsAreSkipped) {
  Models models;
  json modes = json::object();
  for (const json& inventory : {json::object(), json{{"sessions", nullptr}}, json{{"sessions", json::object()}},
                                json{{"sessions", json::array({1, "x", json::object()})}}, json::array()}) {
    collect_brand_capabilities(inventory, models, modes);
    EXPECT_TRUE(models.empty()) << inventory.dump();
    EXPECT_EQ(modes, json::object()) << inventory.dump();
  }
  // Neither the session nor the inventory names a brand: "claude".
  collect_brand_capabilities(json{{"brand", 7}, {"sessions", json::array({session(3, json::array({model("m")}), nullptr)})}},
                             models, modes);
  EXPECT_THAT(models, UnorderedElementsAre(Pair("claude", ElementsAre("m"))));
}

}  // namespace
}  // namespace veltrane::host
