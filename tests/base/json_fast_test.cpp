// parse_json_fast against nlohmann's own reader: for every input, the same value (same types,
// same key order, same numbers to the bit) or, where nlohmann refuses, nothing.
#include <bit>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"

namespace veltrane::base {
namespace {

// Stricter than Json's operator==, which calls 0 and 0u and 0.0 equal and ignores key order.
bool identical(const Json& a, const Json& b) {
  // Types are compared first, so an integer never matches a float of the same value; the switch
  // below can then assume both sides hold the same kind.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both objects' members are walked in lockstep, in the order each yields them, so a change
      // of key order fails; the size check above keeps `right` from running past its end.
      auto left = a.items().begin();
      auto right = b.items().begin();
      for (; left != a.items().end(); ++left, ++right) {
        if (left.key() != right.key() || !identical(left.value(), right.value())) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        // Elements are compared by position, recursing for nested lists and objects.
        if (!identical(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float:
      // Floats are compared by bit pattern, so -0.0 and 0.0, which operator== calls equal, differ
      // here; "-0.0" must come back with its sign bit set.
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      // Strings, booleans, null and integers of one kind compare exactly with operator== once
      // their types match.
      return a == b;
  }
}

// Builds a failure message: only the first 200 bytes are shown, and every byte outside printable
// ASCII becomes an escape; 0xC3 prints as \xC3 and a NUL as \x00.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 200)) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02X}", c);
    }
  }
  return out;
}

// Empty when both readers agree; else what differs.
std::string disagreement(std::string_view text) {
  // With no callback and exceptions off, nlohmann returns a discarded value instead of throwing,
  // and that result is the reference.
  const Json expected = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  const std::optional<Json> got = parse_json_fast(text);
  // When nlohmann refuses, the fast reader must refuse too; when nlohmann accepts, the fast reader
  // must give a value identical to it.
  if (expected.is_discarded()) {
    if (got) return fmt::format("accepted `{}`, nlohmann refuses it", printable(text));
    return {};
  }
  if (!got) return fmt::format("refused `{}`, nlohmann reads {}", printable(text), expected.dump());
  if (!identical(expected, *got))
    return fmt::format("`{}`: {} instead of {}", printable(text), got->dump(), expected.dump());
  return {};
}

// Comparing with "" makes a failure print the disagreement text itself.
#define EXPECT_AGREES(text) EXPECT_EQ(disagreement(text), "")

TEST(ParseJsonFast, AgreesOnATableOfTrickyTexts) {
  const std::vector<std::string> texts = {
      // structure and white space
      "", " ", "{}", "[]", " { } ", "\t[\r\n]\n", "{\"a\":1}", "[1,2,[3,[4,{}]]]", "{\"a\":{\"b\":{\"c\":[]}}}",
      "{,}", "[,]", "[1,]", "{\"a\":1,}", "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{1:2}", "{'a':1}", "[1 2]",
      "{\"a\":1}}", "[[]", "[]]", "{\"a\":1} x", "{\"a\":1}\n", "{\"a\":1}\v", "\f{}", "{\"a\":1}\x00",
      std::string("{}\0", 3), std::string("[\0]", 3), std::string("{}\0garbage", 10), std::string("1\0x", 3),
      std::string("\0", 1), std::string(" \0{}", 4), std::string("[1]\0]", 5), std::string("{\"a\":1\0}", 8),
      std::string("tru\0", 4), std::string("\"a\0\"", 4), "{\"a\":1}{\"b\":2}", "[] []",
      // byte order mark
      "\xEF\xBB\xBF{}", "\xEF\xBB\xBF", "\xEF\xBB{}", "\xEF{}", " \xEF\xBB\xBF{}", "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      // repeated keys: first place, later value
      "{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":{\"x\":1},\"a\":[2]}", "{\"a\":[1,{\"b\":1,\"b\":{}}],\"a\":{}}",
      "{\"z\":1,\"y\":2,\"x\":3}", "{\"\":1,\"\":2}",
      // literals
      "true", "false", "null", "nul", "tru", "falsey", "truefalse", "[true,false,null]", "True", "NULL", "[nulll]",
      // numbers
      "0", "-0", "-0.0", "0.0", "1", "-1", "01", "-01", "00", "1.", ".5", "-.5", "+1", "-", "--1", "1e", "1e+",
      "1E5", "1e-5", "1.5e+3", "1.25E-3", "0e0", "-0e-0", "123456789012345678", "1234567890123456789",
      "-123456789012345678", "-1234567890123456789", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
      "99999999999999999999999", "-99999999999999999999999", "1e308", "1e309", "-1e309", "1e-400", "-1e-400",
      "2.2250738585072011e-308", "4.9e-324", "0.1", "0.30000000000000004", "3.141592653589793238462643383279",
      "1.7976931348623157e308", "1.7976931348623159e308", "[1e400]", "[-0,0,0.0,-0.0]", "1x", "1.0.0", "0x10",
      "Infinity", "NaN", "-Infinity", "[1,-2,3.5]", "{\"n\":-0}",
      // strings and escapes
      "\"\"", "\"a\"", "\"a", "\"\\\"", "\"\\\\\"", "\"\\/\"", "\"\\b\\f\\n\\r\\t\"", "\"\\a\"", "\"\\x41\"",
      "\"\\u0041\"", "\"\\u00e9\"", "\"\\u00E9\"", "\"\\u20AC\"", "\"\\u0000\"", "\"\\u001f\"", "\"\\uD83D\\uDE00\"",
      "\"\\ud83d\\ude00\"", "\"\\uD83D\"", "\"\\uD83Dx\"", "\"\\uD83D\\u0041\"", "\"\\uDE00\"", "\"\\uDE00\\uD83D\"",
      "\"\\uD83D\\uD83D\"", "\"\\uDBFF\\uDFFF\"", "\"\\uD800\\uDC00\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\uFFFF\"",
      "\"\\uFEFF\"", "\"\\U0041\"", "\"\\", "\"\\u", "\"\\uD83D\\", "\"\\uD83D\\u", "\"tab\there\"", "\"nl\nhere\"",
      "\"del\x7F\"", "\"\x1F\"", "\"\x01\"", "\"" + std::string(1, '\0') + "\"", "\"end\"x",
      "\"a long plain run of ascii text that spans several words\"",
      "\"quote \\\" in a long run of plain ascii text\"",
      // UTF-8 in strings
      "\"\xC3\xA9\"", "\"na\xC3\xAFve \xE2\x86\x92 \xF0\x9F\x98\x80\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xC2\x80\"",
      "\"\xDF\xBF\"", "\"\xE0\x80\x80\"", "\"\xE0\x9F\xBF\"", "\"\xE0\xA0\x80\"", "\"\xED\x9F\xBF\"",
      "\"\xED\xA0\x80\"", "\"\xED\xBF\xBF\"", "\"\xEF\xBF\xBF\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF0\x90\x80\x80\"",
      "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"", "\"\x80\"", "\"\xBF\"",
      "\"\xC3\"", "\"\xE2\x86\"", "\"\xF0\x9F\x98\"", "\"\xC3", "\"\xE2\x86", "\"\xC3\xC3\xA9\"",
      "\xC3\xA9", "[\"\xC3\xA9\",\xC3\xA9]",
      // keys are strings like any other
      "{\"\\u00e9\":1}", "{\"\xC3\xA9\":1}", "{\"\xC3\":1}", "{\"a\\nb\":1}", "{\"\\uD83D\":1}",
      // a message as adapters write it
      "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":\"s1\",\"update\":"
      "{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"na\xC3\xAFve \\n\xE2\x86\x92\"}}}}",
  };
  // The streamed text follows gtest's own message, naming the input in printable form.
  for (const auto& text : texts) EXPECT_AGREES(text) << "input: " << printable(text);
}

// Every byte at every position of the sixteen- and eight-byte scans and of the byte-wise end, so
// that each path sees it.
TEST(ParseJsonFast, AgreesOnEveryByteAtEveryScanPosition) {
  // Each of the 256 bytes is tried in three shapes: inside a string with 17 bytes after it, as the
  // last byte before the closing quote, and as the first byte after `pad` spaces.
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t pad = 0; pad < 18; ++pad) {
      const std::string body = std::string(pad, 'a') + static_cast<char>(byte) + std::string(17, 'b');
      EXPECT_AGREES("\"" + body + "\"");
      EXPECT_AGREES("\"" + std::string(pad, 'a') + static_cast<char>(byte) + "\"");
      EXPECT_AGREES(std::string(pad, ' ') + static_cast<char>(byte));
    }
  }
}

