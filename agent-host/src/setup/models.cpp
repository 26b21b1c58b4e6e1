/*
 * Picks the model id for a brand's adapter and for a new session, comparing ids as exact texts.
 */
#include "agent-host/src/setup/models.hpp"

#include <algorithm>
#include <vector>

#include "agent-host/src/setup/service.hpp"
#include "agent-host/src/tools/brands.hpp"

namespace veltrane::host {

std::string choose_brand_model(const AgentSetupService& service, std::string_view brand,
                               std::string_view requested) {
  std::vector<std::string> models = service.reported_model_ids(brand);
  // With no reported models, the brand registry's list for this brand is used instead.
  if (models.empty()) {
    models = collect_json_strings(base::json_member(base::json_member(brand_registry(), "models"), brand));
  }
  if (models.empty()) return {};
  if (!requested.empty() && std::ranges::find(models, requested) != models.end()) return std::string(requested);
  return models.front();
}

std::string choose_session_model(std::string_view requested, const base::Json& models) {
  if (!requested.empty()) return std::string(requested);
  auto offered = available_model_ids(base::json_member(models, "availableModels"));
  if (offered.empty()) return {};
  base::Json current_entry = base::Json::object();
  current_entry["modelId"] = base::json_member(models, "currentModelId");
  // The current id goes through the same extraction as the offered list, wrapped as a one-entry
  // list with a modelId.
  auto current = available_model_ids(base::Json::array({current_entry}));
  // Empty means the session's current model stands and nothing needs to change.
  if (!current.empty() && std::ranges::find(offered, current.front()) != offered.end()) return {};
  return offered.front();
}

}  // namespace veltrane::host
