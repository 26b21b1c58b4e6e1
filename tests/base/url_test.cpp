#include "base/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <string>

namespace veltrane::base {
namespace {

using nlohmann::ordered_json;

// Cases of the fixture we knowingly do not match, each with the reason. Keyed by input.
const std::map<std::string, std::string>& known_differences() {
  static const std::string opaque_space =
      "the standard has since changed: a space just before '?' or '#' in an opaque path is "
      "encoded as %20 instead of being dropped";
  static const std::map<std::string, std::string> table = {
      {"non-special:opaque  ?hi", opaque_space},
      {"non-special:opaque  #hi", opaque_space},
  };
  return table;
}

ordered_json load_fixture(const std::string& name) {
  std::ifstream in(std::string(VELTRANE_SOURCE_DIR "/tests/fixtures/url/") + name);
  if (!in) return ordered_json::array();
  return ordered_json::parse(in);
}

std::string search_of(const Url& url) {
  return url.query && !url.query->empty() ? "?" + *url.query : "";
}
std::string hash_of(const Url& url) {
  return url.fragment && !url.fragment->empty() ? "#" + *url.fragment : "";
}
std::string port_of(const Url& url) { return url.port ? std::to_string(*url.port) : ""; }

// The public URL test data: for each case, parse the input against its base and compare every
// component the data gives (or that parsing fails where it says so).
TEST(UrlTestData, EveryCaseMatches) {
  ordered_json cases = load_fixture("urltestdata.json");
  int checked = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;  // section comments
    const std::string input = c["input"].get<std::string>();
    SCOPED_TRACE("input: " + input);
    std::optional<Url> base;
    if (!c["base"].is_null()) {
      base = parse_url(c["base"].get<std::string>());
      ASSERT_TRUE(base.has_value()) << "base does not parse: " << c["base"];
    }
    auto url = parse_url(input, base ? &*base : nullptr);
    if (auto known = known_differences().find(input); known != known_differences().end()) {
      // Keep the list honest: a listed case must really differ from the data.
      const bool matches = c.value("failure", false) ? !url.has_value()
                                                     : url && url->href() == c["href"];
      EXPECT_FALSE(matches) << "listed as a known difference (" << known->second
                            << ") but matches the data";
      continue;
    }
    ++checked;
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << (url ? url->href() : "");
      continue;
    }
    ASSERT_TRUE(url.has_value()) << "failed to parse";
    EXPECT_EQ(url->href(), c["href"].get<std::string>());
    EXPECT_EQ(url->scheme + ":", c["protocol"].get<std::string>());
    EXPECT_EQ(url->username, c["username"].get<std::string>());
    EXPECT_EQ(url->password, c["password"].get<std::string>());
    EXPECT_EQ(url->host.value_or(""), c["hostname"].get<std::string>());
    EXPECT_EQ(port_of(*url), c["port"].get<std::string>());
    EXPECT_EQ(url->path, c["pathname"].get<std::string>());
    EXPECT_EQ(search_of(*url), c["search"].get<std::string>());
    EXPECT_EQ(hash_of(*url), c["hash"].get<std::string>());
    if (c.contains("origin")) {
      EXPECT_EQ(url->origin(), c["origin"].get<std::string>());
    }
    // The serialised form must read back as the same URL.
    auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), url->href());
  }
  EXPECT_GE(checked, 600) << "fixture missing or truncated";
}

// What workspace folder names rely on: host as serialised, port only when not the default.
TEST(ParseUrl, WorkspaceAddressHostsAndPorts) {
  struct Case {
    const char* input;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"https://Team.Example", "team.example", std::nullopt},
      {"http://localhost:8090", "localhost", 8090},
      {"https://team.example:443", "team.example", std::nullopt},
      {"https://team.example:8443/", "team.example", 8443},
      {"localhost:8090", std::nullopt, std::nullopt},  // scheme "localhost", opaque path
      {"http://[::1]", "[::1]", std::nullopt},
      {"http://[::1]:8443", "[::1]", 8443},
      {"https://B\xC3\xBC" "cher.example", "xn--bcher-kva.example", std::nullopt},
      {"http://0x7f.1", "127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
  }
  auto bare = parse_url("localhost:8090");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->scheme, "localhost");
  EXPECT_EQ(bare->path, "8090");
  EXPECT_TRUE(bare->opaque_path);
  EXPECT_FALSE(parse_url("team.example").has_value());
  EXPECT_FALSE(parse_url("").has_value());
}

