// The URL Standard's basic URL parser, written as its state machine over code points so that each
// state reads like the standard's own steps. No state override: the program never edits a URL in
// place, it only parses.
#include "base/url.hpp"

#include "base/text.hpp"

#include <unicode/uidna.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace veltrane::base {
namespace {

// Sits above every Unicode code point and is returned by the `at` helpers for any index outside
// the input, so each state can test for end of input like an ordinary character.
constexpr char32_t kEof = 0xFFFFFFFF;

// ---------------------------------------------------------------------------------------------
// UTF-8 and code points

std::u32string decode_utf8(std::string_view in) {
  std::u32string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  while (auto cp = next_code_point(in, pos)) out.push_back(*cp);
  return out;
}

std::string encode_utf8(std::u32string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char32_t c : in) append_utf8(out, c);
  return out;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Only A–Z move, by 32 to a–z; every other code point, including non-ASCII letters, comes back
// unchanged.
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
// Callers check is_ascii_hex first; letters go through lower case, so 'F' and 'f' both give 15.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

// ---------------------------------------------------------------------------------------------
// Percent-encode sets, each a superset of the one before it as the standard nests them.

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Form };

bool in_set(char32_t c, EncodeSet set) {
  // Controls, DEL and every non-ASCII code point belong to every set, so they are always
  // percent-encoded; each case only adds printable ASCII characters of its own.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
    case EncodeSet::Form:
      return !(is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_');
  }
  // Reached only for a value outside the enumerators, which is then encoded.
  return true;
}

void percent_encode_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  // High nibble first, so the byte 0xE9 becomes "%E9".
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  // Outside the set, c is printable ASCII and fits in one char unchanged. Inside it, each UTF-8
  // byte becomes %XX, so U+00E9 turns into "%C3%A9".
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) percent_encode_byte(out, b);
}

}  // namespace

// Works on bytes and ignores EncodeSet: only ASCII letters, digits and - . _ ~ pass through, so "a
// b/é" becomes "a%20b%2F%C3%A9".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // A '%' counts only when two hex digits follow it, so "%zz" or a "%4" at the end is copied as
    // it stands. The result can hold any byte value.
    if (in[i] == '%' && i + 2 < in.size() &&
        is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
      // "%41" gives 4 * 16 + 1 = 65, the byte 'A'.
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Hosts

bool is_forbidden_host_code_point(char32_t c) {
  // '%' is not in this list, so opaque hosts may keep percent escapes.
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char32_t c) {
  // Domains additionally exclude C0 controls, '%' and DEL; parse_host checks these on the ASCII
  // form after IDNA.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  // Returns at least one part: "" gives one empty part, and "a..b." gives "a", "", "b", "".
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// An IPv4 number; values are capped just above 2^32, which is past every limit the parser checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // "0x" or "0X" selects hex, and a leading '0' on two or more characters selects octal. So "010"
  // is 8, "0" alone is decimal zero, and a bare "0x" yields 0 at the next check.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  if (in.empty()) return 0;
  // Saturating at 2^32 + 1 keeps value * radix within 64 bits for any digit string while still
  // exceeding each limit parse_ipv4 compares against. So "99999999999" is rejected there instead
  // of wrapping around.
  constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    int digit = -1;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    // One digit outside the radix rejects the whole number, e.g. "08" as octal or "1a" as decimal.
    if (digit < 0) return std::nullopt;
    value = std::min(kCap, value * radix + static_cast<std::uint64_t>(digit));
  }
  return value;
}

bool ends_in_a_number(std::string_view in) {
  auto parts = split_dots(in);
  // A trailing dot is ignored unless the input is only that empty label: "foo.123." ends in a
  // number, while "" does not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // An all-digit label counts at once; any other label counts if it parses as a hex or octal
  // number, such as "0x1F".
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
        return is_ascii_digit(static_cast<unsigned char>(c));
      })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  // One trailing dot is allowed, so "1.2.3.4." parses; an empty part anywhere else fails in
  // parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(UrlError::InvalidIpv4);
    numbers.push_back(*n);
  }
  // Every part but the last must fit in a single byte.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4);
  }
  // The last number fills the 5 - count bytes left. With four parts it must be below 256, with two
  // below 2^24, and with one below 2^32.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(UrlError::InvalidIpv4);
  std::uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF,
                     ipv4 & 0xFF);
}

