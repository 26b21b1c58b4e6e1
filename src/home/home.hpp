// The helper home and the workspace folders in it.
//
// Every file of the helper lies in its home: `config.json` (the computer's configuration),
// `workspaces/<folder>/` per paired workspace, `helper.log`, `update.json`, `icons/`, `python/`.
// Nothing here creates anything on disk; the writers create folders as they write.
#pragma once

#include <compare>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"
#include "platform/known_folders.hpp"

namespace veltrane::helper {

// One workspace's folder: the home it lies in and the folder itself.
struct WorkspaceFolder {
  std::filesystem::path home;
  std::filesystem::path dir;

  bool operator==(const WorkspaceFolder&) const = default;
  // By home, then by dir; each path component by component, each component byte by byte.
  std::strong_ordering operator<=>(const WorkspaceFolder& other) const;
};

// Orders paths component by component, each component as a byte string.
std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// VELTRANE_HELPER_HOME as it stands when set; otherwise `veltrane-helper` in the roaming
// application-data folder, or in "." when there is none. Never fails.
std::filesystem::path resolve_helper_home(const platform::Environment& environment,
                                          const platform::KnownFolders& folders);
std::filesystem::path resolve_helper_home();

// The text made safe for a folder name: a-z, 0-9, "-" and "." stay, A-Z become lower case, every
// other character becomes one "-". Nothing is merged or trimmed.
std::string make_slug(std::string_view text);

// The folders under `home`/workspaces that hold a `config.json` file, sorted by folder name.
// Whatever cannot be read is left out.
std::vector<WorkspaceFolder> list_workspace_folders(const std::filesystem::path& home);

// Removes the temporary files of writes that a crash interrupted (base/atomic_file), older than a
// day, from the home, its `icons` folder and every folder under its `workspaces`. Never fails.
void remove_stale_temporary_files_of_home(const std::filesystem::path& home);

// The last component of a workspace folder's dir, as text.
std::string folder_name(const WorkspaceFolder& folder);

}  // namespace veltrane::helper
