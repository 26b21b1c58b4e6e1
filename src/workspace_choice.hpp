// Choosing the workspace a command is about, from the --workspace text.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/workspace_config.hpp"

namespace veltrane::helper {

// The paired workspace that `wanted` names (its folder name, the folder name its address gives,
// or its stored address exactly), or the only paired one when `wanted` is missing or blank.
// Errors: the not-paired-yet sentence, "This computer is not paired with {wanted}; it is paired
// with {addresses}.", "This computer is paired with {addresses}: name one with --workspace."
std::expected<PairedWorkspace, std::string> select_workspace(const std::filesystem::path& home,
                                                             const std::optional<std::string>& wanted);

}  // namespace veltrane::helper
