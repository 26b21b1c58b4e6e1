// The computer-wide configuration (`config.json` in the helper home) and the one way the helper
// writes a configuration file.
//
// Callers read the whole record, change it and write it back; there is no lock, and of two
// writers at the same time the later rename wins. Nothing here logs; callers print the error texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace veltrane::helper {

// An app added by hand on this computer.
struct ConfiguredApp {
  std::string id;       // required
  std::string name;     // required
  std::string path;     // required
  std::string version;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // kept sorted by name, byte by byte

  bool operator==(const ConfiguredApp&) const = default;
};

struct ComputerConfig {
  std::vector<ConfiguredApp> apps;
  std::vector<std::string> hidden_apps;  // program paths of found apps taken off the list
  std::map<std::string, std::string> env;
  std::vector<std::string> python;       // empty: the default Python
  std::map<std::string, std::vector<std::string>> interpreters;
  std::optional<bool> updates;           // absent counts as true

  bool operator==(const ComputerConfig&) const = default;
};

// The record of `doc`'s top-level object; unknown keys are ignored, a known key given twice is a
// fault. Returns the JSON reader's description of the fault (line and column) on failure.
std::expected<ComputerConfig, std::string> computer_config_from_json(const base::JsonDocument& doc);

// The record as written: keys in a fixed order, optional ones left out when empty.
base::Json computer_config_to_json(const ComputerConfig& config);

// `config.json` in `home`. A missing file gives the default record. Errors:
// "could not read {file}: {why}", "{file} is not valid: {why}".
std::expected<ComputerConfig, std::string> read_computer_config(const std::filesystem::path& home);

// Writes `config` to `config.json` in `home` through write_config_file.
std::expected<void, std::string> write_computer_config(const std::filesystem::path& home,
                                                       const ComputerConfig& config);

// Writes `value` as pretty JSON and a line break to `config.json` in `folder`, creating the folder
// and its parents: through a fresh temporary file beside it (base/atomic_file), renamed over the
// file. Errors: "could not create {folder}:
// {why}", "could not write {file}: {why}" (the previous file then stays as it was).
std::expected<void, std::string> write_config_file(const std::filesystem::path& folder, const base::Json& value);

// The text of a file that is not one valid record: "{file} is not valid: {why}".
std::string invalid_config_message(const std::filesystem::path& file, const std::string& why);

}  // namespace veltrane::helper
