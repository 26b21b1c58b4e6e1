/*
 * Tests the UTF-8 text helpers: validation and lossy repair, decoding and encoding code points,
 * trimming by the Unicode White_Space property, ASCII and full lower-casing, padding, escaping
 * controls, and clipping by code points or UTF-16 units. Two parameterised tables drive the
 * validation and clipping cases, and the other tests are plain assertions. Ill-formed bytes are
 * measured as one character sized like U+FFFD. Clipping and trimming keep those bytes as they are,
 * while to_valid_utf8, to_lower_full and escape_control_characters write U+FFFD in their place.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

using namespace veltrane::base;

namespace {

// One validation row: the input bytes, whether is_valid_utf8 must accept them, and the expected
// repaired text. The name becomes the test-name suffix through the lambda that closes the
// instantiation.
struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;  // to_valid_utf8 of bytes
};

// UTF-8 encoding of U+FFFD; the lossy expectations are built by concatenating it.
const std::string kFffd = "\xEF\xBF\xBD";

class Utf8Table : public testing::TestWithParam<Utf8Case> {};

// The third check needs every repaired output to validate, so a repair that leaves a bad sequence
// behind fails even on a row whose expected value is itself mistyped.
TEST_P(Utf8Table, ValidatesAndReplacesMaximalSubparts) {
  const auto& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  EXPECT_EQ(to_valid_utf8(c.bytes), c.lossy);
  EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.bytes)));
}

// The invalid rows fix how many U+FFFD a repair emits. overlong_e0 and surrogate give three, one
// per byte, because no prefix of them can start a valid sequence. truncated_three and
// truncated_four collapse a cut-off but well-begun prefix into a single U+FFFD.
// truncated_then_ascii shows that the byte after such a prefix is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Table,
    testing::Values(
        Utf8Case{"empty", "", true, ""},
        Utf8Case{"ascii", "plain text", true, "plain text"},
        Utf8Case{"two_byte", "\xC3\xBC", true, "\xC3\xBC"},
        Utf8Case{"three_byte", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
        Utf8Case{"four_byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        Utf8Case{"highest", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        Utf8Case{"lone_continuation", "a\x80z", false, "a" + kFffd + "z"},
        Utf8Case{"overlong_c0", "\xC0\xAF", false, kFffd + kFffd},
        Utf8Case{"overlong_e0", "\xE0\x80\xAF", false, kFffd + kFffd + kFffd},
        Utf8Case{"surrogate", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
        Utf8Case{"above_max", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
        Utf8Case{"truncated_three", "\xE2\x82", false, kFffd},
        Utf8Case{"truncated_then_ascii", "\xE2\x82x", false, kFffd + "x"},
        Utf8Case{"truncated_four", "\xF0\x9F\x98", false, kFffd},
        Utf8Case{"invalid_lead_ff", "\xFF", false, kFffd}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Text, DecodesAndEncodesCodePoints) {
  const std::string text = "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\x80";
  // The loop ends only because next_code_point moves pos forward and returns an empty optional at
  // the end of the text.
  std::size_t pos = 0;
  std::u32string got;
  while (auto cp = next_code_point(text, pos)) got.push_back(*cp);
  // The trailing lone continuation byte decodes to kReplacementCharacter, so count_code_points
  // gives 5: one ASCII letter, three multi-byte characters and that one byte.
  EXPECT_EQ(got, (std::u32string{U'a', 0xFC, 0x20AC, 0x1F600, kReplacementCharacter}));
  EXPECT_EQ(count_code_points(text), 5u);

  std::string out;
  for (char32_t cp : got) append_utf8(out, cp);
  // Re-encoding writes U+FFFD where the stray byte was, so decoding and then encoding does not
  // give back ill-formed input byte for byte.
  EXPECT_EQ(out, "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80" + kFffd);

  // append_utf8 accepts only scalar values: a surrogate and anything above 0x10FFFF each append
  // U+FFFD rather than nothing.
  std::string bad;
  append_utf8(bad, 0xD800);
  append_utf8(bad, 0x110000);
  EXPECT_EQ(bad, kFffd + kFffd);
}

// The four listed characters and the ASCII blanks are removed from both ends, while the inner
// space of "x y" stays.
TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  // U+3000 ideographic space, U+00A0 no-break space, U+2028 line separator, U+0085 next line.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 \t\n x y \xC2\xA0\xE2\x80\xA8\xC2\x85"), "x y");
  // An input made only of white space trims to empty, the same as an empty input.
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
  // U+200B zero-width space is not White_Space; neither is U+FEFF.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  EXPECT_EQ(trim_start_white_space("  a  "), "a  ");
  EXPECT_EQ(trim_end_white_space("  a  "), "  a");
  // Ill-formed bytes are not white space and stay.
  EXPECT_EQ(trim_white_space(" \x80 "), "\x80");
}

// The listed values probe range edges. 0x09 and 0x0D bound the ASCII control run, 0x2000 and
// 0x200A bound the typographic spaces, and 0x08, 0x0E and 0x200B sit just outside them.
TEST(Text, WhiteSpaceProperty) {
  for (char32_t cp : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                      0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {0x08, 0x0E, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x61}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

// Only the bytes A to Z change, so the output always has the input's length.
TEST(LowerCase, AsciiOnlyLowersAToZ) {
  EXPECT_EQ(to_lower_ascii("HTTPS://Host-1.EXAMPLE"), "https://host-1.example");
  EXPECT_EQ(to_lower_ascii("\xC3\x84Z\xFF"), "\xC3\x84z\xFF");  // other bytes stay, valid or not
  EXPECT_EQ(to_lower_ascii(""), "");
}

// Full mappings apply with no language tailoring, so one character may become two code points and
// change byte length. Ill-formed bytes come out as U+FFFD.
TEST(LowerCase, FullCaseMappingWithoutLanguage) {
  EXPECT_EQ(to_lower_full("GPT-5 \xc3\x84"), "gpt-5 \xc3\xa4");
  EXPECT_EQ(to_lower_full("\u212A"), "k");                // Kelvin sign
  EXPECT_EQ(to_lower_full("\u0130"), "i\u0307");          // capital I with dot: two code points
  EXPECT_EQ(to_lower_full("a\xff"), "a\xef\xbf\xbd");    // ill-formed byte
  EXPECT_EQ(to_lower_full(""), "");
}

// Width is counted in code points. "äb" is three bytes but two characters, so two spaces are
// added, and wide characters also count once.
TEST(PadEnd, CountsCharactersNotBytesOrCells) {
  EXPECT_EQ(pad_end("ab", 4), "ab  ");
  EXPECT_EQ(pad_end("äb", 4), "äb  ");            // two bytes, one character
  EXPECT_EQ(pad_end("日本", 4), "日本  ");          // wide characters count once
  EXPECT_EQ(pad_end("toolong", 3), "toolong");    // never cut
  EXPECT_EQ(pad_end("", 2), "  ");
}

// "a" then U+1F600 (two UTF-16 units) then "é" (one unit, two bytes).
const std::string kMixed = "a\xF0\x9F\x98\x80\xC3\xA9";

// At most n code points are kept from the start. A limit of 2 keeps "a" and the whole four-byte
// emoji, and any limit of 3 or more returns kMixed unchanged.
TEST(Text, ClipCodePoints) {
  EXPECT_EQ(clip_code_points(kMixed, 0), "");
  EXPECT_EQ(clip_code_points(kMixed, 2), "a\xF0\x9F\x98\x80");  // the emoji counts once
  EXPECT_EQ(clip_code_points(kMixed, 3), kMixed);
  EXPECT_EQ(clip_code_points(kMixed, 9), kMixed);
  EXPECT_EQ(clip_code_points("a\x80z", 2), "a\x80");  // an ill-formed byte counts as one, kept
}

// The length is what a UTF-16 encoding would need: kMixed is 1 + 2 + 1 = 4 units, though it is
// seven bytes.
TEST(Text, Utf16Length) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length(kMixed), 4u);
  EXPECT_EQ(utf16_length("\xE2\x82\xAC"), 1u);
  EXPECT_EQ(utf16_length("a\x80z"), 3u);  // an ill-formed byte counts as its U+FFFD
}

// One clipping row: both expected results come from the same UTF-16 limit, head taken from the
// start and tail from the end.
struct ClipCase {
  const char* name;
  std::string text;
  std::size_t limit;
  std::string head;  // clip_utf16
  std::string tail;  // clip_history_text
};

class ClipTable : public testing::TestWithParam<ClipCase> {};

TEST_P(ClipTable, CutsOnCharacterBoundaries) {
  const auto& c = GetParam();
  EXPECT_EQ(clip_utf16(c.text, c.limit), c.head);
  EXPECT_EQ(clip_history_text(c.text, c.limit), c.tail);
}

// Where the limit falls inside the emoji's two units, the ends round separately. For kMixed with
// limit 3, the head "a" plus the emoji is exactly 3 units, and the tail é (1) plus the emoji (2)
// is also 3. With limit 2 the head drops the emoji and keeps "a", while the tail keeps only é,
// since adding the emoji would make 3. bytes_over_units_under is four bytes but two units, so
// limit 2 keeps it whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClipTable,
    testing::Values(
        ClipCase{"under_limit", "abc", 5, "abc", "abc"},
        ClipCase{"at_limit", kMixed, 4, kMixed, kMixed},
        ClipCase{"zero", kMixed, 0, "", ""},
        ClipCase{"letter_then_emoji", "a\xF0\x9F\x98\x80", 2, "a", "\xF0\x9F\x98\x80"},
        ClipCase{"emoji_straddles", kMixed, 3, "a\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80\xC3\xA9"},
        ClipCase{"emoji_straddles_low", kMixed, 2, "a", "\xC3\xA9"},
        ClipCase{"one", kMixed, 1, "a", "\xC3\xA9"},
        ClipCase{"bytes_over_units_under", "\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9",
                 "\xC3\xA9\xC3\xA9"},
        ClipCase{"ascii_cut", "abcdef", 4, "abcd", "cdef"}),
    [](const auto& info) { return info.param.name; });

// The stray byte counts as one unit, so a limit of 2 keeps two raw bytes from either end
// unchanged.
TEST(Text, ClippingKeepsIllFormedBytesAsTheyAre) {
  EXPECT_EQ(clip_utf16("a\x80z", 2), "a\x80");
  EXPECT_EQ(clip_history_text("a\x80z", 2), "\x80z");
}

TEST(Text, LowerCasesAllOfUnicode) {
  EXPECT_EQ(to_lower_full("Cards_List"), "cards_list");
  EXPECT_EQ(to_lower_full("\xC3\x84RGER \xCE\xA3\xCE\x9F"), "\xC3\xA4rger \xCF\x83\xCE\xBF");
  // Capital sharp s and the dotted capital I.
  EXPECT_EQ(to_lower_full("\xE1\xBA\x9E"), "\xC3\x9F");
  EXPECT_EQ(to_lower_full("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(to_lower_full(""), "");
}

TEST(Text, LongTextsCountAndCutAcrossAsciiRuns) {
  // Runs longer than a machine word, with multi-byte characters at every offset around them.
  for (std::size_t run = 0; run < 20; ++run) {
    const std::string text = std::string(run, 'x') + "\xF0\x9F\x98\x80" + std::string(run, 'y') +
                             "\xC3\xA9" + std::string(9, 'z');
    // Units are run x's, 2 for the emoji, run y's, 1 for é and 9 z's; for example run 3 gives 3 +
    // 2 + 3 + 1 + 9 = 18.
    const std::size_t units = 2 * run + 2 + 1 + 9;
    EXPECT_EQ(utf16_length(text), units) << run;
    // For every limit, head and tail must fit within it and fall at most one unit short, must be
    // valid UTF-8, and must be a prefix or suffix of text. The one-unit shortfall can only come
    // from a split emoji.
    for (std::size_t limit = 0; limit <= units; ++limit) {
      const std::string head = clip_utf16(text, limit);
      const std::string tail = clip_history_text(text, limit);
      EXPECT_LE(utf16_length(head), limit);
      EXPECT_GE(utf16_length(head) + 1, limit);
      EXPECT_TRUE(is_valid_utf8(head));
      EXPECT_TRUE(text.starts_with(head));
      EXPECT_LE(utf16_length(tail), limit);
      EXPECT_GE(utf16_length(tail) + 1, limit);
      EXPECT_TRUE(is_valid_utf8(tail));
      EXPECT_TRUE(text.ends_with(tail));
    }
  }
}

// The last character is decoded from its lead byte. An incomplete sequence or a bare continuation
// run at the end is left in place, and a text made only of no-break spaces trims to nothing.
TEST(Text, TrimEndReadsTheLastCharacterWhole) {
  // U+3000 and U+00A0 at the end are white space; bytes that only look like their tails are not.
  EXPECT_EQ(trim_end_white_space("a\xE3\x80\x80\xC2\xA0 \n"), "a");
  EXPECT_EQ(trim_end_white_space("a\x80\x80"), "a\x80\x80");
  EXPECT_EQ(trim_end_white_space("a\xE3\x80"), "a\xE3\x80");
  EXPECT_EQ(trim_end_white_space("\xC2\xA0\xC2\xA0"), "");
  EXPECT_EQ(trim_start_white_space("\xE3\x80\x80\t b"), "b");
}

TEST(Text, ControlCharactersBecomeVisibleEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text and backslashes stay", "Render C:\\shots\\a \xC3\xA9 \xF0\x9F\x98\x80", "Render C:\\shots\\a \xC3\xA9 \xF0\x9F\x98\x80"},
      {"line breaks cannot start a line", "a\n12:00:00Z [w] Done: forged.\r\n", "a\\n12:00:00Z [w] Done: forged.\\r\\n"},
      {"a tab", "a\tb", "a\\tb"},
      {"colour and title sequences", "\x1b[31mred\x1b]0;title\x07", "\\x1b[31mred\\x1b]0;title\\x07"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 controls as characters", "\xC2\x9B" "31m\xC2\x85", "\\u009b31m\\u0085"},
      {"a raw C1 byte is no character", "\x9b" "31m", "\xEF\xBF\xBD" "31m"},
      {"empty", "", ""},
  };
  // Each failure carries the case name, since the cases are not parameterised.
  for (const Case& c : cases) EXPECT_EQ(escape_control_characters(c.text), c.shown) << c.name;
}

}  // namespace