// Hosts through the whole host parser: IDNA by ICU's UTS #46 with the standard's options, IPv4
// forms, IPv6 compression, and failures.
TEST(ParseUrl, HostForms) {
  struct Case {
    const char* input;
    const char* host;  // nullptr: the input fails to parse
  };
  const Case cases[] = {
      // IDNA: non-transitional (sharp s kept), symbols allowed, full-width folded, dots mapped.
      {"https://\xE2\x98\x95.example/", "xn--53h.example"},
      {"https://fa\xC3\x9F.example/", "xn--fa-hia.example"},
      {"https://\xEF\xBC\xA7\xEF\xBD\x8F.com/", "go.com"},
      {"https://a\xE3\x80\x82" "b/", "a.b"},
      {"https://\xE2\x91\xA0.\xE2\x91\xA1.\xE2\x91\xA2.\xE2\x91\xA3/", "1.2.3.4"},
      // CheckBidi: a right-to-left label may not start with a European digit.
      {"https://1\xD7\x90.example/", nullptr},
      // CheckJoiners: a zero-width joiner is allowed only after a virama.
      {"https://a\xE2\x80\x8D" "b.example/", nullptr},
      // Hyphens are not checked (CheckHyphens=false), nor DNS lengths (a 71-letter label).
      {"https://-\xC3\xA9-.example/", "xn-----bja.example"},
      {"https://ab--\xC3\xA9.example/", "xn--ab---epa.example"},
      {"https://\xC3\xA9"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.x/",
       "xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-9cg.x"},
      // An ASCII domain is lower-cased as it stands, but a Punycode label is checked.
      {"https://Team.EXAMPLE/", "team.example"},
      {"https://XN--53H.example/", "xn--53h.example"},
      {"https://A.XN--POKXNCVKS/", nullptr},
      {"https://xn--/", nullptr},
      // Percent-decoded before IDNA.
      {"https://%E2%98%95.example/", "xn--53h.example"},
      {"https://ex%41mple.com/", "example.com"},
      {"https://ex%2Fmple.com/", nullptr},
      // IPv4: decimal, octal, hex, fewer parts, trailing dot; out of range fails.
      {"http://127.1/", "127.0.0.1"},
      {"http://0177.0.0.01/", "127.0.0.1"},
      {"http://0x7F000001/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://1.2.65535/", "1.2.255.255"},
      {"http://1.2.65536/", nullptr},
      {"http://1.2.3.4../", "1.2.3.4.."},  // two empty labels: not a number, a domain
      {"http://example.0x10/", nullptr},
      {"http://example.010x/", "example.010x"},
      // IPv6: lower-case hex, the first longest run of zeros compressed, single zeros kept.
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[::]/", "[::]"},
      {"http://[ABCD::EF]/", "[abcd::ef]"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]"},
      {"http://[1:0:2:3:4:5:6:7]/", "[1:0:2:3:4:5:6:7]"},
      {"http://[1:2:3:4:5:6:7::]/", "[1:2:3:4:5:6:7:0]"},
      {"http://[::ffff:192.0.2.1]/", "[::ffff:c000:201]"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[12345::]/", nullptr},
      {"http://[::1]x/", nullptr},
      // Opaque hosts of other schemes keep their case and only C0/non-ASCII is encoded.
      {"git://Example.COM/x", "Example.COM"},
      {"sc://\xC3\xA9/", "%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    if (c.host == nullptr) {
      EXPECT_FALSE(url.has_value()) << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host, c.host);
  }
}

// Spaces in opaque paths: one right before '?' or '#' is encoded so that the serialised form,
// parsed again, keeps it.
TEST(ParseUrl, SpacesInOpaquePaths) {
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"non-special:opaque  ?hi", "non-special:opaque %20?hi"},
      {"non-special:opaque  #hi", "non-special:opaque %20#hi"},
      {"non-special:a b", "non-special:a b"},
      {"non-special:a  ", "non-special:a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.href);
    auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), c.href);
  }
}

