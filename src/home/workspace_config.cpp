/*
 * Reads and writes a workspace folder's config.json and builds the paired list from it.
 * read_workspace_config reads the text, parses it and maps it field by field through a
 * RecordReader. The list functions call it for each folder in list_workspace_folders order and
 * keep those with a helper id. unreadable_workspace_configs collects the failures those lists
 * skip. The selection helpers filter a list without reordering it.
 */
#include "src/home/workspace_config.hpp"

#include "base/text.hpp"
#include "common/path_rules.hpp"
#include "src/home/config.hpp"
#include "src/home/config_record.hpp"

namespace veltrane::helper {

using base::Json;

std::expected<WorkspaceConfig, std::string> workspace_config_from_json(const base::JsonDocument& doc) {
  RecordReader reader(doc);
  WorkspaceConfig config;
  if (const Json* object =
          reader.object("", {"workspace", "helper_id", "name", "mode", "secret_store", "actions", "roots"})) {
    config.workspace = reader.text(*object, "", "workspace");
    config.helper_id = reader.text(*object, "", "helper_id");
    config.name = reader.text(*object, "", "name");
    config.mode = reader.text(*object, "", "mode");
    config.secret_store = reader.text(*object, "", "secret_store");
    config.actions = reader.text(*object, "", "actions");
    config.roots = reader.text_map(*object, "", "roots");
  }
  // A fault the reader recorded for any field discards the partly filled record, so a caller never
  // gets half a configuration.
  if (reader.error()) return std::unexpected(*reader.error());
  return config;
}

Json workspace_config_to_json(const WorkspaceConfig& config) {
  Json out = Json::object();
  out["workspace"] = config.workspace;
  out["helper_id"] = config.helper_id;
  out["name"] = config.name;
  // mode, actions and roots are left out when empty, while workspace, helper_id, name and
  // secret_store are always written, even as empty strings.
  if (!config.mode.empty()) out["mode"] = config.mode;
  out["secret_store"] = config.secret_store;
  if (!config.actions.empty()) out["actions"] = config.actions;
  if (!config.roots.empty()) {
    Json roots = Json::object();
    for (const auto& [k, v] : config.roots) roots[k] = v;
    out["roots"] = std::move(roots);
  }
  return out;
}

std::expected<WorkspaceConfig, std::string> read_workspace_config(const WorkspaceFolder& folder) {
  const auto file = folder.dir / "config.json";
  auto text = read_config_text(file);
  // The text comes in three cases: an error for a file that cannot be read, no text for a missing
  // file (the default, unpaired record), or the file's contents.
  if (!text) return std::unexpected(text.error());
  if (!*text) return WorkspaceConfig{};
  auto doc = base::parse_json_document(**text);
  // Parse faults and field faults are both wrapped by invalid_config_message with the file's path,
  // so the message names the file.
  if (!doc) return std::unexpected(invalid_config_message(file, doc.error().description));
  auto config = workspace_config_from_json(*doc);
  if (!config) return std::unexpected(invalid_config_message(file, config.error()));
  return config;
}

std::expected<void, std::string> write_workspace_config(const WorkspaceFolder& folder, const WorkspaceConfig& config) {
  return write_config_file(folder.dir, workspace_config_to_json(config));
}

WorkspaceConfig clone_workspace_config(const WorkspaceConfig& config) { return config; }

std::filesystem::path actions_folder_path(const WorkspaceFolder& folder, const WorkspaceConfig& config) {
  const std::string_view trimmed = base::trim_white_space(config.actions);
  // Whitespace around the stored path is dropped; e.g. "  /x/acts " gives /x/acts.
  if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  return folder.dir / "actions";
}

std::vector<PairedWorkspace> load_workspace_configs(const std::vector<WorkspaceFolder>& folders) {
  std::vector<PairedWorkspace> out;
  for (const auto& folder : folders) {
    auto config = read_workspace_config(folder);
    // A folder whose configuration fails to read is skipped here without a word, and so is a
    // folder with no config.json, since its default record has an empty helper id.
    if (!config || config->helper_id.empty()) continue;
    out.push_back({folder, std::move(*config)});
  }
  return out;
}

std::vector<PairedWorkspace> load_paired_workspaces(const std::filesystem::path& home) {
  return load_workspace_configs(list_workspace_folders(home));
}

std::optional<std::string> unreadable_workspace_configs(const std::filesystem::path& home) {
  std::string problems;
  for (const auto& folder : list_workspace_folders(home)) {
    auto config = read_workspace_config(folder);
    if (config) continue;
    // Messages are separated by single line breaks, with none after the last.
    if (!problems.empty()) problems += '\n';
    problems += config.error();
  }
  if (problems.empty()) return std::nullopt;
  return problems;
}

std::vector<PairedWorkspace> select_served_workspaces(const std::vector<PairedWorkspace>& workspaces,
                                                      const std::optional<std::filesystem::path>& folder,
                                                      bool shared_only) {
  std::vector<PairedWorkspace> out;
  for (const auto& w : workspaces) {
    // Folders are compared with common::same_path in its Windows style on every platform.
    if (folder && !common::same_path(folder->native(), w.folder.dir.native(), common::PathStyle::Windows)) continue;
    if (shared_only && w.config.mode != "shared") continue;
    out.push_back(w);
  }
  return out;
}

std::optional<WorkspaceConfig> first_personal_workspace(const std::vector<PairedWorkspace>& workspaces) {
  for (const auto& w : workspaces) {
    // Any mode other than exactly "shared", empty included, counts as personal.
    if (w.config.mode != "shared") return w.config;
  }
  return std::nullopt;
}

}  // namespace veltrane::helper
