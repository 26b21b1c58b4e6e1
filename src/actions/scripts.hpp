// A workspace's Python actions: its actions folder, the embedded package written into the
// helper's home, and reading the folder's actions through the package's `manifest` command.
//
// The run loop reads the actions when it starts serving a workspace, the watcher rereads them
// when the folder's listing changes, and the `actions` command prints them. Failures of a reading
// never stop the caller: they become one file error concerning the folder as a whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/actions/environment.hpp"
#include "src/actions/python.hpp"
#include "src/home/config.hpp"
#include "src/home/home.hpp"
#include "src/home/workspace_config.hpp"

namespace veltrane::helper {

// What the Python side of one workspace needs.
struct ActionsSetup {
  std::filesystem::path actions_folder;  // the workspace's actions folder
  std::filesystem::path package_folder;  // `python` in the home: holds `veltrane`, goes on PYTHONPATH
  InterpreterCommand python;             // the configured default Python; may be empty
  InterpreterTable interpreters;         // the configured named interpreters
};

// The Python settings of the computer configuration that a workspace's setup copies.
struct PythonSettings {
  InterpreterCommand python;
  InterpreterTable interpreters;
};

// One ".py" entry of an actions folder's listing. Two listings (sorted by name) differ exactly
// when a file was added, removed, resized or rewritten.
struct ActionFileStamp {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last write, nanoseconds since the epoch

  bool operator==(const ActionFileStamp&) const = default;
};

// Where an action id leads: its file in the actions folder and its interpreter ("" = default).
struct ActionIndexEntry {
  std::string file;
  std::string interpreter;

  bool operator==(const ActionIndexEntry&) const = default;
};

// One reading of a workspace's Python actions.
struct PythonActions {
  std::vector<nlohmann::ordered_json> entries;  // each as the package answered it, in order
  std::vector<nlohmann::ordered_json> errors;   // {"file", "error"} as answered, or the one we made
  std::map<std::string, ActionIndexEntry> index;

  bool operator==(const PythonActions&) const = default;
};

// Periods of reading the actions; tests shrink them.
struct ScriptsTimings {
  std::chrono::milliseconds manifest_limit{std::chrono::seconds(60)};
};

// Writes the embedded package into `home`/python/veltrane and answers `home`/python. A file whose
// bytes are already the package's is left alone (its time kept); any other is replaced through a
// temporary file and a rename. Errors: "could not create {}: {}" (the package's folder),
// "could not write {}: {}" (the file; later files are then not attempted).
std::expected<std::filesystem::path, std::string> install_python_package(
    const std::filesystem::path& home);

// Makes sure the actions folder exists (with its parents), installs the package and assembles
// the setup. `actions_folder` is the workspace's configured folder or its default. Errors:
// "could not create {}: {}" and those of install_python_package.
std::expected<ActionsSetup, std::string> scan_actions_folder(
    const std::filesystem::path& home, const std::filesystem::path& actions_folder,
    const PythonSettings& settings);

// The same for a paired workspace: its configured actions folder (or `actions` in its folder)
// and the computer configuration's `python` and `interpreters`.
std::expected<ActionsSetup, std::string> scan_actions_folder(const WorkspaceFolder& workspace,
                                                             const WorkspaceConfig& config,
                                                             const ComputerConfig& computer);

// The ".py" entries of the actions folder (exactly that lower-case ending, any kind of entry),
// sorted by name byte by byte. Unreadable entries are skipped; an unreadable folder lists empty.
std::vector<ActionFileStamp> list_action_files(const ActionsSetup& setup);

// The reading of a manifest answer: entries with a non-empty text `id` and `file`, neither "open"
// nor "launch" and not an id already kept, copied whole and indexed; `errors` copied whole when it
// is a list.
PythonActions parse_actions_manifest(const nlohmann::ordered_json& answer);

// Reads the workspace's actions with the environment of the actions side: the base environment,
// the computer configuration's `env` on top, the package first on PYTHONPATH (no job variables).
// Never fails: a failure becomes the single file error.
PythonActions read_actions(const ActionsSetup& setup, const ComputerConfig& computer,
                           const ScriptsTimings& timings = {});

// Runs `python -m veltrane manifest <actions folder>` under the default interpreter, in the
// actions folder, with exactly `environment` plus PYTHONDONTWRITEBYTECODE=1, and reads its
// answer. Starts no process when the folder holds no file that the package would load (every
// ".py" name begins with "_" or "."). Blocks for at most `timings.manifest_limit`; a run that
// takes longer is killed with everything it started. Failures, as the single file error: the
// interpreter's error text, "Could not start {program}: {why}", "Reading the actions took longer
// than {}s", "{program} could not read the actions: {last line of standard error}" or
// "{program} could not read the actions ({exit status})".
PythonActions read_actions_manifest(const ActionsSetup& setup, const EnvironmentMap& environment,
                                    const ScriptsTimings& timings = {});

// A reading that failed as a whole: no entries and one error with an empty `file`.
PythonActions single_file_error(std::string text);

}  // namespace veltrane::helper
