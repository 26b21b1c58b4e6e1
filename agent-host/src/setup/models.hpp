// Which model an agent's adapter starts with and which model a new session is reported with.
// Model ids compare as exact texts.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace veltrane::host {

class AgentSetupService;

// The requested model when the brand offers it, else the brand's first model; the brand's models
// are those its adapter last reported, else the brand registry's list. Empty when the brand has
// no known models, also for a requested model.
std::string choose_brand_model(const AgentSetupService& service, std::string_view brand,
                               std::string_view requested);

// The requested model when there is one; else the session's first offered model when its current
// model is missing or not offered; else empty. `models`: a session's {availableModels,
// currentModelId}, any value accepted.
std::string choose_session_model(std::string_view requested, const base::Json& models);

}  // namespace veltrane::host
