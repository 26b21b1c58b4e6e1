/*
 * Supplies the shared reading layer for configuration files. read_config_text loads a whole file
 * with POSIX open and read and insists on UTF-8. RecordReader walks one parsed JsonDocument,
 * turning members into typed values and recording only the first fault. Each accessor takes the
 * pointer of the object being read and builds member pointers with member_pointer, so describe_at
 * can locate a fault. After a fault or a wrong type the accessors return defaults, so callers can
 * read every field and check error() once.
 */
#include "src/home/config_record.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"

namespace veltrane::helper {

using base::Json;

std::expected<std::optional<std::string>, std::string> read_config_text(const std::filesystem::path& file) {
  const auto failure = [&](int err) {
    // errno is passed in explicitly because close can change it before the message is built.
    return std::unexpected(fmt::format("could not read {}: {}", file.string(), std::strerror(err)));
  };
  // O_CLOEXEC keeps the descriptor from passing into programs started with exec.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as "nothing". Other open failures, such as permission denied, are
    // errors.
    if (errno == ENOENT) return std::optional<std::string>{};
    return failure(errno);
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A zero-byte read is end of file; the loop appends everything read until then.
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is simply retried.
      if (errno == EINTR) continue;
      const int err = errno;  // a folder fails here with EISDIR
      ::close(fd);
      return failure(err);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An empty file passes this check and is returned as empty text.
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(fmt::format("could not read {}: the file is not valid UTF-8", file.string()));
  }
  return std::optional<std::string>(std::move(text));
}

std::string member_pointer(const std::string& pointer, std::string_view key) {
  // For example, pointer "" with key "env" gives "/env", and "/apps/0" with "name" gives
  // "/apps/0/name".
  return pointer + "/" + base::escape_pointer_token(key);
}

void RecordReader::fail(const std::string& pointer, std::string_view what) {
  // Later faults are dropped. describe_at adds the fault's place in the document to the text.
  if (!error_) error_ = doc_.describe_at(pointer, what);
}

const Json* RecordReader::object(const std::string& pointer, std::initializer_list<std::string_view> fields) {
  const Json& value = doc_.value.at(Json::json_pointer(pointer));
  if (!value.is_object()) {
    fail(pointer, fmt::format("invalid type: {}, expected an object", base::json_type_name(value)));
    return nullptr;
  }
  // A duplicate counts only when its object pointer matches this pointer's text exactly and its
  // key is one of the listed fields.
  for (const auto& dup : doc_.duplicate_keys) {
    if (dup.object != pointer) continue;
    for (auto field : fields) {
      if (dup.key == field) {
        // Unlike fail, this message carries the duplicate's own line and column rather than going
        // through describe_at.
        if (!error_) {
          error_ = fmt::format("duplicate field `{}` at line {} column {}", dup.key, dup.position.line,
                               dup.position.column);
        }
        // Null is returned even when an earlier fault was already kept.
        return nullptr;
      }
    }
  }
  return &value;
}

std::string RecordReader::as_text(const Json& value, const std::string& pointer) {
  if (!value.is_string()) {
    fail(pointer, fmt::format("invalid type: {}, expected a string", base::json_type_name(value)));
    // A value of the wrong type reads as an empty string after the fault is recorded.
    return {};
  }
  return value.get<std::string>();
}

std::vector<std::string> RecordReader::as_texts(const Json& value, const std::string& pointer) {
  std::vector<std::string> out;
  if (!value.is_array()) {
    fail(pointer, fmt::format("invalid type: {}, expected a list", base::json_type_name(value)));
    return out;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Each element has its own pointer, such as "/python/1". A non-string element becomes an empty
    // string in the list.
    out.push_back(as_text(value[i], fmt::format("{}/{}", pointer, i)));
  }
  return out;
}

std::string RecordReader::text(const Json& object, const std::string& pointer, std::string_view key) {
  const auto it = object.find(key);
  // An absent member is not a fault here; only required_text reports it.
  if (it == object.end()) return {};
  return as_text(*it, member_pointer(pointer, key));
}

std::string RecordReader::required_text(const Json& object, const std::string& pointer, std::string_view key) {
  if (object.find(key) == object.end()) {
    // The fault is placed at the enclosing object, since the member has no pointer of its own.
    fail(pointer, fmt::format("missing field `{}`", key));
    return {};
  }
  return text(object, pointer, key);
}

std::vector<std::string> RecordReader::texts(const Json& object, const std::string& pointer, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return {};
  return as_texts(*it, member_pointer(pointer, key));
}

std::map<std::string, std::string> RecordReader::text_map(const Json& object, const std::string& pointer,
                                                          std::string_view key) {
  std::map<std::string, std::string> out;
  const auto it = object.find(key);
  if (it == object.end()) return out;
  const std::string at = member_pointer(pointer, key);
  if (!it->is_object()) {
    fail(at, fmt::format("invalid type: {}, expected a map", base::json_type_name(*it)));
    return out;
  }
  // A name given twice already holds its later value.
  for (const auto& [name, value] : it->items()) out[name] = as_text(value, member_pointer(at, name));
  return out;
}

std::map<std::string, std::vector<std::string>> RecordReader::text_list_map(const Json& object,
                                                                            const std::string& pointer,
                                                                            std::string_view key) {
  std::map<std::string, std::vector<std::string>> out;
  const auto it = object.find(key);
  if (it == object.end()) return out;
  const std::string at = member_pointer(pointer, key);
  if (!it->is_object()) {
    fail(at, fmt::format("invalid type: {}, expected a map", base::json_type_name(*it)));
    return out;
  }
  // Each value must be a list of strings. Wrong types record a fault and leave an empty or partial
  // list.
  for (const auto& [name, value] : it->items()) out[name] = as_texts(value, member_pointer(at, name));
  return out;
}

std::optional<bool> RecordReader::optional_flag(const Json& object, const std::string& pointer, std::string_view key) {
  const auto it = object.find(key);
  // null is treated the same as an absent member.
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) {
    fail(member_pointer(pointer, key),
         fmt::format("invalid type: {}, expected a boolean", base::json_type_name(*it)));
    return std::nullopt;
  }
  return it->get<bool>();
}

}  // namespace veltrane::helper