TEST(ParseJsonFast, AgreesOnEveryTwoByteSequenceAndTheEdgesOfLongerOnes) {
  // Lead bytes cover every non-ASCII value and second bytes cover every value, after an ASCII 'x'
  // so the sequence does not start the string.
  for (int first = 0x80; first < 0x100; ++first) {
    for (int second = 0; second < 0x100; ++second) {
      std::string text = "\"x";
      text += static_cast<char>(first);
      text += static_cast<char>(second);
      EXPECT_AGREES(text + "\"");
      // Three- and four-byte leads (0xE0 and up) get a third byte from a set of edges: 0x41 and
      // 0x7F are ASCII, 0x80 and 0xBF are the lowest and highest continuation bytes, and 0xC0 is
      // just past them.
      if (first < 0xE0) continue;
      for (int third : {0x41, 0x7F, 0x80, 0xBF, 0xC0}) {
        EXPECT_AGREES(text + static_cast<char>(third) + "\"");
        // A fourth byte is added only after a four-byte lead whose third byte is 0x80, 0xBF or
        // 0xC0.
        if (first < 0xF0 || third == 0x41 || third == 0x7F) continue;
        for (int fourth : {0x7F, 0x80, 0xBF, 0xC0})
          EXPECT_AGREES(text + static_cast<char>(third) + static_cast<char>(fourth) + "\"");
      }
    }
  }
}

