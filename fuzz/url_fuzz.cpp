// The WHATWG URL parser and what is built on it. The input is "INPUT" or "INPUT\0BASE" (split at
// the last NUL; a base that does not parse is left out). A parsed URL is written in ASCII only,
// and its text parses again to the same URL; form pairs read back after writing; a workspace
// address normalises to itself and names a folder with a safe name.
#include <optional>

#include "base/text.hpp"
#include "base/url.hpp"
#include "check.hpp"
#include "src/home/address.hpp"

namespace {

using veltrane::base::Url;
using veltrane::fuzz::check;

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

bool same_url(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.opaque_path == b.opaque_path && a.query == b.query &&
         a.fragment == b.fragment;
}

void check_url(std::string_view input, const Url* base) {
  const auto url = veltrane::base::parse_url_or_error(input, base);
  if (!url) {
    check(!veltrane::base::url_error_text(url.error()).empty(), "a refused address without a reason");
    return;
  }
  const std::string href = url->href();
  check(is_ascii(href), "a URL written with bytes that are not ASCII");
  const auto again = veltrane::base::parse_url_or_error(href);
  check(again.has_value(), "a URL's own text does not parse");
  check(same_url(*again, *url) && again->href() == href, "a URL's own text parses to another URL");
  check(!url->origin().empty(), "a URL without an origin text");
}

void check_address(std::string_view input) {
  const std::string folder = veltrane::helper::workspace_folder_name(input);
  check(!folder.empty() && folder.front() != '-' && folder.front() != '.' && folder.back() != '-' &&
            folder.back() != '.',
        "a folder name that is empty or starts or ends with - or .");
  for (char c : folder)
    check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.',
          "a folder name with a character outside a-z 0-9 - .");

  const auto address = veltrane::helper::normalize_workspace_address(input);
  if (!address) {
    check(!veltrane::base::is_valid_utf8(input) || veltrane::base::is_valid_utf8(address.error()),
          "a message about valid text that is not UTF-8");
    return;
  }
  check(veltrane::base::parse_url(*address).has_value(), "a normalised address that does not parse");
  const auto again = veltrane::helper::normalize_workspace_address(*address);
  check(again && *again == *address, "a normalised address does not normalise to itself");
}

void check_form(std::string_view query) {
  const auto pairs = veltrane::base::parse_form_pairs(query);
  for (const auto& [name, value] : pairs)
    check(veltrane::base::is_valid_utf8(name) && veltrane::base::is_valid_utf8(value), "a form pair that is not UTF-8");
  const std::string written = veltrane::base::serialize_form_pairs(pairs);
  check(is_ascii(written), "form pairs written with bytes that are not ASCII");
  check(veltrane::base::parse_form_pairs(written) == pairs, "written form pairs do not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = veltrane::fuzz::as_text(data, size);
  std::string_view input = text;
  std::optional<Url> base;
  if (const auto nul = text.rfind('\0'); nul != std::string_view::npos) {
    input = text.substr(0, nul);
    base = veltrane::base::parse_url(text.substr(nul + 1));
  }
  check_url(input, nullptr);
  if (base) check_url(input, &*base);
  check_address(input);
  check_form(input);
  return 0;
}
