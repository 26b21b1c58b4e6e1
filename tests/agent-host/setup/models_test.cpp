/*
 * Checks how the setup service picks a model name for a brand and for a session.
 * choose_brand_model returns the request when the brand's list holds it exactly, otherwise the
 * list's first entry, and the empty text when the brand has no list. A list reported through
 * store_model_ids replaces the registry's list for that brand, an empty report included.
 * choose_session_model decides which model, if any, a session should be told to use, given the
 * request and the models the agent offers.
 */
#include "agent-host/src/setup/models.hpp"

#include <gtest/gtest.h>

#include "agent-host/src/setup/service.hpp"

namespace veltrane::host {
namespace {

using base::Json;

TEST(SetupBrandModel, ReportedIdsReplaceTheRegistryList) {
  // The service is built with null pool, backend and host. These cases use only its model lists.
  AgentSetupService service(nullptr, nullptr, nullptr);
  struct Case {
    const char* name;
    const char* brand;
    const char* requested;
    const char* chosen;
  };
  // The registry lists claude's models with its default first; codex has none.
  const Case from_registry[] = {
      {"no request: the default", "claude", "", "fable"},
      {"a listed model", "claude", "sonnet", "sonnet"},
      {"an unlisted model: the default", "claude", "gpt-9", "fable"},
      {"case counts", "claude", "Sonnet", "fable"},
      {"a brand without models", "codex", "gpt-5", ""},
      {"an unknown brand", "nobody", "", ""},
  };
  // "Sonnet" falls back to the default because the match is case-sensitive. codex and the unknown
  // brand give the empty text because they have no list to fall back on.
  for (const auto& c : from_registry) EXPECT_EQ(choose_brand_model(service, c.brand, c.requested), c.chosen) << c.name;

  // Once reported, claude's list is exactly these two names, so "sonnet" from the registry is no
  // longer accepted. codex's empty report leaves it with no models.
  service.store_model_ids("claude", {"opus", "opus-plan"});
  service.store_model_ids("codex", {});
  const Case from_reports[] = {
      {"the reported first", "claude", "", "opus"},
      {"only the registry lists it: no longer accepted", "claude", "sonnet", "opus"},
      {"reported", "claude", "opus-plan", "opus-plan"},
      {"an empty report counts as none", "codex", "gpt-5", ""},
  };
  for (const auto& c : from_reports) EXPECT_EQ(choose_brand_model(service, c.brand, c.requested), c.chosen) << c.name;
}

// A request is returned as it is, even when it is not offered. Without a request, a current model
// that matches an offered id, with or without its bracketed suffix, gives the empty result,
// meaning nothing needs to be set. Otherwise the first offered id is reported with its suffix
// removed: current "haiku" gives "opus" from "opus[1m]". When nothing is offered, or the input is
// not an object, the result is empty.
TEST(SetupSessionModel, ReportsAModelOnlyWhenTheCurrentOneIsNotOffered) {
  auto offered = Json::parse(R"([{"modelId":"opus[1m]"},{"modelId":"sonnet"}])");
  struct Case {
    const char* name;
    const char* requested;
    Json models;
    const char* reported;
  };
  const Case cases[] = {
      {"a request wins, offered or not", "gpt-9", Json::object({{"availableModels", offered}}), "gpt-9"},
      {"current offered", "", Json::object({{"availableModels", offered}, {"currentModelId", "sonnet"}}), ""},
      {"current offered with its suffix", "", Json::object({{"availableModels", offered}, {"currentModelId", "opus[1m]"}}), ""},
      {"current without suffix matches a suffixed offer", "", Json::object({{"availableModels", offered}, {"currentModelId", "opus"}}), ""},
      {"current missing", "", Json::object({{"availableModels", offered}}), "opus"},
      {"current not offered", "", Json::object({{"availableModels", offered}, {"currentModelId", "haiku"}}), "opus"},
      {"nothing offered", "", Json::object({{"availableModels", Json::array()}, {"currentModelId", "x"}}), ""},
      {"not an object", "", Json("opus"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_session_model(c.requested, c.models), c.reported) << c.name;
}

}  // namespace
}  // namespace veltrane::host
