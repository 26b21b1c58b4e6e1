// The folder an agent works in for a board: the board's own folder when it exists here (a full
// path, "~/...", or a storage-root reference), else a clone of the board's repository under the
// clone roots, else none ("scratch"). Blocking: it looks at the disk and may run git.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/repositories.hpp"
#include "common/storage_roots.hpp"
#include "platform/known_folders.hpp"

namespace veltrane::host {

struct BoardFolder {
  std::optional<std::filesystem::path> folder;  // none for "scratch"
  std::string kind;                             // "folder", "repo" or "scratch"

  bool operator==(const BoardFolder&) const = default;
};

// Never fails: a storage-root reference that does not resolve is logged ("agent host: the board's
// folder {} does not open here: {}") and passed over, like a folder that does not exist here.
BoardFolder resolve_board_folder(const std::vector<std::string>& clone_roots,
                                 const std::vector<common::StorageRoot>& storage_roots, std::string_view repo,
                                 std::string_view folder_text, const common::GitRunner& git = common::GitRunner(),
                                 const platform::KnownFolders& folders = platform::system_known_folders());

}  // namespace veltrane::host
