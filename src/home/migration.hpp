// Moving an older single-workspace home into the per-workspace layout, at every start.
//
// The older helper kept its one pairing and the computer's settings together in the home's
// `config.json`, with `secret`, `actions/` and `status.json` beside it. The move is ordered so
// that a start that fails part way is completed by the next one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "src/home/home.hpp"

namespace veltrane::helper {

// Moves an older layout of `home` into the current one. Returns nothing when there was nothing to
// move (no `config.json`, or one without `workspace` and `helper_id`), the folder of the
// workspace the older layout belonged to when the move is done, or an error text. Prints and
// logs nothing. When the older file's computer settings cannot be read, the file is kept as
// `config.json.old` before the default computer configuration replaces it.
std::expected<std::optional<WorkspaceFolder>, std::string> migrate_legacy_layout(const std::filesystem::path& home);

}  // namespace veltrane::helper
