// Reading the helper's configuration files: the file's text, and typed fields of a JSON record
// with messages that name the fault and its place ("invalid type: number, expected a string at
// line 3 column 12"). Shared by the computer and workspace configurations and the migration.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace veltrane::helper {

// The whole file as UTF-8 text; nothing when it does not exist. Other failures give
// "could not read {path}: {description}".
std::expected<std::optional<std::string>, std::string> read_config_text(const std::filesystem::path& file);

// Reads typed fields of the records of one parsed document. The first fault is kept; later reads
// return defaults, so a reader can read every field and check `error()` once at the end.
class RecordReader {
 public:
  explicit RecordReader(const base::JsonDocument& doc) : doc_(doc) {}

  // Checks that the value at `pointer` is an object whose known `fields` appear once each.
  // Returns the object, or null after recording the fault.
  const base::Json* object(const std::string& pointer, std::initializer_list<std::string_view> fields);

  // A member of `object` (at `pointer`); absent members give the default (nothing for optional).
  std::string text(const base::Json& object, const std::string& pointer, std::string_view key);
  std::vector<std::string> texts(const base::Json& object, const std::string& pointer, std::string_view key);
  std::map<std::string, std::string> text_map(const base::Json& object, const std::string& pointer,
                                              std::string_view key);
  std::map<std::string, std::vector<std::string>> text_list_map(const base::Json& object,
                                                                const std::string& pointer,
                                                                std::string_view key);
  // true, false, or nothing when absent or null.
  std::optional<bool> optional_flag(const base::Json& object, const std::string& pointer, std::string_view key);
  // Records "missing field `key`" when the member is absent.
  std::string required_text(const base::Json& object, const std::string& pointer, std::string_view key);

  const std::optional<std::string>& error() const { return error_; }
  void fail(const std::string& pointer, std::string_view what);

 private:
  std::string as_text(const base::Json& value, const std::string& pointer);
  std::vector<std::string> as_texts(const base::Json& value, const std::string& pointer);

  const base::JsonDocument& doc_;
  std::optional<std::string> error_;
};

// The JSON pointer of `key` inside the object at `pointer`.
std::string member_pointer(const std::string& pointer, std::string_view key);

}  // namespace veltrane::helper
