/*
 * Wraps PCRE2 in two types: Regex owns a pattern compiled lazily and exactly once in compiled(),
 * and RegexMatch records byte spans of a match and a view of the searched text. find and
 * for_each_match both go through match_at, which runs the pattern against a per-thread match block
 * and copies the offsets into a RegexMatch. replace_all is built on for_each_match and stitches
 * the text between matches with the replacements. A RegexMatch only views its subject, so it must
 * not outlive the text that was searched. A pattern that fails to compile or has too many groups
 * ends the process.
 */
#include "base/regex.hpp"

// Must precede the include so the pcre2_* names select the 8-bit (UTF-8) library functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace veltrane::base {

namespace {

// Shared by both compile failures and patterns with too many groups; prints the pattern and
// PCRE2's message to stderr, then aborts.
[[noreturn]] void invalid_pattern(std::string_view pattern, int code) {
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(code, message, sizeof message);
  std::fprintf(stderr, "a valid pattern: %.*s (%s)\n", static_cast<int>(pattern.size()),
               pattern.data(), reinterpret_cast<const char*>(message));
  std::abort();
}

// One match block per thread, big enough for every pattern (compiled() refuses more groups).
pcre2_match_data* thread_match_data() {
  struct Holder {
    // Holds kMaxGroups offset pairs, so with compiled() capping the group count every group of any
    // pattern fits.
    pcre2_match_data* data = pcre2_match_data_create(RegexMatch::kMaxGroups, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  // thread_local lets threads match the same shared Regex at once without sharing offsets; the
  // block is freed at thread exit.
  thread_local Holder holder;
  if (!holder.data) std::abort();
  return holder.data;
}

// Runs one match; fills `out` on success. `checked` tells that the subject's UTF-8 was already
// verified, so PCRE2 need not walk the whole subject again.
bool match_at(pcre2_code* code, std::string_view text, std::size_t from, std::uint32_t options,
              bool checked,
              std::array<std::pair<std::size_t, std::size_t>, RegexMatch::kMaxGroups>& spans,
              std::size_t& count) {
  pcre2_match_data* data = thread_match_data();
  if (checked) options |= PCRE2_NO_UTF_CHECK;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                             options, data, nullptr);
  if (rc <= 0) return false;  // no match, an ill-formed subject or a match limit
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  std::uint32_t groups = 0;
  // The count comes from the pattern, not from rc, so trailing groups that did not take part are
  // still readable as unset. For "(a)(b)?" matching "a", rc is 2 and count is 3, so group 2 is
  // marked unset.
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  count = groups + 1;
  for (std::size_t i = 0; i < count; ++i) {
    const bool set = static_cast<int>(i) < rc && ovector[2 * i] != PCRE2_UNSET;
    spans[i] = set ? std::pair{static_cast<std::size_t>(ovector[2 * i]),
                               static_cast<std::size_t>(ovector[2 * i + 1])}
                   : std::pair{static_cast<std::size_t>(-1), static_cast<std::size_t>(-1)};
  }
  return true;
}

// Moves past the byte at `pos` and any continuation bytes after it, so the next search starts on a
// character boundary, which PCRE2_NO_UTF_CHECK requires.
std::size_t utf8_step(std::string_view text, std::size_t pos) {
  std::size_t next = pos + 1;
  while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
  return next;
}

}  // namespace

// An unset group and a group that matched empty text both give an empty view; matched() tells them
// apart.
std::string_view RegexMatch::group(std::size_t i) const {
  if (!matched(i)) return {};
  return subject_.substr(spans_[i].first, spans_[i].second - spans_[i].first);
}

bool RegexMatch::matched(std::size_t i) const {
  return i < count_ && spans_[i].first != kUnset;
}

Regex::~Regex() {
  if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
}

// Concurrent first callers block in call_once until one finishes compiling; afterwards code_ is
// only read.
void* Regex::compiled() const {
  std::call_once(once_, [this] {
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    // Only LF counts as a line end for `.` and `$`, while \R matches any Unicode line break.
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    pcre2_set_bsr(context, PCRE2_BSR_UNICODE);
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset,
                                     context);
    pcre2_compile_context_free(context);
    if (!code) invalid_pattern(pattern_, error);
    std::uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    // Keeps every pattern within the per-thread match block's size.
    if (groups + 1 > RegexMatch::kMaxGroups) invalid_pattern(pattern_, PCRE2_ERROR_TOOMANYREPLACE);
    // The JIT is only a speed-up: where it is unavailable the interpreter runs the same pattern.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    code_ = code;
  });
  return code_;
}

std::optional<RegexMatch> Regex::find(std::string_view text, std::size_t from) const {
  // `from` equal to the size is still searched so an empty match at the very end can be found.
  if (from > text.size()) return std::nullopt;
  RegexMatch match;
  match.subject_ = text;
  // The subject's UTF-8 is checked on every find call; an ill-formed subject makes pcre2_match
  // fail, so it gives nothing.
  if (!match_at(static_cast<pcre2_code*>(compiled()), text, from, 0, false, match.spans_,
                match.count_)) {
    return std::nullopt;
  }
  return match;
}

// Only the first successful match pays for the UTF-8 check. For "a*" on "ba": an empty match at 0,
// an anchored non-empty retry at 0 fails so the search steps to 1, then "a" (1..2), then an empty
// match at 2 whose retry fails at the end.
void Regex::for_each_match(std::string_view text,
                           const std::function<void(const RegexMatch&)>& visit) const {
  auto* code = static_cast<pcre2_code*>(compiled());
  RegexMatch match;
  match.subject_ = text;
  std::size_t from = 0;
  bool checked = false;
  std::uint32_t options = 0;
  while (from <= text.size()) {
    if (!match_at(code, text, from, options, checked, match.spans_, match.count_)) {
      // With plain options a failure means no further match anywhere.
      if (options == 0) break;
      // No non-empty match where the last empty one stood: step one character on.
      options = 0;
      // Stepping on from the end would move past the text.
      if (from >= text.size()) break;
      from = utf8_step(text, from);
      continue;
    }
    checked = true;
    visit(match);
    // The same RegexMatch object is reused, so `visit` must not keep a reference to it past the
    // call.
    from = match.end();
    // After an empty match, look for a non-empty one at the same place first (as Perl does).
    options = match.start() == match.end() ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
  }
}

// `kept` is the end of the last match copied; the text from there up to each match's start is
// copied before its replacement. For "o" replaced by "0" in "foo" the result is "f00".
std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(const RegexMatch&)>& replacement)
    const {
  std::string out;
  std::size_t kept = 0;
  bool any = false;
  for_each_match(text, [&](const RegexMatch& match) {
    if (!any) {
      out.reserve(text.size());
      any = true;
    }
    out.append(text.substr(kept, match.start() - kept));
    out += replacement(match);
    kept = match.end();
  });
  // With no match the text comes back unchanged and no buffer was reserved.
  if (!any) return std::string(text);
  out.append(text.substr(kept));
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  return replace_all(text, [replacement](const RegexMatch&) { return std::string(replacement); });
}

}  // namespace veltrane::base