// Units step by one below 0x100 and across 0xD700–0xE0FF, which holds the surrogates 0xD800–0xDFFF
// with margin, and by 97 elsewhere: 0x100, 0x161, 0x1C2, and so on.
TEST(ParseJsonFast, AgreesOnEveryEscapedCodeUnitPair) {
  // Each \u value alone, and each high/low surrogate edge with each follower.
  for (std::uint32_t unit = 0; unit < 0x10000; unit += (unit < 0x100 || (unit >= 0xD700 && unit < 0xE100)) ? 1 : 97)
    EXPECT_AGREES(fmt::format("\"\\u{:04x}\"", unit));
  // The first escape runs over the ends of both surrogate ranges and their neighbours, and the
  // second adds 0x0041 as a non-surrogate follower; pairs are written in uppercase hex, single
  // units in lowercase.
  for (std::uint32_t high : {0xD7FFu, 0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0xE000u})
    for (std::uint32_t low : {0x0041u, 0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0xE000u})
      EXPECT_AGREES(fmt::format("\"\\u{:04X}\\u{:04X}\"", high, low));
}

// Documents as an adapter writes them (message chunks with non-ASCII text and escaped line feeds,
// tool output of some KiB, numbers of every kind), whole and cut short at many places.
TEST(ParseJsonFast, AgreesOnGeneratedMessagesAndTheirPrefixes) {
  // The fixed seed makes every run generate the same messages.
  std::mt19937 random(7);
  // The words mix multibyte UTF-8, quotes, backslashes and control bytes that must be escaped,
  // plus brackets inside strings; "" adds only a space.
  const char* const vocabulary[] = {"the", "file", "é", "naïve", "→", "😀", "\"quoted\"", "back\\slash", "tab\t",
                                    "line\n", "ctl\x01", "</script>", "{", "}", "[1,2]", ""};
  // Appends random words, each followed by a space, until the text reaches at least `size` bytes,
  // so a size of 0 gives an empty string.
  const auto words = [&](std::size_t size) {
    std::string text;
    while (text.size() < size) {
      text += vocabulary[random() % std::size(vocabulary)];
      text += ' ';
    }
    return text;
  };
  for (int i = 0; i < 150; ++i) {
    Json update = Json::object();
    // Every third message is a tool call whose text is drawn up to 4095 bytes; the others stay
    // under 200.
    update["sessionUpdate"] = i % 3 == 0 ? "tool_call_update" : "agent_message_chunk";
    update["content"] = {{"type", "text"}, {"text", words(random() % (i % 3 == 0 ? 4096 : 200))}};
    // exitCode lies in -1..1, big is an unsigned multiple of 2^33, and ratio is a quotient by 7,
    // so the bit-exact float check is exercised.
    update["rawOutput"] = {{"exitCode", static_cast<int>(random() % 3) - 1},
                           {"big", static_cast<std::uint64_t>(random()) << 33},
                           {"ratio", static_cast<double>(random()) / 7.0},
                           {"ok", i % 2 == 0},
                           {"none", nullptr},
                           {"list", Json::array({1, -2, 3.25, "x", Json::object()})}};
    const Json message = {{"jsonrpc", "2.0"},
                          {"method", "session/update"},
                          {"params", {{"sessionId", fmt::format("s{}", i)}, {"update", update}}}};
    const std::string line = i % 2 == 0 ? dump_json_compact(message) : message.dump(1, '\t', true);
    EXPECT_AGREES(line);
    // Each message is an object, so every proper prefix is incomplete; cuts advance by 1 to 151
    // bytes and both readers should refuse each prefix.
    for (std::size_t cut = 1; cut < line.size(); cut += 1 + random() % 151) EXPECT_AGREES(line.substr(0, cut));
    // One byte changed somewhere.
    std::string damaged = line;
    // The position and the new byte are both random, and the byte may equal the old one, leaving
    // the text whole.
    damaged[random() % damaged.size()] = static_cast<char>(random());
    EXPECT_AGREES(damaged);
  }
}

