/*
 * Converts the computer-wide configuration between JSON and ComputerConfig, and reads and writes
 * it as config.json in a home folder. Reading goes through read_config_text, then
 * parse_json_document, then computer_config_from_json. In the last step one RecordReader keeps the
 * first fault while every field is still read, and the fault is checked once at the end. Failures
 * get the file path prepended through invalid_config_message. Writing serializes with
 * computer_config_to_json and hands the JSON to write_config_file, which creates the folder and
 * replaces the file through a temporary file.
 */
#include "src/home/config.hpp"

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "src/home/config_record.hpp"

namespace veltrane::helper {

using base::Json;

namespace {

// When the object check fails, `return {}` yields a default-constructed app value, not an error.
// The fault sits in the reader, so the caller's final error check rejects the whole record.
std::expected<ConfiguredApp, std::string> read_app(RecordReader& reader, const std::string& pointer) {
  // Only these names are checked for duplicates; any other key is ignored.
  const Json* object = reader.object(pointer, {"id", "name", "path", "version", "args", "env"});
  if (!object) return {};
  ConfiguredApp app;
  // An absent id, name or path records "missing field" but reading goes on; only the first fault
  // is kept.
  app.id = reader.required_text(*object, pointer, "id");
  app.name = reader.required_text(*object, pointer, "name");
  app.path = reader.required_text(*object, pointer, "path");
  app.version = reader.text(*object, pointer, "version");
  app.args = reader.texts(*object, pointer, "args");
  app.env = reader.text_map(*object, pointer, "env");
  return app;
}

// Iterating std::map gives the names in sorted byte order.
Json text_map_json(const std::map<std::string, std::string>& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

}  // namespace

std::string invalid_config_message(const std::filesystem::path& file, const std::string& why) {
  return fmt::format("{} is not valid: {}", file.string(), why);
}

std::expected<ComputerConfig, std::string> computer_config_from_json(const base::JsonDocument& doc) {
  RecordReader reader(doc);
  ComputerConfig config;
  // The empty pointer is the document's root value.
  const Json* object =
      reader.object("", {"apps", "hidden_apps", "env", "python", "interpreters", "updates"});
  // When the root is not an object, the config stays default and the recorded fault is returned
  // below.
  if (object) {
    if (auto apps = object->find("apps"); apps != object->end()) {
      if (!apps->is_array()) {
        reader.fail("/apps", fmt::format("invalid type: {}, expected a list", base::json_type_name(*apps)));
      } else {
        // The loop stops at the first fault, so later apps are not read. Each app is read at its
        // own pointer, such as "/apps/2".
        for (std::size_t i = 0; i < apps->size() && !reader.error(); ++i) {
          if (auto app = read_app(reader, fmt::format("/apps/{}", i))) config.apps.push_back(std::move(*app));
        }
      }
    }
    config.hidden_apps = reader.texts(*object, "", "hidden_apps");
    config.env = reader.text_map(*object, "", "env");
    config.python = reader.texts(*object, "", "python");
    config.interpreters = reader.text_list_map(*object, "", "interpreters");
    // Both absent and null give no value.
    config.updates = reader.optional_flag(*object, "", "updates");
  }
  // The one check covering every field read above.
  if (reader.error()) return std::unexpected(*reader.error());
  return config;
}

// apps and env are always written, even when empty. hidden_apps, python and interpreters are
// written only when non-empty.
Json computer_config_to_json(const ComputerConfig& config) {
  Json out = Json::object();
  Json apps = Json::array();
  for (const auto& app : config.apps) {
    Json a = Json::object();
    a["id"] = app.id;
    a["name"] = app.name;
    a["path"] = app.path;
    a["version"] = app.version;
    a["args"] = app.args;
    a["env"] = text_map_json(app.env);
    apps.push_back(std::move(a));
  }
  out["apps"] = std::move(apps);
  if (!config.hidden_apps.empty()) out["hidden_apps"] = config.hidden_apps;
  out["env"] = text_map_json(config.env);
  if (!config.python.empty()) out["python"] = config.python;
  if (!config.interpreters.empty()) {
    Json interpreters = Json::object();
    for (const auto& [k, v] : config.interpreters) interpreters[k] = v;
    out["interpreters"] = std::move(interpreters);
  }
  // An explicit false is written, because only an empty optional is left out.
  if (config.updates) out["updates"] = *config.updates;
  return out;
}

std::expected<ComputerConfig, std::string> read_computer_config(const std::filesystem::path& home) {
  const auto file = home / "config.json";
  auto text = read_config_text(file);
  if (!text) return std::unexpected(text.error());
  // A missing file gives the default record, not an error.
  if (!*text) return ComputerConfig{};
  // The first dereference opens the expected, the second the optional.
  auto doc = base::parse_json_document(**text);
  // The parser's own description of the fault is placed after the file path.
  if (!doc) return std::unexpected(invalid_config_message(file, doc.error().description));
  auto config = computer_config_from_json(*doc);
  if (!config) return std::unexpected(invalid_config_message(file, config.error()));
  return config;
}

std::expected<void, std::string> write_computer_config(const std::filesystem::path& home,
                                                       const ComputerConfig& config) {
  return write_config_file(home, computer_config_to_json(config));
}

std::expected<void, std::string> write_config_file(const std::filesystem::path& folder, const Json& value) {
  std::error_code ec;
  // An empty folder is the current one (a helper home given as ""), which needs no creating.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("could not create {}: {}", folder.string(), ec.message()));
  const auto file = folder / "config.json";
  // The trailing line break is added after the pretty JSON.
  const std::string bytes = base::dump_json_pretty(value) + "\n";
  auto written = base::write_file_atomically(file, bytes);
  // If the write fails, the message carries the atomic writer's error text.
  if (!written) return std::unexpected(fmt::format("could not write {}: {}", file.string(), written.error().message()));
  return {};
}

}  // namespace veltrane::helper
