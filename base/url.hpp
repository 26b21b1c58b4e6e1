// WHATWG URL parsing: the one parser every part of the program uses for addresses (workspace
// addresses, folder names derived from them, open-address checks, relayed HTTP calls).
//
// Follows the WHATWG URL Standard's basic URL parser for absolute and relative input, special and
// non-special schemes, IDNA (UTS #46 through ICU) for domain hosts, IPv4 and IPv6 host forms, and
// default-port removal. Thread-safe; no global state beyond ICU's.
#pragma once

#include <cstdint>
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
  std::optional<std::string> host;    // serialised host (IPv6 in brackets); none for e.g. "mailto:x"
  std::optional<std::uint16_t> port;  // explicit port; none when absent or the scheme's default
  std::string path;                   // serialised path ("/" for an empty special path)
  std::optional<std::string> query;   // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  bool is_special() const;
  // The whole URL as the standard serialises it (the `href`).
  std::string href() const;
  // scheme://host[:port] for http(s)/ws(s)/ftp; "null" for opaque origins.
  std::string origin() const;
};

// Parses `input` (UTF-8) against an optional base URL. Returns nothing when the standard says the
// input fails to parse. Leading and trailing C0 controls and spaces are stripped, tabs and newlines
// removed, as the standard says.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: parse a query string into name/value pairs (with '+' as space
// and percent-decoding), and serialise pairs back.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query);
std::string serialize_form_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace veltrane::base
