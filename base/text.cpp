/*
 * UTF-8 helpers built around one decoder, decode_at, which validation, lossy conversion,
 * code-point iteration, trimming and UTF-16 counting all share; an ill-formed sequence decodes as
 * U+FFFD with the length of its maximal ill-formed subpart. The UTF-16 measures pair skip_ascii,
 * which passes ASCII eight bytes at a time, with units_at for the rest. Full lower-casing hands
 * non-ASCII text to ICU, and the digest is libsodium's generic hash. No function keeps state
 * between calls.
 */
#include "base/text.hpp"

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include <sodium.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace veltrane::base {

namespace {

// Decodes one sequence at `pos`. Returns the code point (U+FFFD for an ill-formed sequence) and
// sets `length` to the bytes taken: the whole sequence, or its maximal ill-formed subpart.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& length, bool& valid) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  valid = true;
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 would only start overlong two-byte forms, so two-byte leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;   // no overlong forms
    if (lead == 0xED) hi = 0x9F;   // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;   // no overlong forms
    if (lead == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    // A stray continuation byte or a lead F5..FF is one ill-formed byte on its own.
    length = 1;
    valid = false;
    return kReplacementCharacter;
  }
  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t i = pos + taken;
    // A sequence cut off by the end of the text is ill-formed with the bytes it has.
    if (i >= s.size()) break;
    const unsigned char b = byte(i);
    // Only the first continuation byte has the narrowed range.
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    // The out-of-range byte is not consumed, so it begins the next sequence: E2 82 41 gives U+FFFD
    // for E2 82 and then 'A'.
    if (b < min || b > max) break;
    // Six payload bits per continuation byte: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++taken;
  }
  length = taken;
  if (taken != need + 1) {
    valid = false;
    return kReplacementCharacter;
  }
  return cp;
}

}  // namespace

// Stops at the first ill-formed sequence; an empty text is valid.
bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t length = 0;
    bool valid = true;
    decode_at(bytes, pos, length, valid);
    if (!valid) return false;
    pos += length;
  }
  return true;
}

// Each ill-formed subpart becomes the three bytes EF BF BD, so the output can be longer than the
// input; a lone C3 becomes EF BF BD.
std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t length = 0;
    bool valid = true;
    decode_at(bytes, pos, length, valid);
    if (valid) {
      out.append(bytes.substr(pos, length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    pos += length;
  }
  return out;
}

// Every call advances `pos` by at least one byte, so loops over it always finish; a decoded U+FFFD
// cannot be told from a real one.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  std::size_t length = 0;
  bool valid = true;
  const char32_t cp = decode_at(text, pos, length, valid);
  pos += length;
  return cp;
}

// For U+00E9: 0xC0 | (0xE9 >> 6) gives C3 and 0x80 | (0xE9 & 0x3F) gives A9.
void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (next_code_point(text, pos)) ++count;
  return count;
}

// The loop has no body: the condition advances `pos` one character per turn, and limit 0 gives an
// empty view.
std::string_view clip_code_points(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < limit && next_code_point(text, pos); ++count) {
  }
  return text.substr(0, pos);
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Space plus tab, line feed, vertical tab, form feed and carriage return (0x09..0x0D).
inline bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (!is_ascii_white_space(c)) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    const auto cp = next_code_point(text, next);
    // An ill-formed sequence decodes as U+FFFD, which is not white space, so trimming stops there.
    if (!cp || !is_white_space(*cp)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end_white_space(std::string_view text) {
  // Backwards, one character at a time: the last character is white space only when its bytes
  // form one well-formed sequence ending the text (a forward decode would find the same one, as
  // an ill-formed sequence never swallows a lead byte).
  std::size_t end = text.size();
  while (end > 0) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!is_ascii_white_space(last)) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    // Walks back over at most three continuation bytes to a candidate lead, so the candidate spans
    // at most four bytes. For a text ending in E3 80 80, start reaches the E3 and the decode gives
    // U+3000 over exactly those three bytes, which is trimmed.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t length = 0;
    bool valid = true;
    const char32_t cp = decode_at(text, start, length, valid);
    if (!valid || start + length != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  // The start is trimmed first; its result is a suffix view of `text`, so the final result still
  // views into `text`.
  return trim_end_white_space(trim_start_white_space(text));
}

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// Uses the generic category, so `error` is read as an errno value.
std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Removes every leading and trailing slash: "///" gives an empty view.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes are compared first because the three-iterator std::equal reads as many bytes of `b`
  // as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string to_lower_full(std::string_view text) {
  bool ascii = true;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  // Pure ASCII lowers byte by byte, without ICU.
  if (ascii) {
    out.assign(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale gives the language-independent mapping; full mapping can change the length, as
  // "İ" (two bytes) becomes three bytes.
  wide.toLower(icu::Locale::getRoot());
  wide.toUTF8String(out);
  return out;
}

std::string pad_end(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = count_code_points(text);
  // Counts code points, not bytes: "né" with width 4 gains two blanks and is five bytes long.
  if (count < width) out.append(width - count, ' ');
  return out;
}

namespace {

// UTF-16 units of the character at `pos`; advances `pos` past it. ASCII takes the short road.
inline std::size_t units_at(std::string_view text, std::size_t& pos) {
  // An ill-formed sequence decodes as U+FFFD and counts one unit; only four-byte sequences decode
  // above U+FFFF and count two.
  if (static_cast<unsigned char>(text[pos]) < 0x80) {
    ++pos;
    return 1;
  }
  std::size_t length = 0;
  bool valid = true;
  const char32_t cp = decode_at(text, pos, length, valid);
  pos += length;
  return cp > 0xFFFF ? 2 : 1;
}

// Steps `pos` over ASCII bytes, eight at a time, taking at most `budget` of them; gives how many
// it took. Long answers and tool output are mostly ASCII.
inline std::size_t skip_ascii(std::string_view text, std::size_t& pos, std::size_t budget) {
  const std::size_t start = pos;
  // Stops at a word holding a byte with its high bit set, when fewer than eight bytes remain, or
  // when eight more would pass `budget`; the bytes left go through units_at one by one.
  while (pos + 8 <= text.size() && pos - start + 8 <= budget) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + pos, 8);
    // The mask tests the high bit of each of the eight bytes at once.
    if (word & 0x8080808080808080ULL) break;
    pos += 8;
  }
  // Each ASCII byte is one UTF-16 unit, so bytes skipped equal units counted.
  return pos - start;
}

}  // namespace

