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
  static const std::string ascii_domains =
      "the standard has since changed: an ASCII domain is only lower-cased (web compatibility), "
      "so a label of invalid Punycode no longer fails";
  static const std::string opaque_space =
      "the standard has since changed: a space just before '?' or '#' in an opaque path is "
      "encoded as %20 instead of being dropped";
  static const std::map<std::string, std::string> table = {
      {"http://a.b.c.xn--pokxncvks", ascii_domains},
      {"http://10.0.0.xn--pokxncvks", ascii_domains},
      {"http://a.b.c.XN--pokxncvks", ascii_domains},
      {"http://10.0.0.XN--pokxncvks", ascii_domains},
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
    if (known_differences().contains(input)) continue;

    std::optional<Url> base;
    if (!c["base"].is_null()) {
      base = parse_url(c["base"].get<std::string>());
      ASSERT_TRUE(base.has_value()) << "base does not parse: " << c["base"];
    }
    auto url = parse_url(input, base ? &*base : nullptr);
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
  EXPECT_GE(checked, 300) << "fixture missing or truncated";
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
}  // namespace veltrane::base
