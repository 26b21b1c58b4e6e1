/*
 * Tests relay_http_call, which takes a JSON description of an HTTP call, checks it and makes the
 * call. It returns status, headers and a base64 body as JSON, or an error text. A local HttpServer
 * records what arrives and answers with prepared replies. `refusal` folds either outcome into one
 * string so both can be compared. Tests cover the input checks made before any connection, what
 * goes on the wire, how answers come back, size limits on bodies and headers, and the wording of
 * network failures.
 */
#include "src/actions/relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/http_server.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using base::Json;
using test::HttpServer;
using test::Reply;

// Answers get the "(answered)" prefix, so a case that wrongly succeeds shows as a mismatch with
// its JSON.
std::string refusal(const Json& inputs) {
  auto result = relay_http_call(inputs);
  return result ? "(answered) " + base::dump_json_compact(*result) : result.error();
}

TEST(Relay, RefusesBadCallsBeforeSendingAnything) {
  HttpServer server;
  // A reachable address, so any case that slipped through the checks would show up among the
  // server's requests.
  const std::string url = server.base_url() + "/x";
  struct Case {
    const char* name;
    Json inputs;
    std::string message;
  };
  // The url must be non-blank text (a Unicode blank counts) with an http or https scheme. A given
  // "host" must equal the host connected to, without the port. OPTIONS and blank methods are
  // refused. The body must be padded standard base64. Header names must be non-empty with no
  // blanks, and values may hold no line feed or DEL.
  const Case cases[] = {
      {"null inputs", nullptr, "The call named no address."},
      {"an array", Json::array({url}), "The call named no address."},
      {"no url", {{"method", "GET"}}, "The call named no address."},
      {"url not text", {{"url", 5}}, "The call named no address."},
      {"blank url", {{"url", "  \u3000 "}}, "The call named no address."},
      {"ftp", {{"url", "ftp://example.test/f"}}, "ftp://example.test/f is not an http or https address."},
      {"no scheme", {{"url", "example.test/f"}}, "example.test/f is not an http or https address."},
      {"only the scheme", {{"url", " http:// "}}, "http:// is not an address: empty host"},
      {"other host", {{"url", url}, {"host", "example.test"}},
       "This call says example.test and would connect to 127.0.0.1, so it was not made."},
      {"host with the port", {{"url", url}, {"host", "127.0.0.1:" + std::to_string(server.port())}},
       "This call says 127.0.0.1:" + std::to_string(server.port()) + " and would connect to 127.0.0.1, so it was not made."},
      {"options", {{"url", url}, {"method", "options"}}, "OPTIONS is not a method this computer relays."},
      {"empty method", {{"url", url}, {"method", " "}}, " is not a method this computer relays."},
      {"body without its fill", {{"url", url}, {"method", "POST"}, {"body_b64", "aGk"}},
       "The call's body did not arrive readable."},
      {"body not base64", {{"url", url}, {"method", "POST"}, {"body_b64", "a_b-"}},
       "The call's body did not arrive readable."},
      {"header name with a blank", {{"url", url}, {"headers", {{"X Bad", "1"}}}}, "X Bad is not a header name."},
      {"empty header name", {{"url", url}, {"headers", {{"", "1"}}}}, " is not a header name."},
      {"header value with a line feed", {{"url", url}, {"headers", {{"X-Ok", "a\nb"}}}},
       "The value of X-Ok is not one a header carries."},
      {"header value with DEL", {{"url", url}, {"headers", {{"X-Ok", "a\x7f"}}}},
       "The value of X-Ok is not one a header carries."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.inputs), c.message);
  }
  // Every refusal happened before anything was sent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(Relay, SendsExactlyTheCallersRequest) {
  HttpServer server;
  server.on("PATCH", "/items/7", Reply::text(201, "made"));
  // The scheme is upper case and the url, host and method carry spaces and odd case, which the
  // relay trims and normalises. The caller's Host header is replaced. Numbers and booleans become
  // header text. Two spellings of one name arrive as one, the later value winning.
  auto answer = relay_http_call({
      {"url", "  HTTP://127.0.0.1:" + std::to_string(server.port()) + "/items/7?x=1 "},
      {"host", " 127.0.0.1 "},
      {"method", " patch "},
      {"headers", {{"Host", "evil.test"}, {"Connection", "close\n"}, {"X-Count", 1}, {"x-flag", true},
                   {"X-Name", "first"}, {"x-NAME", "second"}, {"Content-Type", "application/json"}}},
      {"body_b64", "eyJhIjoxfQ=="},
  });
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["status"], 201);
  EXPECT_EQ((*answer)["body_b64"], "bWFkZQ==");
  EXPECT_EQ((*answer)["truncated"], false);

  auto seen = server.wait_for("PATCH", "/items/7", 5s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->query, "x=1");
  EXPECT_EQ(seen->body, "{\"a\":1}");
  EXPECT_EQ(seen->header("x-count"), "1");
  EXPECT_EQ(seen->header("x-flag"), "true");
  EXPECT_EQ(seen->header("x-name"), "second");
  EXPECT_EQ(seen->header("content-type"), "application/json");
  // Host comes from the url, not from the caller's header.
  EXPECT_EQ(seen->header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen->header("accept"), "*/*");
  EXPECT_EQ(seen->header("user-agent"), std::nullopt);
  EXPECT_EQ(seen->header("expect"), std::nullopt);
  EXPECT_EQ(seen->header("accept-encoding"), std::nullopt);
  // Counts the spellings that reached the server: only one may arrive.
  int names = 0;
  for (const auto& [name, value] : seen->headers) {
    if (name == "x-name" || name == "X-Name" || name == "x-NAME") ++names;
  }
  EXPECT_EQ(names, 1);
}

