/*
 * Turns names and exit statuses into message text. quoted_form walks a name one code point at a
 * time, escaping quotes, backslashes and invisible characters. The exit status functions format a
 * code or a signal, and exit_status_text uses the POSIX form.
 */
#include "src/actions/texts.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace veltrane::helper {

namespace {

// Control characters and the invisible ones that would hide what a name really is: line and
// paragraph separators, zero-width and direction marks, the byte-order mark.
bool is_unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

}  // namespace

std::string quoted_form(std::string_view name) {
  std::string out = "\"";
  std::size_t at = 0;
  while (true) {
    const std::size_t start = at;
    // next_code_point advances `at`, so `start` up to `at` spans this code point's bytes.
    const auto next = base::next_code_point(name, at);
    if (!next) break;
    const char32_t c = *next;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        // U+FFFD whose bytes are not its own three-byte encoding stands for ill-formed input and
        // is escaped; a U+FFFD actually in the name is copied as it is.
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
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:08x}", code);
  return fmt::format("exit code: {}", code);
}

std::string posix_exit_status_text(int code, int signal) {
  // A signal wins over the code, so a child killed by signal 9 reads "signal: 9" whatever its
  // code.
  if (signal != 0) return fmt::format("signal: {}", signal);
  return fmt::format("exit code: {}", code);
}

std::string exit_status_text(const base::ExitStatus& status) {
  return posix_exit_status_text(status.code, status.signal);
}

}  // namespace veltrane::helper