std::expected<std::string, UrlError> parse_ipv6(std::u32string_view in) {
  // The eight pieces start at zero, so pieces covered by "::" need no writes.
  std::array<std::uint16_t, 8> address{};
  size_t piece_index = 0;
  // Holds the piece index where "::" stood; the pieces parsed after it are moved to the end of the
  // address afterwards.
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) { return i < in.size() ? in[i] : kEof; };
  const auto fail = std::unexpected(UrlError::InvalidIpv6);

  // A leading ':' must start "::", and compress becomes 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    // A ninth piece fails.
    if (piece_index == 8) return fail;
    if (at(p) == ':') {
      // A second "::" fails, as in "1::2::3".
      if (compress) return fail;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // At most four hex digits are read per piece; a fifth is still at p and fails in the final
    // branch below.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A '.' means the digits just read begin an embedded dotted IPv4 address. p is rewound to read
    // them again as decimal, and the address needs two free pieces, hence the piece_index > 6
    // check.
    if (at(p) == '.') {
      if (length == 0) return fail;
      p -= length;
      if (piece_index > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          // Dots may only separate numbers, and there may be at most four numbers.
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (!is_ascii_digit(at(p))) return fail;
        while (is_ascii_digit(at(p))) {
          unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail;
      // Leaves the main loop and skips the store below, since the IPv4 numbers have already filled
      // their pieces.
      break;
    } else if (at(p) == ':') {
      ++p;
      // A ':' that ends the input, as in "1:", fails.
      if (at(p) == kEof) return fail;
    } else if (at(p) != kEof) {
      return fail;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // The pieces after compress are swapped to the end, starting from the last one, which leaves
    // zeros in the gap. For "::1", the 1 parsed at index 1 moves to index 7.
    size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  size_t best_start = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    // Skips the rest of the chosen zero run; the run is maximal, so the next piece ends it.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // At index 0 both colons are written; anywhere else the previous piece has already written
      // one.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // Lower-case hex without leading zeros, so 0x0DB8 prints "db8".
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// UTS #46 with the flags the URL Standard asks for. CheckHyphens has no ICU option, so the
// hyphen and length errors ICU always reports are ignored afterwards (as VerifyDnsLength=false
// and CheckHyphens=false ask).
const UIDNA* uts46() {
  // Built once on the first call and then reused. A failed open leaves it null, which makes every
  // domain that needs IDNA fail in domain_to_ascii.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// True when some dot-separated label starts with "xn--" (any case): such a label is Punycode and
// must be checked by UTS #46 even though the text is ASCII.
bool has_punycode_label(const std::string& domain) {
  size_t start = 0;
  // `<=` lets the final label, even an empty one after a trailing dot, be checked; labels shorter
  // than four characters are skipped before any index is read.
  while (start <= domain.size()) {
    size_t end = domain.find('.', start);
    if (end == std::string::npos) end = domain.size();
    if (end - start >= 4 && (domain[start] == 'x' || domain[start] == 'X') &&
        (domain[start + 1] == 'n' || domain[start + 1] == 'N') && domain[start + 2] == '-' &&
        domain[start + 3] == '-')
      return true;
    start = end + 1;
  }
  return false;
}

// The standard's domain parser, not strict. An ASCII domain without Punycode labels is only
// lower-cased; every other domain goes through ToASCII.
std::expected<std::string, UrlError> domain_to_ascii(const std::string& domain) {
  // Pure ASCII without "xn--" labels is only lower-cased, so "Example.COM" becomes "example.com".
  // Nothing else is checked here; parse_host rejects forbidden characters afterwards.
  if (!has_punycode_label(domain) &&
      std::all_of(domain.begin(), domain.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string lower = domain;
    for (char& c : lower) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    return lower;
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::unexpected(UrlError::InvalidDomain);
  // This is a first guess at the output size. If ICU reports an overflow, the buffer is resized to
  // the length it reported plus one, and the call is retried once.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                       out.data(), static_cast<int32_t>(out.size()), &info,
                                       &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::unexpected(UrlError::InvalidDomain);
    // These error bits are tolerated: empty or over-long labels and names, and hyphen placement.
    // Any other reported error rejects the domain.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0) return std::unexpected(UrlError::InvalidDomain);
    out.resize(static_cast<size_t>(n));
    if (out.empty()) return std::unexpected(UrlError::InvalidDomain);
    return out;
  }
  return std::unexpected(UrlError::InvalidDomain);
}

std::expected<std::string, UrlError> parse_opaque_host(std::u32string_view in) {
  std::string out;
  for (char32_t c : in) {
    // Opaque hosts are neither decoded nor lower-cased. Forbidden host code points fail, and
    // non-ASCII is percent-encoded, so "héllo" becomes "h%C3%A9llo".
    if (is_forbidden_host_code_point(c)) return std::unexpected(UrlError::InvalidHostCharacter);
    append_encoded(out, c, EncodeSet::C0Control);
  }
  return out;
}

std::expected<std::string, UrlError> parse_host(std::u32string_view in, bool is_opaque) {
  // A leading '[' means IPv6: the closing bracket must come last, and only the text between the
  // brackets goes to parse_ipv6.
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::unexpected(UrlError::InvalidIpv6);
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(in);
  // Percent escapes are decoded before IDNA, so "EX%41MPLE.com" becomes "EXAMPLE.com" before
  // lower-casing. An escaped forbidden character such as "%20" is caught by the check below.
  std::string domain = to_valid_utf8(percent_decode(encode_utf8(in)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return std::unexpected(UrlError::InvalidHostCharacter);
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---------------------------------------------------------------------------------------------
// The URL record while parsing: the path as a list (or one opaque string).

struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  // Used instead of path only when opaque_path is set; path holds one entry per '/'-separated
  // segment.
  std::string opaque;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

Record to_record(const Url& url) {
  Record r;
  r.scheme = url.scheme;
  r.username = url.username;
  r.password = url.password;
  r.host = url.host;
  r.port = url.port;
  r.opaque_path = url.opaque_path;
  if (url.opaque_path) {
    r.opaque = url.path;
  } else if (!url.path.empty()) {
    // The leading '/' is dropped before splitting, so "/a/b/" becomes "a", "b", "", and an empty
    // path gives no segments.
    std::string_view rest(url.path);
    if (rest.front() == '/') rest.remove_prefix(1);
    while (true) {
      size_t slash = rest.find('/');
      r.path.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  r.query = url.query;
  r.fragment = url.fragment;
  return r;
}

Url to_url(Record&& r) {
  Url url;
  url.scheme = std::move(r.scheme);
  url.username = std::move(r.username);
  url.password = std::move(r.password);
  url.host = std::move(r.host);
  url.port = r.port;
  url.opaque_path = r.opaque_path;
  if (r.opaque_path) {
    url.path = std::move(r.opaque);
  } else {
    // The inverse of to_record: each segment gets a leading '/', so "a", "b", "" joins back to
    // "/a/b/".
    for (const auto& segment : r.path) {
      url.path += '/';
      url.path += segment;
    }
  }
  url.query = std::move(r.query);
  url.fragment = std::move(r.fragment);
  return url;
}

bool is_windows_drive_letter(std::u32string_view s) {
  // Exactly two code points: a letter, then ':' or '|', as in "C:" or "c|".
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// The drive letter must be the whole input or be followed by a path, query or fragment start, so
// "C:/x" qualifies and "C:x" does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Segments reach these checks already percent-encoded, so encoded dots count in either case: "%2E"
// is a single dot and ".%2e" is a double dot.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") || equals_ignoring_ascii_case(s, "%2e.") ||
         equals_ignoring_ascii_case(s, "%2e%2e");
}

void shorten_path(Record& url) {
  // A file path that is only a normalised drive letter is kept, so ".." cannot climb above "C:".
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path[0])) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

std::u32string preprocess(std::string_view raw) {
  std::u32string all = decode_utf8(raw);
  size_t begin = 0, end = all.size();
  while (begin < end && all[begin] <= 0x20) ++begin;
  while (end > begin && all[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    char32_t c = all[i];
    if (c == 0x09 || c == 0x0A || c == 0x0D) continue;
    out.push_back(c);
  }
  return out;
}

std::expected<Record, UrlError> basic_parse(std::string_view raw, const Record* base) {
  const std::u32string input = preprocess(raw);
  // input holds code points, so p and every buffer length below count code points, not bytes.
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  Record url;
  State state = State::SchemeStart;
  std::u32string buffer;
  // The two userinfo flags persist across repeated '@' signs in the authority; inside_brackets
  // stops a ':' within "[...]" from starting the port.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < size ? input[i] : kEof; };
  auto remaining_starts_with = [&](std::ptrdiff_t p, char32_t c) { return at(p + 1) == c; };
  auto special = [&] { return is_special_scheme(url.scheme); };
  // A backslash ends the authority only for special schemes.
  auto ends_authority = [&](char32_t c) {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  };

  // A state re-reads the current code point by decrementing p before the loop's increment, and
  // skips one with ++p. c is kEof once p reaches size, so every state sees the end, and the loop
  // stops only after a pass that leaves p at or past the end.
  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = encode_utf8(buffer);
          buffer.clear();
          // A special scheme that matches the base's may be followed by a relative reference such
          // as "http:foo", and other special schemes need an authority. A non-special scheme
          // followed by '/' may have one; anything else, like "mailto:x", gets an opaque path.
          if (url.scheme == "file") {
            state = State::File;
          } else if (special() && base != nullptr && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::PathOrAuthority;
            // Consumes the first '/'; PathOrAuthority then looks for a second one.
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // Not a scheme after all: parsing restarts at index 0 in the no-scheme state (p is -1
          // before the increment), as for "foo/bar" or "foo".
          p = -1;
        }
        break;

      case State::NoScheme:
        // With no base, or with an opaque-path base and anything but a fragment, there is nothing
        // to resolve against.
        if (base == nullptr || (base->opaque_path && c != '#')) {
          return std::unexpected(UrlError::MissingScheme);
        } else if (base->opaque_path && c == '#') {
          // "#frag" against an opaque-path base keeps the base's scheme, path and query and
          // replaces only the fragment.
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Anything but a leading slash inherits the base's authority, path and query before the
          // rest is applied.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        // For special schemes a second '/' or '\' starts an authority. Otherwise a single slash
        // keeps the base's host and begins a new path.
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        // Expects "//"; if it is missing, the code point is re-read. The next state skips any run
        // of slashes and backslashes, so "http:example.com" and "http:\\\\example.com" both get an
        // authority.
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with(p, '/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Every '@' before the last ends up in the userinfo, each repeated one re-inserted as
          // "%40". So "a@b@c" gives username "a%40b" and host "c".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t b : buffer) {
            // Only the first ':' separates the username from the password; later colons go into
            // the password encoded as "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b,
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::EmptyHost);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(UrlError::EmptyHost);
          // parse_host treats the host as opaque for non-special schemes.
          auto host = parse_host(buffer, !special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (ends_authority(c)) {
          --p;
          if (special() && buffer.empty()) return std::unexpected(UrlError::EmptyHost);
          auto host = parse_host(buffer, !special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (ends_authority(c)) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              if (port > 65535) return std::unexpected(UrlError::InvalidPort);
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          // Any other character, as in "h:8a", fails.
          return std::unexpected(UrlError::InvalidPort);
        }
        break;

      case State::File:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A relative file reference starting with a drive letter replaces the base path; any
            // other reference drops the base's last segment.
            if (!starts_with_windows_drive_letter(std::u32string_view(input).substr(p))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(std::u32string_view(input).substr(p)) &&
                !base->path.empty() && is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the path's first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            // "localhost" is stored as the empty host.
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::PathStart:
        // For special schemes, one leading '/' or '\' is consumed; any other code point is re-read
        // as path text.
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          std::string segment = encode_utf8(buffer);
          const bool slash = c == '/' || (special() && c == '\\');
          // ".." removes the last segment, and at the end of the path it adds an empty one, so
          // "/a/b/.." gives "/a/".
          if (is_double_dot(segment)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(segment) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(segment)) {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(segment)) {
              // The first segment of a file path is normalised when it is a drive letter, "C|"
              // becoming "C:".
              segment[1] = ':';
            }
            url.path.push_back(std::move(segment));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          // The buffer holds the segment already percent-encoded, so "%2e" is seen as a dot.
          std::string encoded;
          append_encoded(encoded, c, EncodeSet::Path);
          for (unsigned char b : encoded) buffer.push_back(b);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is encoded, or re-parsing the serialised
          // URL would strip it as trailing white space.
          const char32_t next = at(p + 1);
          url.opaque += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url.opaque, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Every way into this state sets query first, so the dereference has a value; special
          // schemes also encode '\''.
          append_encoded(*url.query, c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
    // The pass that handled kEof ends the loop.
    if (p >= size) break;
  }
  return url;
}

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // The password is written only when non-empty, so an empty username with a password gives
    // ":pw@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Without this a path starting with an empty segment would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // A blob URL takes the origin of the URL in its path when that is http or https; otherwise it
    // is "null".
    auto inner = parse_url(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    std::string out = scheme + "://" + host.value_or("");
    if (port) out += fmt::format(":{}", *port);
    return out;
  }
  return "null";
}

std::string_view url_error_text(UrlError error) {
  switch (error) {
    case UrlError::MissingScheme:
      return "relative URL without a base";
    case UrlError::EmptyHost:
      return "empty host";
    case UrlError::InvalidPort:
      return "invalid port number";
    case UrlError::InvalidIpv4:
      return "invalid IPv4 address";
    case UrlError::InvalidIpv6:
      return "invalid IPv6 address";
    case UrlError::InvalidHostCharacter:
      return "invalid host character";
    case UrlError::InvalidDomain:
      return "invalid international domain name";
  }
  // Reached only for a value outside the enumerators.
  return "invalid URL";
}

std::expected<Url, UrlError> parse_url_or_error(std::string_view input, const Url* base) {
  std::optional<Record> base_record;
  // The base is turned back into a Record so the states can work on its path segments.
  if (base != nullptr) base_record = to_record(*base);
  auto parsed = basic_parse(input, base_record ? &*base_record : nullptr);
  if (!parsed) return std::unexpected(parsed.error());
  return to_url(std::move(*parsed));
}

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  auto parsed = parse_url_or_error(input, base);
  // Which error occurred is discarded.
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    // '+' becomes a space before percent-decoding, so "%2B" still decodes to '+'.
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return to_valid_utf8(percent_decode(plus));
  };
  size_t start = 0;
  // `<=` lets the piece after the last '&' be read.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    // Empty pieces from "&&" or a trailing '&' are skipped. A piece without '=' gets an empty
    // value, and only the first '=' splits, so "a=b=c" gives "a" and "b=c".
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    start = amp + 1;
  }
  return pairs;
}

std::string serialize_form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string& out, std::string_view s) {
    for (char32_t c : decode_utf8(s)) {
      // A space becomes '+', and the rest is encoded with the Form set, so "a b&c" becomes
      // "a+b%26c".
      if (c == ' ') {
        out.push_back('+');
      } else {
        append_encoded(out, c, EncodeSet::Form);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    // '=' is written even for an empty value, so {"a", ""} serialises as "a=".
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

}  // namespace veltrane::base
