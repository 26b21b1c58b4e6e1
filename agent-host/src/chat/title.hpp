// Chat titles: a single-line plain text made of the first user message that has text once its
// attached-context block, file marks and markdown are gone (at most 120 UTF-16 code units), or,
// while the user messages carry only images and files, a fallback made of the image descriptions
// and the attachments' labels. A derived title replaces the current one only while that is empty
// or is itself the fallback. Pure text work; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace veltrane::host {

// The new title to store, or none when the current title stays.
std::optional<std::string> derive_thread_title(std::string_view current,
                                               const std::vector<base::Json>& messages);

// The title of the first user message with text, and the fallback gathered before it.
std::pair<std::string, std::string> build_thread_title(const std::vector<base::Json>& messages);

// The lines of a text without fence and thematic-break lines, each without its leading markers,
// joined by single blanks.
std::string collect_title_lines(std::string_view text);

// The white-space-separated pieces joined by single blanks.
std::string collapse_whitespace(std::string_view text);

// Each U+E021..U+E07E back to the ASCII character 0xE000 below it.
std::string restore_escaped_punctuation(std::string_view text);

// At most 120 UTF-16 code units, without trailing white space.
std::string clip_title(std::string_view text);

}  // namespace veltrane::host