TEST(Relay, AGetWithoutBodyAndACallersAcceptReplacingTheDefault) {
  HttpServer server;
  server.on("GET", "/plain", Reply::text(200, "ok"));
  // A method that is not text falls back to GET, and an empty body_b64 sends no body.
  auto answer = relay_http_call({{"url", server.base_url() + "/plain"}, {"method", 12}, {"body_b64", ""},
                                 {"headers", {{"Accept", "text/plain"}}}});
  ASSERT_TRUE(answer) << answer.error();
  auto seen = server.wait_for("GET", "/plain", 5s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->body, "");
  EXPECT_EQ(seen->header("accept"), "text/plain");
  // Either no content-length is sent or it is zero.
  EXPECT_EQ(seen->header("content-length").value_or("0"), "0");
}

TEST(Relay, AnswersComeBackAsTheyCame) {
  HttpServer server;
  // A redirect comes back as it is: the 302 and its Location are returned and /elsewhere is never
  // requested.
  server.on("GET", "/moved", Reply::empty(302).with_header("Location", "/elsewhere"));
  server.on("GET", "/missing", Reply::text(404, "nope"));
  server.on("GET", "/cookies", Reply::text(200, "")
                                   .with_header("Set-Cookie", "a=1")
                                   .with_header("Set-Cookie", "b=2")
                                   .with_header("X-Zeta", "z")
                                   .with_header("X-Alpha", "a"));
  server.on("GET", "/gzip", Reply::text(200, "not really gzip").with_header("Content-Encoding", "gzip"));

  auto moved = relay_http_call({{"url", server.base_url() + "/moved"}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ((*moved)["status"], 302);
  EXPECT_EQ((*moved)["headers"]["location"], "/elsewhere");
  EXPECT_EQ(server.requests("GET", "/elsewhere").size(), 0u);

  auto missing = relay_http_call({{"url", server.base_url() + "/missing"}});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ((*missing)["status"], 404);
  EXPECT_EQ((*missing)["body_b64"], "bm9wZQ==");

  auto cookies = relay_http_call({{"url", server.base_url() + "/cookies"}});
  ASSERT_TRUE(cookies) << cookies.error();
  // A repeated header keeps its last value. Header keys come back in lower case and sorted, and
  // "status" stays first in the answer.
  EXPECT_EQ((*cookies)["headers"]["set-cookie"], "b=2");
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*cookies)["headers"].items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << testing::PrintToString(keys);
  EXPECT_EQ(base::dump_json_compact(cookies->begin().key()), "\"status\"");

  auto gzip = relay_http_call({{"url", server.base_url() + "/gzip"}});
  ASSERT_TRUE(gzip) << gzip.error();
  EXPECT_EQ((*gzip)["body_b64"], "bm90IHJlYWxseSBnemlw");  // the bytes as sent, not decoded
}

TEST(Relay, AnswerObjectHasItsKeysInOrder) {
  HttpServer server;
  // A HEAD answer carries no body even though the reply has text.
  server.on("HEAD", "/h", Reply::text(200, "body of a GET"));
  auto answer = relay_http_call({{"url", server.base_url() + "/h"}, {"method", "head"}});
  ASSERT_TRUE(answer) << answer.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "headers", "body_b64", "truncated"}));
  EXPECT_EQ((*answer)["body_b64"], "");
  EXPECT_EQ((*answer)["truncated"], false);
}

