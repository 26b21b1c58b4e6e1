// The pairing of this computer with one workspace (`config.json` in the workspace's folder), the
// list of paired workspaces, and choosing among them.
//
// No lock: every write goes through a temporary file and a rename, and of two writers at the same
// time the later rename wins. Nothing here logs; callers print the error texts.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "src/home/home.hpp"

namespace veltrane::helper {

struct WorkspaceConfig {
  std::string workspace{};     // normalised address
  std::string helper_id{};     // empty: not paired
  std::string name{};          // this computer's name in the workspace
  std::string mode{};          // "personal" or "shared"; only exactly "shared" counts as shared
  std::string secret_store{};  // "keychain" or "file"
  std::string actions{};       // the actions folder when not the default
  std::map<std::string, std::string> roots{};  // storage root name -> local folder

  bool operator==(const WorkspaceConfig&) const = default;
};

struct PairedWorkspace {
  WorkspaceFolder folder;
  WorkspaceConfig config;  // helper_id not empty

  bool operator==(const PairedWorkspace&) const = default;
};

// The record of `doc`'s top-level object (unknown keys ignored, a known key twice is a fault), or
// the JSON reader's description of the fault.
std::expected<WorkspaceConfig, std::string> workspace_config_from_json(const base::JsonDocument& doc);
base::Json workspace_config_to_json(const WorkspaceConfig& config);

// `config.json` in the folder's dir; a missing file gives the default record (all empty). Errors
// as for the computer configuration, with this file's path.
std::expected<WorkspaceConfig, std::string> read_workspace_config(const WorkspaceFolder& folder);
std::expected<void, std::string> write_workspace_config(const WorkspaceFolder& folder, const WorkspaceConfig& config);
WorkspaceConfig clone_workspace_config(const WorkspaceConfig& config);

// `actions` trimmed when not blank (a relative path stays relative), else dir/actions.
std::filesystem::path actions_folder_path(const WorkspaceFolder& folder, const WorkspaceConfig& config);

// The folders whose configuration reads and has a helper id, in the given order.
std::vector<PairedWorkspace> load_workspace_configs(const std::vector<WorkspaceFolder>& folders);
// load_workspace_configs over list_workspace_folders(home): in folder-name order.
std::vector<PairedWorkspace> load_paired_workspaces(const std::filesystem::path& home);
// What is wrong with each workspace folder's configuration that cannot be read (the reader's
// failure, naming the file), one a line in folder-name order; none when every one reads.
std::optional<std::string> unreadable_workspace_configs(const std::filesystem::path& home);

// The workspaces a process serves: those in `folder` (when given, by same_path) and, with
// `shared_only`, only those whose mode is exactly "shared". Order kept.
std::vector<PairedWorkspace> select_served_workspaces(const std::vector<PairedWorkspace>& workspaces,
                                                      const std::optional<std::filesystem::path>& folder,
                                                      bool shared_only);

// The configuration of the first workspace whose mode is not exactly "shared".
std::optional<WorkspaceConfig> first_personal_workspace(const std::vector<PairedWorkspace>& workspaces);

// The sentence for a computer without any pairing.
inline constexpr std::string_view kNotPairedYet =
    "This computer is not paired yet. Run: veltrane-helper pair <workspace>";

}  // namespace veltrane::helper
