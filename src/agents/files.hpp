// The agents side's own files: `agents.json` (the coding tools linked here and the programs
// recorded for them) and `agent-tokens.json` (agent tokens and the workspaces' Gemini keys) in the
// helper home, each workspace's `agent-settings.json` in its folder, and the `device` file with
// this computer's device id in the agent host home.
//
// Every call reads or writes the whole file; nothing is cached. Reading never fails: a missing,
// unreadable or invalid file gives the record's defaults. Every file is replaced through a
// temporary file and a rename, so a reader never sees half a file; `agent-tokens.json` holds
// secrets and is written 0600. Each change of `agent-tokens.json` (read, change, write) runs under
// one process-wide lock, so concurrent changes within the process lose nothing. No token is ever
// logged.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/host_interface.hpp"
#include "base/json.hpp"
#include "platform/environment.hpp"
#include "platform/known_folders.hpp"

namespace veltrane::helper {

using Linked = host::Linked;
using Programs = host::Programs;

// The record of `agents.json`.
struct AgentsConfig {
  Linked linked;
  Programs programs;
};

// Programs chosen in the workspace for the coding tools and editors (empty: the default program).
struct ToolPaths {
  std::string claude_code;
  std::string codex_cli;
  std::string cursor_cli;
  std::string grok_cli;
  std::string cursor;
  std::string vscode;
  std::string zed;
  bool operator==(const ToolPaths&) const = default;
};

// The record of a workspace's `agent-settings.json`, as the workspace last gave it.
struct WorkspaceSettings {
  std::vector<std::string> clone_roots;
  bool clone_on_demand = false;
  std::uint32_t task_limit = 0;
  bool keep_awake = true;
  ToolPaths tool_paths;
  bool operator==(const WorkspaceSettings&) const = default;
};

// The map of `agent-tokens.json`: "{scope} {name}" to the token, sorted by key byte order.
using AgentTokens = std::map<std::string, std::string, std::less<>>;

// The key of a stored token: the scope, one space, the name.
std::string agent_token_key(std::string_view scope, std::string_view name);
// The name under which a workspace's Gemini key is kept, with the workspace address as scope.
inline constexpr std::string_view kGeminiTokenName = ":gemini";

// VELTRANE_AGENT_HOST_HOME as it stands when set (also empty); else `.veltrane/agent-host` in the
// account's profile folder, or in "." when there is none. Shared by helper processes of every home.
std::filesystem::path find_agent_host_home(const platform::Environment& environment = platform::process_environment(),
                                           const platform::KnownFolders& folders = platform::system_known_folders());

// --- agents.json ---

// The record of a JSON value (the file's or one handed over in memory): none when the value is
// not valid for it (a wrong type, a null, a known key twice).
std::optional<AgentsConfig> agents_config_from_json(const base::JsonDocument& document);
std::string agents_config_text(const AgentsConfig& config);  // indented, no final line break
// The defaults for a missing file and for one that cannot be used (for readers that only look).
AgentsConfig read_agents_file(const std::filesystem::path& helper_home);
// The defaults for a missing file; a file that is there but cannot be used (a link, not a regular
// file, too large, not UTF-8, not a valid record) is the failure "could not read {path}: {why}".
std::expected<AgentsConfig, std::string> read_agents_file_checked(const std::filesystem::path& helper_home);
// Reads the file (checked), lets `change` edit the record and saves it, under a process-wide lock.
// A file that cannot be used is never replaced: the failure names it and the file stays.
std::optional<std::string> change_agents_file(const std::filesystem::path& helper_home,
                                              const std::function<void(AgentsConfig&)>& change);
// The failure of a change refused for `read_failure`: "{read_failure}; it is left as it is: ...".
std::string refused_agents_change(std::string_view read_failure);
// Creates the home when missing (its failure: the system's text alone), then replaces the file;
// else "could not save {path}: {error}".
std::optional<std::string> write_agents_file(const std::filesystem::path& helper_home, const AgentsConfig& config);

// --- agent-settings.json ---

std::optional<WorkspaceSettings> workspace_settings_from_json(const base::Json& value);
std::optional<WorkspaceSettings> workspace_settings_from_document(const base::JsonDocument& document);
std::string workspace_settings_text(const WorkspaceSettings& settings);  // indented, no final line break
std::filesystem::path agent_settings_path(const std::filesystem::path& helper_home, std::string_view workspace);
WorkspaceSettings read_agent_settings(const std::filesystem::path& helper_home, std::string_view workspace);
// Writes only when the stored settings differ or the file is missing; a failure is logged as
// "Agents: could not keep this workspace's settings: {}".
void write_agent_settings(const std::filesystem::path& helper_home, std::string_view workspace,
                          const WorkspaceSettings& settings);

// --- agent-tokens.json ---

std::filesystem::path agent_tokens_path(const std::filesystem::path& helper_home);
// Compact JSON, keys in ascending byte order.
std::string agent_tokens_text(const AgentTokens& tokens);
// An empty map for a missing file or anything but an object of texts.
AgentTokens read_agent_tokens(const std::filesystem::path& helper_home);
// An empty map for a missing file; a file that is there but is not an object of texts (or a link,
// not a regular file, too large, not UTF-8) is the failure "could not read {path}: {why}".
std::expected<AgentTokens, std::string> read_agent_tokens_checked(const std::filesystem::path& helper_home);
// `agent-tokens.json.lock` beside the token file: held (flock) for every read-change-write.
std::filesystem::path agent_tokens_lock_path(const std::filesystem::path& helper_home);
// Replaces the file (0600; the folder is not created); the failure "could not write {path}: {error}".
std::optional<std::string> write_agent_tokens(const std::filesystem::path& helper_home, const AgentTokens& tokens);
// Reads the map, lets `change` edit it, and writes it back when `change` answers true: all under
// the process-wide tokens lock and the lock file beside the token file, so that changes of two
// processes never lose one another. A file that cannot be read is left as it is and its failure
// ("could not read {path}: {why}; it is left as it is") comes back; else the write's failure text.
std::optional<std::string> change_agent_tokens(const std::filesystem::path& helper_home,
                                               const std::function<bool(AgentTokens&)>& change);
// Removes the workspace's entries (keys starting with the address and a space) as
// change_agent_tokens does; deletes the file when nothing is left. Answers the failure, if any
// (an unreadable file is left as it is).
std::optional<std::string> forget_agent_tokens(const std::filesystem::path& helper_home, std::string_view workspace);
// Keeps the workspace's Gemini key (an empty key removes it); writes only when something changes;
// a failure is logged as "Agents: could not keep the Gemini key: {}".
void keep_gemini_key(const std::filesystem::path& helper_home, std::string_view workspace, std::string_view key);

// --- device id ---

// The trimmed text of the file, or none when it cannot be read or is blank.
std::optional<std::string> read_device_file(const std::filesystem::path& path);
// This computer's device id ("c" and 16 lowercase hex digits), made once per account: the first
// process whose hard link to `device` succeeds fixes it, the others read it.
std::string read_device_id(const std::filesystem::path& agent_host_home);

}  // namespace veltrane::helper
