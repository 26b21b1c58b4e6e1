// JSON helpers over nlohmann::ordered_json: the one reader and the writers every part uses.
//
// Objects keep the insertion order of their keys everywhere. The reader never throws: it returns
// a value or an error describing the fault with its line and column. It also reports keys found
// twice in one object (the value then holds the later one), so that a record reader can refuse a
// repeated field while a map inside the record simply keeps the later value. The writers never
// throw either: ill-formed UTF-8 inside strings is written as U+FFFD.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrane::base {

using Json = nlohmann::ordered_json;

// Where a fault lies in the text: 1-based line, 1-based column in bytes.
struct JsonPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};

// A reader's failure: `description` names what is wrong and where, e.g.
// "expected value at line 1 column 5" or "duplicate key `apps` at line 3 column 9".
struct JsonError {
  std::string description;
};

// A key found more than once in one object.
struct JsonDuplicateKey {
  std::string object;    // JSON pointer of the object holding it ("" for the top level)
  std::string key;
  JsonPosition position; // just after the repeated key
};

// The result of parse_json_document: the value (a repeated key holds its later value), every
// repeated key, and where each value ended in the text, for error messages about the content.
struct JsonDocument {
  Json value;
  std::vector<JsonDuplicateKey> duplicate_keys;

  // Where the value at `pointer` (a JSON pointer such as "/apps/0/id") lies in the text; the
  // start of the text when unknown.
  JsonPosition position_of(const std::string& pointer) const;

  // "{what} at line L column C" for the value at `pointer`.
  std::string describe_at(const std::string& pointer, std::string_view what) const;

  // The first repeated key directly in the object at `object_pointer`, if any.
  const JsonDuplicateKey* duplicate_in(const std::string& object_pointer) const;

  std::string text_;  // the parsed text, for turning offsets into lines and columns
  std::unordered_map<std::string, std::size_t> offsets_;  // pointer -> byte offset
};

// The deepest nesting every reader takes: a text with more than this many lists and objects inside
// one another is refused, as a syntax fault is. No document of this system or of its peers comes
// near it, and the code that walks a value (copies, writers, comparisons) goes down one call a
// level, so a deeper text from outside would end the program on its stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses one JSON value (surrounding white space allowed, nothing else after it). Strings must be
// valid UTF-8. Nesting deeper than kMaxJsonDepth is refused. Never throws. Keeps a position for every value: meant for files the user edits
// (configuration), not for large bodies.
std::expected<JsonDocument, JsonError> parse_json_document(std::string_view text);

// The same, keeping only the value (a repeated key holds its later value). For any size.
std::expected<Json, JsonError> parse_json(std::string_view text);

// Why parse_json_bounded refused a text.
enum class JsonRefusal {
  not_json,         // not one JSON value
  too_deep,         // nested deeper than kMaxJsonDepth
  too_many_values,  // more values than the bound
};

// The same value as parse_json for any text that parse_json accepts (a repeated key keeps its
// first place and holds its later value; numbers get the same types and values), and nothing for
// every text it refuses, but without saying why. Several times faster: meant for the many small
// documents of a message stream.
std::optional<Json> parse_json_fast(std::string_view text);

// parse_json_fast with a bound on what the value costs: every value (a scalar, a list, an object,
// a member's value) counts one, and a text holding more than `most_values` is refused as soon as
// the reader comes to the first value past the bound, so that the value is never built whole. The
// text's length bounds the bytes of its strings, but not the count of its values, each of which
// takes a node and often an allocation (16 to 80 bytes for two or three bytes of text). Which
// bound a text passes first, or whether it is ill-formed first, decides the refusal.
std::expected<Json, JsonRefusal> parse_json_bounded(std::string_view text, std::size_t most_values);

// Compact form: no white space between tokens. Ill-formed UTF-8 in strings becomes U+FFFD.
std::string dump_json_compact(const Json& value);

// Pretty form: two spaces per level, one key or element per line, ": " after keys, "[]" and "{}"
// for empty containers, only the escapes JSON requires (non-ASCII and "/" as they are). No line
// break at the end. Ill-formed UTF-8 in strings becomes U+FFFD.
std::string dump_json_pretty(const Json& value);

// The JSON type name used in messages: "null", "boolean", "number", "string", "array", "object".
std::string_view json_type_name(const Json& value);

// Forgiving navigation, for documents from outside: the member `key` of `value`, or null when
// `value` is no object or has no such member. The reference stays valid while `value` does.
const Json& json_member(const Json& value, std::string_view key);

// The value when it is a text, else the empty text.
std::string json_text(const Json& value);

// The value under `key` when `object` is an object that has the key, else nullptr.
const Json* find_key(const Json& object, std::string_view key);
Json* find_key(Json& object, std::string_view key);

// The text under `key` when it is a text, else the empty text.
std::string_view text_at(const Json& object, std::string_view key);
// The value's text when it is a text, else empty (also for nullptr).
std::string_view text_of(const Json* value);

// The value as a condition: an absent value (nullptr), null, false, the number 0 (and NaN) and the
// empty text are false; every other value, an empty list or object too, is true.
bool truthy(const Json* value);
bool truthy(const Json& value);

// Removes `key` from `object` the way the web application's objects do: the object's last key
// moves into the removed key's place, the other keys keep their order. False when `object` is not
// an object or has no such key.
bool erase_key(Json& object, std::string_view key);

// Makes `target` equal to `source` (as `target = source` does, key order included), reusing the
// allocations of `target` where the two have the same shape: the members of objects with the same
// keys in the same order and the elements of lists of the same length are assigned in place, and
// texts keep their buffers. For records written again and again with a few fields changed.
void assign_json(Json& target, const Json& source);

// Equality that keeps number types apart: a whole number equals only a whole number of the same
// value (signed and unsigned alike), a fractional number only a fractional number; texts, booleans
// and null as usual; lists element by element; objects with the same members in any order.
bool json_equal_strict(const Json& a, const Json& b);

// A value as display text: null, true and false as those words; a whole number in decimal; another
// number that is integral and below 1e21 in magnitude as its digits, any other as the shortest plain
// decimal that reads back as the same number (never an exponent); a text as it stands; a list or
// an object as its compact JSON.
std::string value_text(const Json& value);

// One key as a JSON pointer token: "~" becomes "~0" and "/" becomes "~1".
std::string escape_pointer_token(std::string_view key);

// The member `key` when it is a text; none otherwise.
std::optional<std::string> json_text_member(const Json& object, std::string_view key);

// The member `key` when it is a text, else the empty text.
std::string text_member(const Json& object, std::string_view key);

// The member `key` when it is a text, else nullptr; valid while `object` is.
const std::string* find_text(const Json& object, std::string_view key);

// Whether the value is the text `text`.
bool text_equals(const Json& value, std::string_view text);

// A text value with its white space trimmed, clipped to `limit` UTF-16 units; empty for anything
// else.
std::string clipped_text(const Json& value, std::size_t limit);

}  // namespace veltrane::base
