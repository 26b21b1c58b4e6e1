/*
 * Tests for the Regex wrapper: leftmost searches with capture groups and byte offsets, the dialect
 * that search() applies, replace_all with a callback or a fixed string, for_each_match, subjects
 * that are not valid UTF-8, concurrent use of one shared pattern, and the program ending on a bad
 * pattern. Offsets and groups are byte positions into the subject.
 */
#include "base/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace veltrane::base;

namespace {

TEST(Regex, SearchFindsTheLeftmostMatchWithItsGroups) {
  static const Regex pattern{"(\\d+)-(x)?(\\w+)"};
  const std::string text = "ab 12-y 34-xz";
  const auto match = pattern.find(text);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->group(), "12-y");
  // The leftmost match in "ab 12-y 34-xz" spans bytes 3 to 7; the optional (x)? took no part in
  // it, so matched(2) is false and group(2) is empty.
  EXPECT_EQ(match->start(), 3u);
  EXPECT_EQ(match->end(), 7u);
  EXPECT_EQ(match->group(1), "12");
  EXPECT_FALSE(match->matched(2));
  EXPECT_EQ(match->group(2), "");
  EXPECT_EQ(match->group(3), "y");
  // Four groups: the whole match counts as group 0.
  EXPECT_EQ(match->group_count(), 4u);
  // Resuming at offset 7 finds "34-xz", where (x)? does take part.
  const auto next = pattern.find(text, match->end());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->group(2), "x");
  EXPECT_FALSE(pattern.find(text, next->end()));
  // A start offset past the end gives no match rather than an error.
  EXPECT_FALSE(pattern.find(text, text.size() + 1));
}

TEST(Regex, Dialect) {
  struct Case {
    const char* pattern;
    std::string text;
    bool matches;
  };
  static const std::vector<Case> cases = {
      // $ only at the very end, never before a final line feed.
      {"end$", "the end", true},
      {"end$", "the end\n", false},
      // ^ only at the start of the whole text.
      {"^b", "a\nb", false},
      // . does not cross a line feed.
      {"a.b", "a\nb", false},
      {"a.b", "a\xC3\xA9" "b", true},  // one character, two bytes
      // (?i) applies to the whole pattern, with Unicode case folding.
      {"(?i)authentication required", "AUTHENTICATION Required", true},
      {"(?i)\xC3\xA4rger", "\xC3\x84RGER", true},
      {"authentication required", "Authentication required", false},
      // \s is Unicode white space; \b uses Unicode word characters.
      {"a\\sb", "a\xC2\xA0" "b", true},
      {"a\\sb", "a\xE3\x80\x80" "b", true},
      {"\\bstatus 429\\b", "HTTP status 429", true},
      {"\\bstatus 429\\b", "status 4290", false},
      {"\\bx", "\xC3\xA9x", false},
      // Alternation is leftmost-first, searches find a match anywhere.
      {"unknown|gone", "it is gone", true},
  };
  for (const auto& c : cases) {
    const Regex pattern{c.pattern};
    EXPECT_EQ(pattern.search(c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(Regex, LeftmostFirstAlternationAndLazyRuns) {
  static const Regex alternation{"a|ab"};
  // Leftmost-first: the earlier "a" wins over the longer "ab".
  EXPECT_EQ(alternation.find("xab")->group(), "a");
  // The lazy first group stops at the first "__", so it gets "docs" and the anchored second group
  // takes "search__v2".
  static const Regex lazy{"^(?:mcp__)?([a-z0-9_-]+?)__([a-z0-9_]+)$"};
  const auto match = lazy.find("mcp__docs__search__v2");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->group(1), "docs");
  EXPECT_EQ(match->group(2), "search__v2");
}

TEST(Regex, ReplaceAll) {
  static const Regex marks{"( ?)!m\\[(\\w+)\\]( ?)"};
  EXPECT_EQ(marks.replace_all("a !m[1] b!m[2]", [](const RegexMatch& m) {
    return std::string(m.group(1)) + "<" + std::string(m.group(2)) + ">" + std::string(m.group(3));
  }),
            "a <1> b<2>");
  EXPECT_EQ(marks.replace_all("none here", "X"), "none here");
  static const Regex blanks{"[\\s;|&]+"};
  EXPECT_EQ(blanks.replace_all("a ; b|c", "_"), "a_b_c");
  // Empty matches step one whole character on and never split a UTF-8 sequence.
  static const Regex empty{"x*"};
  // Trace: empty match before 'a', after 'a', after the two-byte character, "x" itself, before 'b'
  // and at the end, giving six dashes.
  EXPECT_EQ(empty.replace_all("a\xC3\xA9xb", "-"), "-a-\xC3\xA9--b-");
  static const Regex edges{"^[\"'`(]+|[\"'`)]+$"};
  // Only leading and trailing quotes and brackets go: "(' in front and ')" behind.
  EXPECT_EQ(edges.replace_all("\"('cmd')\"", ""), "cmd");
}

TEST(Regex, ForEachMatchVisitsInOrder) {
  static const Regex word{"\\w+"};
  std::vector<std::string> seen;
  word.for_each_match("one, two; three", [&](const RegexMatch& m) { seen.emplace_back(m.group()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(Regex, IllFormedSubjectNeverMatches) {
  static const Regex any{"."};
  // A lone 0xFF byte is no character, so "." finds nothing and replace_all returns the text
  // unchanged.
  EXPECT_FALSE(any.search("\xFF"));
  EXPECT_EQ(any.replace_all("\xFF", "x"), "\xFF");
}

TEST(Regex, CompiledOnceWhenThreadsRace) {
  static const Regex pattern{"(?i)usage[ -]limit"};
  std::vector<std::jthread> threads;
  std::vector<int> found(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) found[t] += pattern.search("hit the Usage Limit") ? 1 : 0;
    });
  }
  // Clearing the jthreads joins them, so every count is final before it is checked.
  threads.clear();
  for (int count : found) EXPECT_EQ(count, 200);
}

TEST(RegexDeathTest, InvalidPatternStopsTheProgram) {
  // The message printed before the program ends must contain "a valid pattern".
  EXPECT_DEATH(
      {
        const Regex broken{"(unclosed"};
        broken.search("x");
      },
      "a valid pattern");
}

}  // namespace