// Bytes that are not UTF-8 read as U+FFFD: encoded in paths and queries, refused in domains.
TEST(ParseUrl, InvalidUtf8Input) {
  auto url = parse_url("https://x/a\xFF" "b?c\xC3");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://x/a%EF%BF%BDb?c%EF%BF%BD");
  EXPECT_FALSE(parse_url("https://x\xFF.example/").has_value());
}

// A base given as a record (not parsed here) resolves like a parsed one.
TEST(ParseUrl, ResolvesAgainstAGivenBase) {
  Url base;
  base.scheme = "https";
  base.host = "team.example";
  base.port = 8443;
  base.path = "/api/collections/";
  base.query = "a=1";
  auto url = parse_url("../files/x?y#z", &base);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://team.example:8443/api/files/x?y#z");
  EXPECT_EQ(url->origin(), "https://team.example:8443");

  Url opaque;
  opaque.scheme = "mailto";
  opaque.path = "x@example.com";
  opaque.opaque_path = true;
  EXPECT_FALSE(parse_url("y", &opaque).has_value());
  auto fragment = parse_url("#f", &opaque);
  ASSERT_TRUE(fragment.has_value());
  EXPECT_EQ(fragment->href(), "mailto:x@example.com#f");
}

TEST(ParseUrl, FailureReasons) {
  struct Case {
    const char* input;
    UrlError error;
  };
  const Case cases[] = {
      {"team.example", UrlError::MissingScheme},
      {"https://", UrlError::EmptyHost},
      {"http://user@/", UrlError::EmptyHost},
      {"http://h:70000/", UrlError::InvalidPort},
      {"http://h:8x/", UrlError::InvalidPort},
      {"http://1.2.3.256/", UrlError::InvalidIpv4},
      {"http://[1:2/", UrlError::InvalidIpv6},
      {"http://a%20b/", UrlError::InvalidHostCharacter},
      {"sc://a<b/", UrlError::InvalidHostCharacter},
      {"http://%ef%b7%90zyx.com/", UrlError::InvalidDomain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url_or_error(c.input);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error(), c.error);
  }
  EXPECT_EQ(url_error_text(UrlError::EmptyHost), "empty host");
}

// The open-address parser relies on these: the scheme lower-cased, a non-special host kept as
// written, each component available on its own.
TEST(ParseUrl, NonSpecialSchemeKeepsHostAsWritten) {
  auto url = parse_url("VELTRANE://Open/?tool=cursor&repo=a%2Fb#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "veltrane");
  EXPECT_EQ(url->host, "Open");
  EXPECT_EQ(url->path, "/");
  EXPECT_EQ(url->query, "tool=cursor&repo=a%2Fb");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url->origin(), "null");

  auto no_host = parse_url("veltrane:open?tool=x");
  ASSERT_TRUE(no_host);
  EXPECT_FALSE(no_host->host.has_value());
  EXPECT_EQ(no_host->path, "open");
}

TEST(FormPairs, ParseAndSerialize) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form_pairs("a=1&&b=x+y&c&=v&d=%41%zz&e=%FF&a=2=3"),
            (Pairs{{"a", "1"}, {"b", "x y"}, {"c", ""}, {"", "v"}, {"d", "A%zz"},
                   {"e", "\xEF\xBF\xBD"}, {"a", "2=3"}}));
  EXPECT_TRUE(parse_form_pairs("").empty());
  EXPECT_EQ(serialize_form_pairs({{"a b", "c&d=e"}, {"\xC3\xA9", "*-._~!"}}),
            "a+b=c%26d%3De&%C3%A9=*-._%7E%21");
  Pairs round = {{"k", "v w+x%"}, {"", ""}};
  EXPECT_EQ(parse_form_pairs(serialize_form_pairs(round)), round);
}

}  // namespace
TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("job_1-a.b~c"), "job_1-a.b~c");
  EXPECT_EQ(percent_encode("../../pair/evil?x=1#f"), "..%2F..%2Fpair%2Fevil%3Fx%3D1%23f");
  EXPECT_EQ(percent_encode("a b%\xC3\xA9"), "a%20b%25%C3%A9");
}

}  // namespace veltrane::base