TEST(Relay, BodyLimits) {
  HttpServer server;
  server.on("GET", "/one", Reply::text(200, "x"));
  server.on("GET", "/two", Reply::text(200, "xy"));
  // /big announces 2,000,000 bytes, and /streamed sends 1,400,000 bytes in two chunks without
  // announcing a length.
  server.on("GET", "/big", Reply::text(200, std::string(2'000'000, 'b')));
  server.on("GET", "/streamed", Reply::stream({std::string(700'000, 's'), std::string(700'000, 's')}));
  struct Case {
    const char* name;
    std::string path;
    Json max_bytes;
    bool truncated;
    std::string body_b64;
  };
  // A max_bytes of 0 is raised to 1. Missing, 5,000,000, -1 and 2.5 all use the default, which is
  // below 1,400,000 bytes since /streamed is truncated. A truncated body comes back empty, not cut
  // short.
  const Case cases[] = {
      {"0 is 1: one byte fits", "/one", 0, false, "eA=="},
      {"0 is 1: two bytes do not", "/two", 0, true, ""},
      {"announced past the default", "/big", nullptr, true, ""},
      {"5,000,000 is the default", "/big", 5'000'000, true, ""},
      {"-1 is the default", "/big", -1, true, ""},
      {"2.5 is the default", "/big", 2.5, true, ""},
      {"a chunked body past the limit", "/streamed", nullptr, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json inputs = {{"url", server.base_url() + c.path}};
    // A null max_bytes leaves the field out of the inputs.
    if (!c.max_bytes.is_null()) inputs["max_bytes"] = c.max_bytes;
    auto answer = relay_http_call(inputs);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["status"], 200);
    EXPECT_EQ((*answer)["truncated"], c.truncated);
    EXPECT_EQ((*answer)["body_b64"], c.body_b64);
  }
}

TEST(Relay, AnswerHeadersSkipUnprintableValuesAndStopAtTheirLimit) {
  HttpServer server;
  // X-Odd's value holds non-ASCII bytes and is left out, while X-Fine is kept.
  server.on("GET", "/odd", Reply::text(200, "").with_header("X-Odd", "caf\xc3\xa9").with_header("X-Fine", "ok"));
  // Each field is 6 + 8,000 bytes: the fifth takes the total past 32,768 and ends the list.
  auto many = Reply::text(200, "");
  // Six headers, X-Biga to X-Bigf, of 8,000 bytes each.
  for (char c : std::string("abcdef")) many.headers.emplace_back(std::string("X-Big") + c, std::string(8000, c));
  server.on("GET", "/many", std::move(many));

  auto odd = relay_http_call({{"url", server.base_url() + "/odd"}});
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_FALSE((*odd)["headers"].contains("x-odd"));
  EXPECT_EQ((*odd)["headers"]["x-fine"], "ok");

  auto capped = relay_http_call({{"url", server.base_url() + "/many"}});
  ASSERT_TRUE(capped) << capped.error();
  const auto& headers = (*capped)["headers"];
  // Four fields total 4 × 8,006 = 32,024 bytes, and a fifth would make 40,030.
  for (const char* kept : {"x-biga", "x-bigb", "x-bigc", "x-bigd"}) EXPECT_TRUE(headers.contains(kept)) << kept;
  for (const char* dropped : {"x-bige", "x-bigf"}) EXPECT_FALSE(headers.contains(dropped)) << dropped;
}

TEST(Relay, FailuresNameTheTarget) {
  std::string closed;
  {
    // The server closes as this scope ends, so its address then refuses connections.
    HttpServer gone;
    closed = gone.base_url();
  }
  HttpServer server;
  server.on("GET", "/silent", Reply::text(200, "late").after(5s));
  server.on("GET", "/drop", Reply::dropped());
  auto feed = std::make_shared<test::ChunkFeed>();
  server.on("GET", "/cut", Reply::stream(feed));
  feed->push("part");
  const std::string target = "127.0.0.1:" + std::to_string(server.port());

  EXPECT_EQ(refusal({{"url", closed + "/a/b"}}),
            closed.substr(7) + " refused the connection from this computer.");
  // 10 ms becomes the shortest wait, one second.
  EXPECT_EQ(refusal({{"url", server.base_url() + "/silent"}, {"timeout_ms", 10}}),
            target + " did not answer in time from this computer.");
  EXPECT_EQ(refusal({{"url", server.base_url() + "/drop"}}),
            target + " could not be called from this computer: the server closed the connection without answering");
  // Waits until the request arrives, then drops the feed 200 ms later, after "part" was sent.
  std::thread cut([&] {
    server.wait_for("GET", "/cut", 5s);
    std::this_thread::sleep_for(200ms);
    feed->drop();
  });
  auto stopped = refusal({{"url", server.base_url() + "/cut"}});
  cut.join();
  // Only the start is fixed: the rest is the error text from the HTTP library.
  EXPECT_THAT(stopped, testing::StartsWith("The answer from " + server.base_url() + "/cut stopped part way: "));
}

}  // namespace
}  // namespace veltrane::helper
