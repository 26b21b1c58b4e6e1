#include "base/json.hpp"

#include <iterator>
#include <set>

#include <fmt/format.h>

namespace veltrane::base {

namespace {

// An input iterator over the text that tells the builder how far the lexer has read, so that keys
// and values can be given a line and column (the SAX interface carries no positions).
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char* base = nullptr;
  std::size_t* consumed = nullptr;

  reference operator*() const { return *at; }
  TrackingIterator& operator++() {
    ++at;
    if (consumed) *consumed = static_cast<std::size_t>(at - base);
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.at == b.at; }
  friend bool operator!=(const TrackingIterator& a, const TrackingIterator& b) { return a.at != b.at; }
};

std::string escape_pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Drops nlohmann's "[json.exception.parse_error.101] " tag; the rest names line and column.
std::string strip_exception_tag(std::string what) {
  if (!what.empty() && what.front() == '[') {
    const auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

JsonPosition position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  JsonPosition pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = offset - line_start;
  if (pos.column == 0) pos.column = 1;
  return pos;
}

// Builds the value like nlohmann's own DOM parser (a repeated key keeps its first place and takes
// the later value), and records repeated keys and where each value ended.
class Builder {
 public:
  using string_t = Json::string_t;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using binary_t = Json::binary_t;

  Builder(JsonDocument& doc, const std::size_t& consumed) : doc_(doc), consumed_(consumed) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) {
      doc_.duplicate_keys.push_back(
          {f.pointer, k, position_at(doc_.text_, consumed_)});
    }
    f.key = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = strip_exception_tag(ex.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* container;
    std::string pointer;
    std::set<std::string> keys;
    std::string key;
    std::size_t index = 0;
  };

  // Places `v` where the parser is and returns a reference to it, with its pointer.
  Json& place(Json v, std::string& pointer) {
    if (stack_.empty()) {
      doc_.value = std::move(v);
      pointer.clear();
      return doc_.value;
    }
    Frame& f = stack_.back();
    if (f.container->is_object()) {
      pointer = f.pointer + "/" + escape_pointer_token(f.key);
      Json& slot = (*f.container)[f.key];
      slot = std::move(v);
      return slot;
    }
    pointer = fmt::format("{}/{}", f.pointer, f.index++);
    f.container->push_back(std::move(v));
    return f.container->back();
  }

  bool put(Json v) {
    std::string pointer;
    place(std::move(v), pointer);
    doc_.offsets_[pointer] = consumed_;
    return true;
  }

  bool open(Json v) {
    std::string pointer;
    Json& slot = place(std::move(v), pointer);
    doc_.offsets_[pointer] = consumed_;
    stack_.push_back(Frame{&slot, pointer, {}, {}, 0});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonDocument& doc_;
  const std::size_t& consumed_;
  std::vector<Frame> stack_;
  std::string error_;
};

}  // namespace

JsonPosition JsonDocument::position_of(const std::string& pointer) const {
  const auto it = offsets_.find(pointer);
  return position_at(text_, it == offsets_.end() ? 0 : it->second);
}

std::string JsonDocument::describe_at(const std::string& pointer, std::string_view what) const {
  const JsonPosition pos = position_of(pointer);
  return fmt::format("{} at line {} column {}", what, pos.line, pos.column);
}

const JsonDuplicateKey* JsonDocument::duplicate_in(const std::string& object_pointer) const {
  for (const auto& d : duplicate_keys) {
    if (d.object == object_pointer) return &d;
  }
  return nullptr;
}

std::expected<JsonDocument, JsonError> parse_json_document(std::string_view text) {
  JsonDocument doc;
  doc.text_.assign(text);
  std::size_t consumed = 0;
  Builder builder(doc, consumed);
  const char* begin = doc.text_.data();
  const char* end = begin + doc.text_.size();
  bool ok = false;
  try {
    ok = Json::sax_parse(TrackingIterator{begin, begin, &consumed}, TrackingIterator{end, begin, nullptr},
                         &builder);
  } catch (const std::exception& ex) {
    return std::unexpected(JsonError{ex.what()});
  }
  if (!ok) {
    return std::unexpected(JsonError{builder.error().empty() ? "not valid JSON" : builder.error()});
  }
  return doc;
}

std::expected<Json, JsonError> parse_json(std::string_view text) {
  // nlohmann's own DOM parser: no positions kept, so large bodies cost no more than the value.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& ex) {
    return std::unexpected(JsonError{strip_exception_tag(ex.what())});
  } catch (const std::exception& ex) {
    return std::unexpected(JsonError{ex.what()});
  }
}

std::string dump_json_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string_view json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: return "discarded";
  }
  return "unknown";
}

}  // namespace veltrane::base
