// The two look-ups around permission answers: which option kind a question card's chosen label
// stands for, and which permission level maps to an agent mode. Pure; no lock, no state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace veltrane::host {

// The option kinds of a permission question, in the order its labels are offered.
inline constexpr std::string_view kPermissionOptionKinds[] = {"allow_once", "allow_always", "reject"};

// "allow_once", "allow_always" or "reject" by the position of the first option equal to `chosen`;
// "reject" for any other position or no match.
std::string_view permission_option_kind(std::string_view chosen,
                                        std::span<const std::string> options);

// The first of `texts` whose value in `mapping` is a text equal to `wanted`.
std::optional<std::string> find_mapped_mode(std::span<const std::string> texts,
                                            const base::Json& mapping, std::string_view wanted);

}  // namespace veltrane::host
