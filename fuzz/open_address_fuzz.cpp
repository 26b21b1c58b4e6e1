// The open address ("veltrane://open?tool=...&repo=..."), as the web application or anyone else
// may hand it to this computer. A link is refused with a reason, or gives a link whose parts are
// safe to hand to git and a tool: no shell metacharacter or ASCII control byte, a sha of
// lower-case hex digits, and nothing longer than the link itself.
#include <string>

#include "check.hpp"
#include "common/open_address.hpp"

namespace {

using veltrane::fuzz::check;

bool safe_part(std::string_view part) {
  if (veltrane::common::has_shell_metachar(part)) return false;
  // Bytes, not characters: an ASCII control byte is what git or a tool could trip over.
  for (unsigned char c : part) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = veltrane::fuzz::as_text(data, size);
  const auto link = veltrane::common::parse_open_url(text);
  if (!link) {
    check(!link.error().message().empty(), "a refused link without a reason");
    return 0;
  }
  check(text.size() <= veltrane::common::kMaxOpenUrlBytes, "a link longer than the limit was taken");
  check(!link->repo.empty() && safe_part(link->repo), "an empty or unsafe repository");
  if (link->branch) check(!link->branch->empty() && safe_part(*link->branch), "an empty or unsafe branch");
  if (link->prompt_id) check(!link->prompt_id->empty() && safe_part(*link->prompt_id), "an unsafe prompt id");
  if (link->sha) {
    for (char c : *link->sha) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "a sha that is not hex");
  }
  const auto again = veltrane::common::parse_open_url(text);
  check(again && *again == *link, "the same link parsed twice gives two answers");
  return 0;
}
