#include "base/json.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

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
  // != is rewritten from it.
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.at == b.at; }
};

// Drops nlohmann's "[json.exception.parse_error.101] " tag; the rest names line and column. Its
// "last read" part quotes the bytes as read, which may end inside a character.
std::string strip_exception_tag(std::string what) {
  if (!what.empty() && what.front() == '[') {
    const auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return to_valid_utf8(what);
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

// The offset just past the opening bracket at which the nesting of `text` passes kMaxJsonDepth (the
// text's end when it never does), for the message of a reader that stopped there.
std::size_t offset_past_depth_limit(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

std::string too_deep_description(JsonPosition at) {
  return fmt::format("nesting deeper than {} levels at line {} column {}", kMaxJsonDepth, at.line, at.column);
}

// The types nlohmann's reader asks of a builder.
struct SaxTypes {
  using string_t = Json::string_t;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using binary_t = Json::binary_t;
};

// nlohmann's own DOM builder, refusing a list or an object nested deeper than kMaxJsonDepth.
class DepthBoundDom : public SaxTypes {
 public:
  explicit DepthBoundDom(Json& root) : dom_(root, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& k) { return dom_.key(k); }
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // A template, as the builder's own: it throws the very exception it is given.
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& ex) {
    return dom_.parse_error(at, token, ex);
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool deeper() {
    if (depth_ == kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

// Builds the value like nlohmann's own DOM parser (a repeated key keeps its first place and takes
// the later value), and records repeated keys and where each value ended.
class Builder : public SaxTypes {
 public:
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
    if (stack_.size() == kMaxJsonDepth) {
      error_ = too_deep_description(position_at(doc_.text_, consumed_));
      return false;
    }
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


// ---- parse_json_fast ----
//
// A reader that builds the value in place, with no token buffer and no per-character calls: runs
// of plain ASCII inside strings are found sixteen (SSE2) or eight bytes at a time and appended at
// once. Containers are kept on an explicit stack (like nlohmann's DOM parser), so deep nesting
// cannot exhaust the call stack. Every rule follows nlohmann's reader: a leading UTF-8 byte order
// mark is skipped, white space is space, tab, line feed and carriage return, strings must be
// well-formed UTF-8 without raw control characters, \u escapes must pair their surrogates, numbers
// become unsigned (no minus) or signed integers when they fit and are written without fraction or
// exponent, else doubles by strtod, and a double that is not finite is refused; after the value, a
// NUL byte ends the text.
namespace fast {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::uint64_t load8(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// High bit set in each byte of `word` that ends a plain run: '"', '\\', a control character or
// any byte from 0x80. The lowest marked byte is always a true one (borrows only mark bytes above
// a true match).
inline std::uint64_t special_bytes(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t quote = word ^ (ones * '"');
  const std::uint64_t backslash = word ^ (ones * '\\');
  const std::uint64_t is_quote = (quote - ones) & ~quote;
  const std::uint64_t is_backslash = (backslash - ones) & ~backslash;
  const std::uint64_t is_control = (word - ones * 0x20) & ~word;
  return (is_quote | is_backslash | is_control | word) & highs;
}

#if defined(__SSE2__) || defined(_M_X64)
// The same for sixteen bytes, one bit a byte: a signed comparison with 0x20 also catches every byte
// from 0x80.
inline unsigned special_bytes16(const char* at) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                                     _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(marks));
}
#endif

inline bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

inline bool in(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// The length of the well-formed UTF-8 sequence at `at` (first byte >= 0x80), or 0.
std::size_t utf8_sequence(const char* at, const char* end) {
  const auto byte = [&](std::size_t i) -> unsigned char {
    return at + i < end ? static_cast<unsigned char>(at[i]) : 0;
  };
  const unsigned char c = byte(0);
  if (in(c, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return in(byte(1), 0xA0, 0xBF) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  if (in(c, 0xE1, 0xEC) || c == 0xEE || c == 0xEF)
    return in(byte(1), 0x80, 0xBF) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return in(byte(1), 0x80, 0x9F) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return in(byte(1), 0x90, 0xBF) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  if (in(c, 0xF1, 0xF3))
    return in(byte(1), 0x80, 0xBF) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return in(byte(1), 0x80, 0x8F) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  return 0;
}

class Reader {
 public:
  // Reads `text` into `root`, taking at most `most_values` values; false when it is not one JSON
  // value or passes a bound (refusal() then says which). The reader's own buffers are kept for the
  // next text.
  bool read(std::string_view text, std::size_t most_values, Json& root) {
    p_ = text.data();
    end_ = text.data() + text.size();
    stack_.clear();
    open_objects_ = 0;
    values_left_ = most_values;
    refusal_ = JsonRefusal::not_json;
    const bool ok = read_value(root);
    for (auto& members : members_) members.clear();  // after an error, values left half-read
    // A text with huge objects or deep nesting leaves no huge buffers behind.
    if (members_.size() > kKeptDepth) members_.resize(kKeptDepth);
    for (auto& members : members_)
      if (members.capacity() > kKeptMembers) members.shrink_to_fit();
    if (stack_.capacity() > kKeptDepth) stack_.shrink_to_fit();
    return ok;
  }

  JsonRefusal refusal() const { return refusal_; }

 private:
  static constexpr std::size_t kKeptDepth = 64;
  static constexpr std::size_t kKeptMembers = 256;

  bool read_value(Json& root) {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    Json* slot = &root;
    for (;;) {
      // A value into *slot.
      if (values_left_ == 0) return refuse(JsonRefusal::too_many_values);
      --values_left_;
      skip_ws();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{': {
          if (stack_.size() == kMaxJsonDepth) return refuse(JsonRefusal::too_deep);
          ++p_;
          skip_ws();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            *slot = Json::object();
            break;
          }
          stack_.push_back({slot, true});
          if (open_objects_++ == members_.size()) members_.emplace_back();
          slot = member_slot();
          if (!slot) return false;
          continue;
        }
        case '[': {
          if (stack_.size() == kMaxJsonDepth) return refuse(JsonRefusal::too_deep);
          ++p_;
          *slot = Json::array();
          skip_ws();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            break;
          }
          stack_.push_back({slot, false});
          slot = &slot->get_ref<Json::array_t&>().emplace_back();
          continue;
        }
        case '"': {
          ++p_;
          *slot = Json::string_t();
          if (!read_string(slot->get_ref<Json::string_t&>())) return false;
          break;
        }
        case 't':
          if (!literal("true")) return false;
          *slot = true;
          break;
        case 'f':
          if (!literal("false")) return false;
          *slot = false;
          break;
        case 'n':
          if (!literal("null")) return false;
          *slot = nullptr;
          break;
        default:
          if (!read_number(*slot)) return false;
          break;
      }
      // After a complete value: the next slot of an open container, or the end.
      for (;;) {
        skip_ws();
        // nlohmann takes a NUL byte between tokens for the end of the text.
        if (stack_.empty()) return p_ == end_ || *p_ == '\0';
        if (p_ == end_) return false;
        const Open open = stack_.back();
        const char c = *p_++;
        if (open.object) {
          if (c == ',') {
            skip_ws();
            slot = member_slot();
            if (!slot) return false;
            break;
          }
          if (c != '}') return false;
          close_object(*open.container);
        } else {
          if (c == ',') {
            slot = &open.container->get_ref<Json::array_t&>().emplace_back();
            break;
          }
          if (c != ']') return false;
        }
        stack_.pop_back();
      }
    }
  }

 private:
  bool refuse(JsonRefusal why) {
    refusal_ = why;
    return false;
  }

  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  // At a key (white space skipped) of the innermost open object: reads `"key" :` and returns the
  // slot for its value among the object's gathered members.
  Json* member_slot() {
    if (p_ == end_ || *p_ != '"') return nullptr;
    ++p_;
    auto& members = members_[open_objects_ - 1];
    auto& member = members.emplace_back();
    if (!read_string(member.first)) return nullptr;
    skip_ws();
    if (p_ == end_ || *p_ != ':') return nullptr;
    ++p_;
    return &member.second;
  }

  // Builds the innermost open object from its members in one go, sized once and with the keys
  // moved in (growing an ordered_map one key at a time copies every key at each growth). A key
  // seen before keeps its first place and takes the later value, as with nlohmann. Keys seen are
  // looked up by a walk in a small object, by hash in a larger one: a walk for each key would make
  // the cost of one object grow with the square of its members.
  void close_object(Json& target) {
    auto& members = members_[--open_objects_];
    Json object(Json::value_t::object);
    auto& map = object.get_ref<Json::object_t&>();
    map.reserve(members.size());  // no reallocation below: the views in `seen` stay valid
    if (members.size() <= kWalkedMembers) {
      for (auto& [key, value] : members) {
        auto same = std::find_if(map.begin(), map.end(), [&key](const auto& entry) { return entry.first == key; });
        if (same != map.end()) {
          same->second = std::move(value);
        } else {
          map.emplace_back(std::move(key), std::move(value));
        }
      }
    } else {
      seen_.clear();
      seen_.reserve(members.size());
      for (auto& [key, value] : members) {
        const auto found = seen_.find(key);
        if (found != seen_.end()) {
          (map.begin() + static_cast<std::ptrdiff_t>(found->second))->second = std::move(value);
        } else {
          map.emplace_back(std::move(key), std::move(value));
          seen_.emplace(map.back().first, map.size() - 1);
        }
      }
      seen_.clear();
      if (seen_.bucket_count() > kKeptMembers) seen_ = {};
    }
    members.clear();
    target = std::move(object);
  }

  // After the opening quotation mark: the string's text into `out`, through the closing one.
  bool read_string(std::string& out) {
    out.clear();
    // Escapes only shorten the text, so the next quotation mark bounds its length.
    if (const void* quote = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_)))
      out.reserve(static_cast<std::size_t>(static_cast<const char*>(quote) - p_));
    const char* run = p_;  // bytes taken as they are, not yet appended
    for (;;) {
      for (;;) {
#if defined(__SSE2__) || defined(_M_X64)
        if (end_ - p_ >= 16) {
          const unsigned marks = special_bytes16(p_);
          if (marks == 0) {
            p_ += 16;
            continue;
          }
          p_ += std::countr_zero(marks);
          break;
        }
#endif
        if (end_ - p_ >= 8) {
          const std::uint64_t marks = special_bytes(load8(p_));
          if (marks == 0) {
            p_ += 8;
            continue;
          }
          p_ += std::countr_zero(marks) / 8;
        } else {
          while (p_ < end_ && is_plain(static_cast<unsigned char>(*p_))) ++p_;
        }
        break;
      }
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c >= 0x80) {
        // The common two- and three-byte forms first.
        if (end_ - p_ >= 3) {
          const auto c1 = static_cast<unsigned char>(p_[1]);
          if (c >= 0xC2 && c <= 0xDF && (c1 & 0xC0) == 0x80) {
            p_ += 2;
            continue;
          }
          const auto c2 = static_cast<unsigned char>(p_[2]);
          if (c >= 0xE1 && c <= 0xEC && (c1 & 0xC0) == 0x80 && (c2 & 0xC0) == 0x80) {
            p_ += 3;
            continue;
          }
        }
        const std::size_t length = utf8_sequence(p_, end_);
        if (length == 0) return false;
        p_ += length;
        continue;
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\' || !read_escape(out)) return false;  // a control character, or a bad escape
      run = p_;
    }
  }

  bool hex4(std::uint32_t& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // At a backslash.
  bool read_escape(std::string& out) {
    ++p_;
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, converted as nlohmann does.
  bool read_number(Json& out) {
    const char* start = p_;
    const auto digit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (!digit()) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    const std::size_t length = static_cast<std::size_t>(p_ - start);
    if (integer) {
      const char* digits = start + (negative ? 1 : 0);
      const std::size_t count = static_cast<std::size_t>(p_ - digits);
      if (count <= 18) {  // fits either way
        std::uint64_t value = 0;
        for (const char* d = digits; d < p_; ++d) value = value * 10 + static_cast<std::uint64_t>(*d - '0');
        if (negative) {
          out = -static_cast<std::int64_t>(value);
        } else {
          out = value;
        }
        return true;
      }
    }
    // Long integers and every number with a fraction or exponent: the C library, as nlohmann.
    token_.assign(start, length);
    errno = 0;
    char* stop = nullptr;
    if (integer && !negative) {
      const auto value = std::strtoull(token_.c_str(), &stop, 10);
      if (errno == 0) {
        out = static_cast<Json::number_unsigned_t>(value);
        return true;
      }
    } else if (integer) {
      const auto value = std::strtoll(token_.c_str(), &stop, 10);
      if (errno == 0) {
        out = static_cast<Json::number_integer_t>(value);
        return true;
      }
    } else {
      const lconv* locale = std::localeconv();
      const char point = locale == nullptr || locale->decimal_point == nullptr ? '.' : *locale->decimal_point;
      if (point != '.') std::replace(token_.begin(), token_.end(), '.', point);
    }
    const double value = std::strtod(token_.c_str(), &stop);
    if (!std::isfinite(value)) return false;
    out = value;
    return true;
  }

  // An open container and where it goes; an object's members gather in members_ until it closes.
  struct Open {
    Json* container;
    bool object;
  };

  static constexpr std::size_t kWalkedMembers = 32;

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::size_t values_left_ = 0;
  JsonRefusal refusal_ = JsonRefusal::not_json;
  std::unordered_map<std::string_view, std::size_t> seen_;  // key -> place in the object being closed
  std::vector<Open> stack_;
  std::vector<std::vector<std::pair<std::string, Json>>> members_;  // by depth among open objects
  std::size_t open_objects_ = 0;
  std::string token_;
};

}  // namespace fast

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
  // nlohmann's own DOM builder: no positions kept, so large bodies cost no more than the value.
  Json value;
  DepthBoundDom builder(value);
  try {
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return value;
  } catch (const Json::parse_error& ex) {
    return std::unexpected(JsonError{strip_exception_tag(ex.what())});
  } catch (const std::exception& ex) {
    return std::unexpected(JsonError{ex.what()});
  }
  if (builder.too_deep()) {
    return std::unexpected(JsonError{too_deep_description(position_at(text, offset_past_depth_limit(text)))});
  }
  return std::unexpected(JsonError{"not valid JSON"});
}

std::expected<Json, JsonRefusal> parse_json_bounded(std::string_view text, std::size_t most_values) {
  // One reader per thread, so that its stacks are not allocated anew for every text.
  thread_local fast::Reader reader;
  Json value;
  if (!reader.read(text, most_values, value)) return std::unexpected(reader.refusal());
  return value;
}

std::optional<Json> parse_json_fast(std::string_view text) {
  auto value = parse_json_bounded(text, std::numeric_limits<std::size_t>::max());
  if (!value) return std::nullopt;
  return std::move(*value);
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

const Json& json_member(const Json& value, std::string_view key) {
  static const Json null;
  if (!value.is_object()) return null;
  auto it = value.find(std::string(key));
  return it == value.end() ? null : *it;
}

std::string json_text(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

std::string text_member(const Json& object, std::string_view key) { return std::string(text_at(object, key)); }

const std::string* find_text(const Json& object, std::string_view key) {
  const Json* value = find_key(object, key);
  return value != nullptr ? value->get_ptr<const std::string*>() : nullptr;
}

bool text_equals(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

std::string clipped_text(const Json& value, std::size_t limit) {
  if (!value.is_string()) return {};
  return clip_utf16(trim_white_space(value.get_ref<const std::string&>()), limit);
}

const Json* find_key(const Json& object, std::string_view key) {
  const auto* members = object.get_ptr<const Json::object_t*>();
  if (!members) return nullptr;
  for (const auto& member : *members) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

Json* find_key(Json& object, std::string_view key) {
  return const_cast<Json*>(find_key(std::as_const(object), key));
}

std::string_view text_of(const Json* value) {
  if (!value) return {};
  const auto* text = value->get_ptr<const std::string*>();
  return text ? std::string_view(*text) : std::string_view();
}

std::string_view text_at(const Json& object, std::string_view key) { return text_of(find_key(object, key)); }

bool truthy(const Json* value) { return value && truthy(*value); }

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      return d != 0 && !std::isnan(d);
    }
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      return true;  // lists, objects, binary
  }
}

bool erase_key(Json& object, std::string_view key) {
  auto* members = object.get_ptr<Json::object_t*>();
  if (!members) return false;
  // ordered_map is a vector of (const key, value) pairs: put the last pair where the removed one
  // stood by ending that pair's life and building the moved one in its place.
  auto& pairs = static_cast<std::vector<Json::object_t::value_type>&>(*members);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (pairs[i].first != key) continue;
    const std::size_t last = pairs.size() - 1;
    if (i != last) {
      std::string moved_key = pairs[last].first;
      Json moved_value = std::move(pairs[last].second);
      std::destroy_at(&pairs[i]);
      std::construct_at(&pairs[i], std::move(moved_key), std::move(moved_value));
    }
    pairs.pop_back();
    return true;
  }
  return false;
}

void assign_json(Json& target, const Json& source) {
  if (&target == &source) return;
  if (target.is_string() && source.is_string()) {
    target.get_ref<std::string&>() = source.get_ref<const std::string&>();
    return;
  }
  if (target.is_array() && source.is_array() && target.size() == source.size()) {
    auto& to = target.get_ref<Json::array_t&>();
    const auto& from = source.get_ref<const Json::array_t&>();
    for (std::size_t i = 0; i < to.size(); ++i) assign_json(to[i], from[i]);
    return;
  }
  if (target.is_object() && source.is_object() && target.size() == source.size()) {
    auto& to = target.get_ref<Json::object_t&>();
    const auto& from = source.get_ref<const Json::object_t&>();
    const bool same_keys = std::equal(to.begin(), to.end(), from.begin(),
                                      [](const auto& a, const auto& b) { return a.first == b.first; });
    if (same_keys) {
      auto member = to.begin();
      for (const auto& entry : from) assign_json((member++)->second, entry.second);
      return;
    }
  }
  target = source;
}

bool json_equal_strict(const Json& a, const Json& b) {
  const auto whole = [](const Json& v) { return v.is_number_integer(); };  // signed or unsigned
  if (whole(a) || whole(b)) {
    if (!whole(a) || !whole(b)) return false;
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.is_number_unsigned()) {
      const auto u = a.get<std::uint64_t>();
      const auto s = b.get<std::int64_t>();
      return s >= 0 && static_cast<std::uint64_t>(s) == u;
    }
    if (b.is_number_unsigned()) return json_equal_strict(b, a);
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal_strict(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a.items()) {
        const Json* other = find_key(b, key);
        if (!other || !json_equal_strict(value, *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::string value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) return "null";  // as the JSON writer puts it; no JSON text holds one
      if (d == 0) d = 0;                     // no "-0"
      // Shortest fixed form that reads back as the same number: integral values get no fraction,
      // and no value gets an exponent (1e21 is a 1 and 21 zeros).
      char buffer[400];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
      return std::string(buffer, result.ptr);
    }
    case Json::value_t::string:
      return value.get<std::string>();
    default:
      return dump_json_compact(value);
  }
}

std::optional<std::string> json_text_member(const Json& object, std::string_view key) {
  const Json& value = json_member(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace veltrane::base
