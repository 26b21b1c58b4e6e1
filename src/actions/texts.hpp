// How the actions side writes names and exit statuses into the messages people see.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/process.hpp"

namespace veltrane::helper {

// A name between double quotes, with a double quote and a backslash preceded by a backslash,
// tab, carriage return, line feed and NUL as \t, \r, \n and \0, and any other control or
// invisible character as \u{hex} (lower-case hexadecimal). Ill-formed UTF-8 bytes are written as
// \u{fffd}. "This helper does not know the action {}" and its kind use it.
std::string quoted_form(std::string_view name);

// A Windows process's exit status: "exit code: 3", or for a code with its highest bit set (an
// NTSTATUS such as an access violation) "exit code: 0xc0000005".
std::string windows_exit_status_text(std::uint32_t code);

// A POSIX child's exit status: "exit code: 3", or "signal: 9" for a child ended by a signal.
std::string posix_exit_status_text(int code, int signal);

// How a child of this program ended, as the messages about it write it.
std::string exit_status_text(const base::ExitStatus& status);

}  // namespace veltrane::helper