TEST(ParseJsonFast, RefusesDeepNestingWithoutExhaustingTheStack) {
  // Far past kMaxJsonDepth, the fast reader must refuse the text whether it is balanced or one
  // bracket short.
  const std::size_t depth = 200'000;
  EXPECT_FALSE(parse_json_fast(std::string(depth, '[') + std::string(depth, ']')).has_value());
  EXPECT_FALSE(parse_json_fast(std::string(depth, '[') + std::string(depth - 1, ']')).has_value());
  std::string objects;
  // A thousand objects, each holding the next under "k", with 1 at the bottom.
  for (std::size_t i = 0; i < 1000; ++i) objects += "{\"k\":";
  objects += "1" + std::string(1000, '}');
  EXPECT_FALSE(parse_json_fast(objects).has_value());
  // Within the limit, the same value as nlohmann's.
  std::string within;
  // Each step opens an object and a list, two levels, so the total is kMaxJsonDepth rounded down
  // to an even number.
  for (std::size_t i = 0; i < kMaxJsonDepth / 2; ++i) within += "{\"k\":[";
  within += "1";
  for (std::size_t i = 0; i < kMaxJsonDepth / 2; ++i) within += "]}";
  EXPECT_AGREES(within);
}

// Objects large enough that their keys are looked up by hash: repeated keys keep their first place
// and take the later value wherever they stand.
TEST(ParseJsonFast, AgreesOnObjectsOfManyMembers) {
  // Member counts sit on either side of 32 and far above it.
  for (const std::size_t members : {31, 32, 33, 34, 100, 5000}) {
    std::string distinct = "{";
    std::string repeated = "{";
    for (std::size_t i = 0; i < members; ++i) {
      distinct += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
      // Every third key is one of the first ten again, the last one the first key.
      const std::size_t key = i % 3 == 2 ? i % 10 : i;
      repeated += fmt::format("{}\"k{}\":[{}]", i ? "," : "", i + 1 == members ? 0 : key, i);
    }
    distinct += "}";
    repeated += "}";
    // Failures are tagged with the member count.
    SCOPED_TRACE(members);
    EXPECT_AGREES(distinct);
    EXPECT_AGREES(repeated);
    // The same object twice in one list, so the second object's keys are read after the first's.
    EXPECT_AGREES("[" + repeated + "," + repeated + "]");
  }
}

}  // namespace
}  // namespace veltrane::base
