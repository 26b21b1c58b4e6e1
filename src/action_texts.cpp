#include "src/action_texts.hpp"

#include <fmt/format.h>

namespace veltrane::helper {

namespace {

// Decodes one code point; an ill-formed sequence gives U+FFFD and one byte.
char32_t decode_one(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  // The lead byte's high bits give the length: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx
  // gives 4; a continuation byte or any other lead gives 0.
  std::size_t length = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) {
    ++at;
    return 0xFFFD;
  }
  // Keeps only the lead's payload bits: for length 2 the mask is 0x7F >> 2 = 0x1F (five bits), for
  // length 4 it is 0x07.
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates; for example C0 80 decodes to 0,
  // below kLeast[2] = 0x80, so only one byte is consumed and U+FFFD is returned.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++at;
    return 0xFFFD;
  }
  at += length;
  return cp;
}

// Control characters and the invisible ones that would hide what a name really is: line and
// paragraph separators, zero-width and direction marks, the byte-order mark.
bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

}  // namespace

std::string quoted_form(std::string_view name) {
  std::string out = "\"";
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t start = at;
    const char32_t c = decode_one(name, at);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_unprintable(c) || (c == 0xFFFD && name.substr(start, at - start) != "\xEF\xBF\xBD")) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(name.substr(start, at - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string windows_exit_status_text(std::uint32_t code) {
  // Codes with the top bit set print as eight hex digits (3221225477 gives 0xc0000005); smaller
  // codes print in decimal.
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:08x}", code);
  return fmt::format("exit code: {}", code);
}

std::string posix_exit_status_text(int code, int signal) {
  // A nonzero signal takes precedence and the code is not shown.
  if (signal != 0) return fmt::format("signal: {}", signal);
  return fmt::format("exit code: {}", code);
}

}  // namespace veltrane::helper
