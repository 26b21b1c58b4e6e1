// Choosing the workspace a command is about, from the --workspace text.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/home/workspace_config.hpp"

namespace veltrane::helper {

struct WorkspaceChoiceError {
  std::string text;
  // No paired workspace answered while a workspace folder's configuration cannot be read: the
  // text names each such file and what is wrong with it, and the command fails (exit 1) instead
  // of finding this computer unpaired.
  bool unreadable = false;
  int exit_code() const { return unreadable ? 1 : 2; }
};

// The paired workspace that `wanted` names (its folder name, the folder name its address gives,
// or its stored address exactly), or the only paired one when `wanted` is missing or blank.
// Errors: the not-paired-yet sentence, "This computer is not paired with {wanted}; it is paired
// with {addresses}.", "This computer is paired with {addresses}: name one with --workspace.";
// in place of the first two, the unreadable configurations when there are some.
std::expected<PairedWorkspace, WorkspaceChoiceError> select_workspace(const std::filesystem::path& home,
                                                             const std::optional<std::string>& wanted);

}  // namespace veltrane::helper
