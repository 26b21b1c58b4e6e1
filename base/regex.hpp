// Regular expressions over UTF-8 texts: PCRE2 with UTF and Unicode properties.
//
// The dialect every pattern of the program is written in: Perl-like, an inline flag such as "(?i)"
// at the start applies to the whole pattern, `\s`, `\S`, `\w` and `\b` follow Unicode, `.` matches
// any character but a line feed, `^` and `$` match only at the ends of the whole text (`$` not
// before a final line feed), alternation is leftmost-first and a search finds the leftmost match.
//
// A `Regex` is meant to be a constant, declared once (`static const Regex kName{"..."};` or at
// namespace scope) and shared: the pattern is compiled on first use, exactly once even when
// threads race to it, and is read-only afterwards. A pattern that does not compile is a fault in
// the program: it stops with the message "a valid pattern". Subjects must be valid UTF-8 (texts
// from base/json and base/text are); an ill-formed subject never matches.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::base {

// One match: where it lies in the subject and where each capture group lies.
class RegexMatch {
 public:
  static constexpr std::size_t kMaxGroups = 16;  // group 0 (the whole match) included

  // Group `i` (0: the whole match); empty when the group took no part in the match.
  std::string_view group(std::size_t i = 0) const;
  // True when group `i` took part in the match (possibly matching the empty text).
  bool matched(std::size_t i) const;
  // Byte offsets of the whole match in the subject.
  std::size_t start() const { return spans_[0].first; }
  std::size_t end() const { return spans_[0].second; }
  std::size_t group_count() const { return count_; }  // groups 0..count-1 are readable
  // The whole text that was searched.
  std::string_view subject() const { return subject_; }

 private:
  friend class Regex;
  static constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
  std::string_view subject_;
  std::array<std::pair<std::size_t, std::size_t>, kMaxGroups> spans_{};
  std::size_t count_ = 0;
};

class Regex {
 public:
  // Keeps the pattern text (not copied: a literal or other text that outlives the object).
  explicit Regex(std::string_view pattern) : pattern_(pattern) {}
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // The leftmost match that starts at or after byte `from`, or nothing. `^`, `\b` and
  // look-behind still see the text before `from`.
  std::optional<RegexMatch> find(std::string_view text, std::size_t from = 0) const;

  // True when the pattern matches anywhere in the text.
  bool search(std::string_view text) const { return find(text).has_value(); }

  // Every match, left to right, without overlaps (an empty match steps one character on), each
  // replaced by what `replacement` gives; the text between matches is kept.
  std::string replace_all(std::string_view text,
                          const std::function<std::string(const RegexMatch&)>& replacement) const;
  // The same with one fixed replacement text (taken literally, no group references).
  std::string replace_all(std::string_view text, std::string_view replacement) const;

  // Calls `visit` for every match, left to right, as replace_all finds them.
  void for_each_match(std::string_view text,
                      const std::function<void(const RegexMatch&)>& visit) const;

  std::string_view pattern() const { return pattern_; }

 private:
  void* compiled() const;  // the pcre2_code, compiled on first use

  std::string_view pattern_;
  mutable std::once_flag once_;
  mutable void* code_ = nullptr;
};

}  // namespace veltrane::base
