// Attachment staging names. The input is "ADDRESS\0DISPLAY NAME" (split at the first NUL; no NUL:
// the whole input is both). A staged name always stays inside the attachments folder: one path
// piece after "attachments/", of safe ASCII only, never starting with a dot (so never "." or
// ".."), and the sanitized display name is at most 150 bytes.
#include <string>

#include "agent-host/src/agent/attachments.hpp"
#include "check.hpp"

namespace {

using veltrane::fuzz::check;

bool safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
         c == '.' || c == '_';
}

void check_name(std::string_view display_name) {
  const auto name = veltrane::host::sanitize_file_name(display_name);
  if (!name) return;
  check(!name->empty() && name->size() <= veltrane::host::kMaxStagedNameBytes, "a name empty or too long");
  check(name->front() != '.', "a name starting with a dot");
  for (char c : *name) check(safe_char(c), "a name with an unsafe character");
}

void check_staged(std::string_view address, std::string_view display_name) {
  const auto staged = veltrane::host::attachment_file_name(address, display_name);
  if (!staged) return;
  constexpr std::string_view folder = "attachments/";
  check(staged->starts_with(folder), "a staged name outside the attachments folder");
  const std::string_view piece = std::string_view(*staged).substr(folder.size());
  check(piece.find('/') == std::string_view::npos && piece.find('\\') == std::string_view::npos,
        "a staged name with a path separator");
  check(!piece.empty() && !piece.starts_with('.'), "a staged name that is empty or starts with a dot");
  for (char c : piece) check(safe_char(c), "a staged name with an unsafe character");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = veltrane::fuzz::as_text(data, size);
  std::string_view address = text;
  std::string_view display_name = text;
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    address = text.substr(0, nul);
    display_name = text.substr(nul + 1);
  }
  check_name(display_name);
  check_staged(address, display_name);
  return 0;
}
