// WHATWG URL parsing: the one parser every part of the program uses for addresses (workspace
// addresses, folder names derived from them, open-address checks, relayed HTTP calls).
//
// Follows the WHATWG URL Standard's basic URL parser for absolute and relative input, special and
// non-special schemes, IDNA (UTS #46 through ICU) for domain hosts, IPv4 and IPv6 host forms, and
// default-port removal. Thread-safe: the only shared state is one ICU UTS #46 object, created on
// first use and never changed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::base {

struct Url {
  std::string scheme;                 // lower case, without the ':'
  std::string username;               // percent-encoded as serialised
  std::string password;               // percent-encoded as serialised
  std::optional<std::string> host;    // serialised host (IPv6 in brackets); none for "mailto:x"
  std::optional<std::uint16_t> port;  // explicit port; none when absent or the scheme's default
  // The path as the `pathname` getter gives it: "/"-joined segments, each starting with '/'
  // (so empty or starting with '/'; "/" for an empty special path), or the opaque path as is.
  std::string path;
  // True for a path that is one opaque string ("mailto:x", "veltrane:open"): no hierarchy, never
  // resolved against. False for a path of '/'-separated segments.
  bool opaque_path = false;
  std::optional<std::string> query;   // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  bool is_special() const;
  // The whole URL as the standard serialises it (the `href`); a host-less path that starts with
  // "//" is written after "/." so that it does not read back as a host.
  std::string href() const;
  // scheme://host[:port] for http(s)/ws(s)/ftp, the inner URL's origin for a blob: URL holding an
  // http(s) URL, "null" for everything else (opaque origins).
  std::string origin() const;
};

// Why an input failed to parse; url_error_text gives a short English reason ("empty host").
enum class UrlError {
  MissingScheme,         // relative input with no base (or a base with an opaque path)
  EmptyHost,             // a special scheme, or user information, with nothing where the host goes
  InvalidPort,           // a port that is not digits or exceeds 65535
  InvalidIpv4,           // a host that ends in a number but is not a valid IPv4 address
  InvalidIpv6,           // a bracketed host that is not a valid IPv6 address
  InvalidHostCharacter,  // a host holding a forbidden code point
  InvalidDomain,         // IDNA (UTS #46) refused the domain, or it maps to nothing
};
std::string_view url_error_text(UrlError error);

// Parses `input` (UTF-8; invalid bytes read as U+FFFD) against an optional base URL. Leading and
// trailing C0 controls and spaces are stripped, tabs and newlines removed, as the standard says.
// On failure gives the reason; nothing else is reported (validation errors that the standard
// lets pass are ignored).
std::expected<Url, UrlError> parse_url_or_error(std::string_view input, const Url* base = nullptr);

// As parse_url_or_error, for callers that need no reason: nothing when the input fails to parse.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Every "%XY" (two hex digits) replaced by its byte; anything else, malformed escapes included,
// kept as it stands. The bytes are not checked for UTF-8.
std::string percent_decode(std::string_view in);

// Every byte except A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex); a space is %20, never "+". Safe
// to place as one path segment or query value: "/", "?", "#" and "%" are all encoded. Dots are
// kept, so "." and ".." stay path steps; callers refuse them where a segment is meant.
std::string percent_encode(std::string_view text);

// application/x-www-form-urlencoded: parse a query string into name/value pairs (with '+' as space
// and percent-decoding; bytes that are not UTF-8 become U+FFFD), and serialise pairs back (space as
// '+', everything but ASCII alphanumerics and "*-._" percent-encoded).
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query);
std::string serialize_form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace veltrane::base