// "a😀" is five bytes and three units: one for 'a', two for the emoji.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    units += skip_ascii(text, pos, text.size());
    if (pos < text.size()) units += units_at(text, pos);
  }
  return units;
}

std::string clip_utf16(std::string_view text, std::size_t limit) {
  // A text never has more UTF-16 units than bytes.
  if (text.size() <= limit) return std::string(text);
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The budget is what remains of `limit`, so an ASCII run never overshoots it.
    units += skip_ascii(text, pos, limit - units);
    if (pos >= text.size()) break;
    std::size_t next = pos;
    const std::size_t step = units_at(text, next);
    // A character that would pass the limit is left out whole: "ab😀" with limit 3 gives "ab",
    // since the emoji would bring 4 units.
    if (units + step > limit) break;
    units += step;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

std::string clip_history_text(std::string_view text, std::size_t limit) {
  // The byte length bounds the unit count, so a text this short needs no counting.
  if (text.size() <= limit) return std::string(text);
  const std::size_t total = utf16_length(text);
  if (total <= limit) return std::string(text);
  const std::size_t skip = total - limit;
  std::size_t dropped = 0;
  std::size_t pos = 0;
  while (pos < text.size() && dropped < skip) {
    dropped += skip_ascii(text, pos, skip - dropped);
    // A two-unit character can overshoot `skip` by one: "a😀b" with limit 2 drops 3 units and keeps
    // "b".
    if (pos < text.size() && dropped < skip) dropped += units_at(text, pos);
  }
  return std::string(text.substr(pos));
}

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool contains_text(std::span<const std::string> list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::string escape_control_characters(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (auto cp = next_code_point(text, pos)) {
    const char32_t c = *cp;
    // Kept as characters: everything from U+0020 up except DEL and the C1 range, including U+FFFD
    // from ill-formed input.
    if (c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F)) {
      append_utf8(out, c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x80) {
      // ESC (0x1B) becomes "\x1b".
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string cut_for_log(std::string_view text, std::size_t limit, std::size_t more) {
  if (text.size() <= limit && more == 0) return std::string(text);
  std::size_t keep = std::min(limit, text.size());
  // Back to the start of a sequence, unless the text is not UTF-8 there anyway.
  std::size_t at = keep;
  while (at > 0 && keep - at < 4 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  // Only a lead or ASCII byte becomes the cut point; if none was found the byte cut stands. For
  // "aé" (61 C3 A9) with limit 2 the cut moves to 1, giving "a... (2 more bytes)".
  if (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) keep = at;
  std::string cut(text.substr(0, keep));
  cut += "... (";
  // Counts the bytes left out here plus the `more` dropped earlier.
  cut += std::to_string(text.size() - keep + more);
  cut += " more bytes)";
  return cut;
}

TextDigest text_digest(std::string_view text) {
  TextDigest digest{};
  // Unkeyed, with a 16-byte output length.
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     nullptr, 0);
  return digest;
}

}  // namespace veltrane::base
