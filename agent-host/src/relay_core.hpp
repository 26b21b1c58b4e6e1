// Relay core: the rules by which the relay picks which of the user's computers and agents act.
// Pure functions of JSON records; no lock, no wait.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace veltrane::host {

// 1 when the device entry's `away` object has truthy `autostart`, `keeps_running` and
// `keep_awake` (a computer that starts by itself, keeps running and stays awake); 0 otherwise,
// also when `away` or any of the three is missing.
int device_readiness_rank(const base::Json& entry);

// Whether device entry `a` comes strictly before `b` in the order of the user's devices: the
// entry whose `device` text equals `preferred` first, then ready entries (rank 1) before the
// others, then `device` texts in byte order. A missing or non-text `device` counts as the empty
// text (and so equals an empty `preferred`). Every computer seeing the same entries computes the
// same order.
bool device_sorts_before(std::string_view preferred, const base::Json& a, const base::Json& b);

// The brands an agent record may run with, as the brand registry reads them from the record's
// `agent_acp_brands` / `agent_acp_brand` (possibly none).
using AllowedBrands = std::function<std::vector<std::string>(const base::Json& agent)>;

// Whether the brand the agent runs with is linked on this computer. `linked` maps brand id to
// true when linked; when it is not an object every agent counts as linked. An agent with allowed
// brands is linked when any of them is not mapped to false (a brand missing from the map counts
// as linked); an agent naming none runs "claude" and is linked unless "claude" maps to false.
bool is_agent_brand_linked(const base::Json& agent, const base::Json& linked, const AllowedBrands& allowed_brands);

}  // namespace veltrane::host
