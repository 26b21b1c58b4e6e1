// UTF-8 handling the backend client needs for answer bodies and the event stream.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::host::pb_text {

// Appends `bytes` to `out` with every invalid UTF-8 sequence replaced by U+FFFD. `carry` holds the
// bytes of a character cut off at the end of the previous piece; with `final` nothing is held back.
void append_utf8(std::string& out, std::string_view bytes, std::string& carry, bool final);

// The whole text decoded at once.
std::string to_utf8(std::string_view bytes);

// Whether every character is Unicode white space (true for the empty text). Expects valid UTF-8.
bool is_blank(std::string_view text);

}  // namespace veltrane::host::pb_text
