/*
 * Turns arbitrary bytes into valid UTF-8, either piece by piece or whole, by walking them one
 * sequence at a time with scan. is_blank uses scan and decode to test whether a valid text is all
 * Unicode white space. append_utf8 needs its caller to keep `carry` between pieces and to pass
 * `final` with the last one.
 */
#include "agent-host/src/pb/text.hpp"

#include <cstdint>
#include <utility>

namespace veltrane::host::pb_text {
namespace {

// U+FFFD in UTF-8; one is written for each invalid prefix that scan reports.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

enum class Scan { ok, bad, incomplete };

// The sequence at the start of `s`: valid (with its length), invalid (with the length of its
// maximal invalid prefix, which becomes one U+FFFD), or a valid but incomplete start.
std::pair<Scan, int> scan(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {Scan::ok, 1};
  int need;
  // The first continuation byte's range narrows for E0, ED, F0 and F4, which keeps out overlong
  // forms, surrogates and values past U+10FFFF. For example, E0 80 is bad with length 1, so the 80
  // is then scanned on its own.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {Scan::bad, 1};
  }
  for (int k = 1; k <= need; ++k) {
    // The bytes ran out before a wrong one was found, and k is how many are present: E2 82 at the
    // end of the text gives incomplete, 2.
    if (static_cast<std::size_t>(k) >= s.size()) return {Scan::incomplete, k};
    unsigned char cc = b(k);
    if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) return {Scan::bad, k};
  }
  return {Scan::ok, need + 1};
}

char32_t decode(std::string_view s, int length) {
  auto b = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

void append_utf8(std::string& out, std::string_view bytes, std::string& carry, bool final) {
  std::string joined;
  if (!carry.empty()) {
    joined = carry + std::string(bytes);
    bytes = joined;
    carry.clear();
  }
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto [kind, length] = scan(bytes.substr(i));
    if (kind == Scan::ok) {
      out.append(bytes.substr(i, length));
    } else if (kind == Scan::incomplete && !final) {
      carry.assign(bytes.substr(i));
      return;
    } else {
      out.append(kReplacement);
    }
    i += length;
  }
}

std::string to_utf8(std::string_view bytes) {
  std::string out, carry;
  append_utf8(out, bytes, carry, true);
  return out;
}

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto [kind, length] = scan(text.substr(i));
    if (kind != Scan::ok) return false;
    char32_t c = decode(text.substr(i), length);
    bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                 (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
                 c == 0x205F || c == 0x3000;
    if (!space) return false;
    i += length;
  }
  return true;
}

}  // namespace veltrane::host::pb_text
