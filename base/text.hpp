// Text helpers over UTF-8: validation, code-point decoding and encoding, lossy decoding of bytes
// that may not be UTF-8, trimming of Unicode white space, full lower-casing and column padding.
//
// Every text in the program is UTF-8 held in std::string. Bytes from outside (files, child
// processes, the command line) are checked with is_valid_utf8 or made valid with to_valid_utf8.
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::base {

// The replacement character U+FFFD, which lossy decoding puts for each invalid sequence.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal ill-formed
// subpart (the Unicode "substitution of maximal subparts" practice, as WHATWG decoders do). Valid
// input comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

// Decodes one code point of `text` starting at byte `pos` and advances `pos` past it. An ill-formed
// sequence yields U+FFFD and advances by its maximal subpart (at least one byte). Returns nothing
// when `pos` is at or beyond the end.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp` to `out`; surrogates and values above U+10FFFF append U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// Number of Unicode code points in `text` (ill-formed sequences count as one each, as decoded).
std::size_t count_code_points(std::string_view text);

// The first `limit` code points of `text` (all of it when shorter), cut on a character boundary.
// An ill-formed sequence counts as one and is kept as it is.
std::string_view clip_code_points(std::string_view text, std::size_t limit);

// True for the characters with the Unicode White_Space property: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t cp);

// `text` without leading and trailing White_Space characters. The result views into `text`.
std::string_view trim_white_space(std::string_view text);

// The text without white space at either end, as a text of its own.
std::string trimmed(std::string_view text);

// The system's description of an errno value.
std::string system_error_text(int error);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);
// `text` without the slashes at its start and end.
std::string_view trim_slashes(std::string_view text);

// `text` with the ASCII letters A-Z lowered and every other byte as it is: for names that are
// ASCII by definition (schemes, header names, host names as parsed).
std::string to_lower_ascii(std::string_view text);

// Whether `a` and `b` are the same but for the case of ASCII letters (header names, percent escapes).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// An ASCII letter or digit.
bool is_ascii_alnum(char32_t c);

// Whether `text` is one of `list`.
bool contains_text(std::span<const std::string> list, std::string_view text);

// `text` in lower case by Unicode's full case mapping, without regard to language ("ẞ" becomes
// "ß", "İ" becomes "i" with a combining dot). Ill-formed sequences become U+FFFD.
std::string to_lower_full(std::string_view text);

// `text` followed by blanks up to `width` characters (code points, not display cells: a wide
// character counts once); a longer text comes back whole.
std::string pad_end(std::string_view text, std::size_t width);

// Length of `text` in UTF-16 code units, the unit the web application counts lengths in: 2 for a
// character above U+FFFF, 1 for any other (an ill-formed sequence counts as its U+FFFD).
std::size_t utf16_length(std::string_view text);

// The longest start of `text` that is at most `limit` UTF-16 code units and ends on a character
// boundary (a character above U+FFFF counts 2). Nothing is appended to a cut text.
std::string clip_utf16(std::string_view text, std::size_t limit);

// The end of `text`: the whole text when it has at most `limit` UTF-16 code units; otherwise whole
// characters are dropped from the start until at least (length - limit) units are gone, so the
// result has `limit` units, or `limit - 1` when a two-unit character straddles the cut.
std::string clip_history_text(std::string_view text, std::size_t limit);

// `text` made safe to place in a console or log line: every control character (C0, DEL and the
// C1 range U+0080..U+009F) becomes a visible escape, so an outside text can neither start a line of
// its own nor steer a terminal (colours, title, cursor). A line feed shows as "\n", a carriage
// return as "\r", a tab as "\t", ESC and the other C0 characters and DEL as "\x1b"-style escapes,
// C1 characters as "\u009b"-style escapes. Ill-formed UTF-8 becomes U+FFFD (a lone 0x9B byte is a
// terminal's CSI too). Everything else, backslashes included, is kept.
std::string escape_control_characters(std::string_view text);

// `text` for a log line: whole when it has at most `limit` bytes, else its longest start of at most
// `limit` bytes that does not split a UTF-8 sequence, followed by "... (N more bytes)", N counting
// what was left out of `text` and `more` bytes already dropped before (also when the text fits).
std::string cut_for_log(std::string_view text, std::size_t limit, std::size_t more = 0);

// A fingerprint of a text (BLAKE2b, 128 bits): the same few bytes whatever the text's length, for
// asking whether a text is one seen before without keeping it.
using TextDigest = std::array<unsigned char, 16>;
TextDigest text_digest(std::string_view text);

}  // namespace veltrane::base
