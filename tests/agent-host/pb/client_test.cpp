/*
 * Tests the workspace client at three levels: pure helpers that read a token's `exp` claim, judge
 * how near it is, build the Authorization value and show an error; exchanges with a scripted HTTP
 * server; and exchanges with a real PocketBase. A request goes through `send_pb_request` on a
 * `PbClient`, which holds a session and turns each answer into a JSON value or a `PbError`. It
 * asks its `TokenProvider` for a new session before a request whose token is near expiry, and
 * again after a 401. The scripted provider records the rejected token of each call, so `calls()`
 * shows why each renewal happened: `nullopt` for a first session or a renewal ahead of expiry, the
 * refused token after a 401.
 */
#include "agent-host/src/pb/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "base/async/task.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pocketbase.hpp"

namespace veltrane::host {
namespace {

using json = nlohmann::ordered_json;
using test::jwt_expiring_at;
using test::jwt_with_payload;
using test::run_async;
using test::ScriptedTokenProvider;
using test::unix_now;
using namespace std::chrono_literals;

// ---- the token's expiry ----

TEST(ReadTokenExp, ReadsOnlyAPlainNonNegativeInteger) {
  // One row per token: `exp` is the value `read_token_exp` must give, and `nullopt` means the
  // token must be refused.
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::uint64_t> exp;
  };
  // `base64url` gives unpadded text, and the loop adds '=' only while the length is not a multiple
  // of four, so this row carries whatever padding that length calls for.
  std::string payload_with_padding = test::base64url(R"({"exp":1700000000})");
  while (payload_with_padding.size() % 4 != 0) payload_with_padding += '=';
  // Only a bare non-negative JSON integer that fits 64 bits is read: `18446744073709551615` is
  // 2^64−1, while `1700000000.0`, `17e8`, `-5` and a quoted number are all refused although they
  // name a time.
  const Case cases[] = {
      {"integer", jwt_with_payload(R"({"exp":1700000000})"), 1700000000},
      {"largest", jwt_with_payload(R"({"exp":18446744073709551615})"), 18446744073709551615ull},
      {"zero", jwt_with_payload(R"({"exp":0})"), 0},
      {"padding is ignored", "h." + payload_with_padding + ".s", 1700000000},
      {"no dot", "abcdef", std::nullopt},
      {"decimal point", jwt_with_payload(R"({"exp":1700000000.0})"), std::nullopt},
      {"exponent", jwt_with_payload(R"({"exp":17e8})"), std::nullopt},
      {"negative", jwt_with_payload(R"({"exp":-5})"), std::nullopt},
      {"string", jwt_with_payload(R"({"exp":"1700000000"})"), std::nullopt},
      {"missing", jwt_with_payload(R"({"id":"x"})"), std::nullopt},
      {"not an object", jwt_with_payload("[1700000000]"), std::nullopt},
      {"not JSON", jwt_with_payload("exp=1"), std::nullopt},
      {"not base64url", "h.e+J/.s", std::nullopt},
      // "YR" carries one bit past the byte that "YQ" encodes.
      {"leftover bits", "h.YR.s", std::nullopt},
  };
  // The streamed name tells which row failed, since all rows share one assertion.
  for (const auto& c : cases) EXPECT_EQ(read_token_exp(c.token), c.exp) << c.name;
}

// The margin is inclusive. With `now` at 1'800'000'000 s and a 600 s margin, an expiry at
// 1'800'000'600 is exactly 600 s away and counts as near, while 1'800'000'601 is one second past
// the margin.
TEST(TokenExpiresWithin, ExpiryExactlyAtTheMarginCountsAsNear) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  EXPECT_TRUE(token_expires_within(jwt_expiring_at(1'800'000'600), 600s, now));
  EXPECT_FALSE(token_expires_within(jwt_expiring_at(1'800'000'601), 600s, now));
  // A token that has already expired is as near as a token can be, so it also counts as near.
  EXPECT_TRUE(token_expires_within(jwt_expiring_at(1'700'000'000), 600s, now));  // already expired
  // An unreadable expiry answers false: no renewal ahead of time, and only a 401 will renew such a
  // token.
  EXPECT_FALSE(token_expires_within("not-a-jwt", 600s, now));
  // `exp` 1.5 is refused as a fraction, so this token is treated like one without an expiry.
  EXPECT_FALSE(token_expires_within(jwt_with_payload(R"({"exp":1.5})"), 600s, now));
}

// A clock one million seconds before the epoch is read as zero, so an expiry at 600 is exactly one
// margin away and counts as near, while 601 is not.
TEST(TokenExpiresWithin, AClockBefore1970CountsAsZero) {
  auto before = std::chrono::system_clock::time_point(-std::chrono::seconds(1'000'000));
  EXPECT_TRUE(token_expires_within(jwt_expiring_at(600), 600s, before));
  EXPECT_FALSE(token_expires_within(jwt_expiring_at(601), 600s, before));
}

// The "Bearer " prefix needs the path to lie under "/v1/": "/v1" alone, and any "/api" path, get
// the raw token.
TEST(MakeAuthorizationValue, BearerOnlyUnderV1) {
  EXPECT_EQ(make_authorization_value("/v1/boards/b1/agents", "tok"), "Bearer tok");
  EXPECT_EQ(make_authorization_value("/api/user/agents", "tok"), "tok");
  EXPECT_EQ(make_authorization_value("/v1", "tok"), "tok");
}

// The status is appended in parentheses only when it is non-zero. A transport failure has status 0
// and shows its message alone.
TEST(PbError, DisplayShowsTheStatusOnlyWhenThereIsOne) {
  EXPECT_EQ((PbError{404, "The requested resource wasn't found.", json::object()}).display(),
            "The requested resource wasn't found. (404)");
  EXPECT_EQ((PbError{0, "could not reach the workspace: timed out", nullptr}).display(),
            "could not reach the workspace: timed out");
}

// ---- exchanges with a scripted server ----

class PbClientScripted : public ::testing::Test {
 protected:
  // An empty `base_url` means the fixture's own server; the session's user is always "u1".
  std::shared_ptr<PbClient> client_with(std::string token, std::string base_url = "") {
    return std::make_shared<PbClient>(base_url.empty() ? server_.base_url() : base_url,
                                      build_pb_http_client(), provider_,
                                      PbSession{std::move(token), "u1"});
  }

  // A fresh server per test, so the recorded requests start empty.
  test::HttpServer server_;
  // Unscripted, the provider answers every call with the failure "no session scripted".
  std::shared_ptr<ScriptedTokenProvider> provider_ = std::make_shared<ScriptedTokenProvider>();
};

// Each row pairs a server reply with the value or error the client must make of it.
TEST_F(PbClientScripted, AnswersBecomeValuesOrErrors) {
  struct Case {
    const char* name;
    test::Reply reply;
    std::expected<json, PbError> result;
  };
  std::vector<Case> cases;
  // A 204, an empty body or a body of white space gives JSON null, not a parse error.
  cases.push_back({"204 gives null", test::Reply::empty(204), json(nullptr)});
  cases.push_back({"empty body gives null", test::Reply::text(200, ""), json(nullptr)});
  cases.push_back({"white space gives null", test::Reply::text(200, " \r\n\t\xC2\xA0 "), json(nullptr)});
  // A body that is not JSON becomes a JSON string instead of failing.
  cases.push_back({"bare word becomes a string", test::Reply::text(200, "ok"), json("ok")});
  // The invalid byte 0xFF is replaced by U+FFFD (EF BF BD in UTF-8), and the bytes around it are
  // kept.
  cases.push_back({"bad UTF-8 is replaced", test::Reply::text(200, "a\xFF" "b"), json("a\xEF\xBF\xBD" "b")});
  // `ordered_json` compares objects with their key order, so this row proves the order "b", "a" is
  // kept.
  cases.push_back({"JSON keeps key order", test::Reply::text(200, R"({"b":1,"a":2})"),
                   json::parse(R"({"b":1,"a":2})")});
  // The message comes from the first of these that holds a string: "message", then a "detail"
  // string, then a "detail" object's "message". If none does, a fallback names the status and its
  // reason phrase.
  cases.push_back({"404 with message and data",
                   test::Reply::text(404, R"({"message":"The requested resource wasn't found.","data":{}})"),
                   std::unexpected(PbError{404, "The requested resource wasn't found.", json::object()})});
  // An empty "message" is still a string, so it is taken and "detail" is not read. With no "data"
  // field, `data` is null.
  cases.push_back({"empty message is taken", test::Reply::text(400, R"({"message":"","detail":"x"})"),
                   std::unexpected(PbError{400, "", nullptr})});
  cases.push_back({"detail text", test::Reply::text(400, R"({"detail":"bad"})"),
                   std::unexpected(PbError{400, "bad", nullptr})});
  cases.push_back({"detail object's message", test::Reply::text(400, R"({"detail":{"message":"bad"},"data":[1]})"),
                   std::unexpected(PbError{400, "bad", json::array({1})})});
  // A number in "message" is no message, so the fallback text is used.
  cases.push_back({"message not a string", test::Reply::text(400, R"({"message":5})"),
                   std::unexpected(PbError{400, "the workspace answered 400 Bad Request", nullptr})});
  // "data": null stays null in the error.
  cases.push_back({"data null is kept", test::Reply::text(409, R"({"data":null})"),
                   std::unexpected(PbError{409, "the workspace answered 409 Conflict", nullptr})});
  // An HTML page is not read as JSON, so its text never reaches the message.
  cases.push_back({"HTML error page", test::Reply::text(500, "<html>oops</html>", "text/html"),
                   std::unexpected(PbError{500, "the workspace answered 500 Internal Server Error", nullptr})});
  // A status with no reason phrase shows "<unknown status code>" in the fallback.
  cases.push_back({"unregistered status", test::Reply::text(599, "{}"),
                   std::unexpected(PbError{599, "the workspace answered 599 <unknown status code>", nullptr})});

  // One client serves every row; each row registers its reply on the same route before the
  // request.
  auto client = client_with("tok");
  for (auto& c : cases) {
    server_.on("GET", "/api/case", std::move(c.reply));
    auto result = run_async(send_pb_request(*client, "GET", "/api/case", nullptr));
    // ASSERT stops the test when the kind differs, since reading the value of an error, or the
    // error of a value, would be invalid.
    ASSERT_EQ(result.has_value(), c.result.has_value()) << c.name;
    if (result) {
      EXPECT_EQ(*result, *c.result) << c.name;
    } else {
      // The error fields are compared one by one; `answer_too_large` is not compared here.
      EXPECT_EQ(result.error().status, c.result.error().status) << c.name;
      EXPECT_EQ(result.error().message, c.result.error().message) << c.name;
      EXPECT_EQ(result.error().data, c.result.error().data) << c.name;
    }
  }
}

TEST_F(PbClientScripted, SendsTheTokenBodyAndUserAgent) {
  server_.on("POST", "/api/collections/cards/records", test::Reply::json(200, json::object()));
  server_.on("GET", "/v1/boards/b1/agents", test::Reply::json(200, json::object()));
  // A base address given with trailing slashes still gives one slash before the path.
  auto client = client_with("tok-1", server_.base_url() + "//");
  json body = json::parse(R"({"title":"T","n":[1,2]})");
  ASSERT_TRUE(run_async(send_pb_request(*client, "POST", "/api/collections/cards/records", &body)));
  ASSERT_TRUE(run_async(send_pb_request(*client, "GET", "/v1/boards/b1/agents", nullptr)));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/collections/cards/records");
  // The "/api" route gets the raw token, and the "/v1" route below gets "Bearer tok-1".
  EXPECT_EQ(requests[0].header("Authorization"), "tok-1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "VeltraneAgentHost/0.1.0");
  // The body is sent compact, with its keys in their given order.
  EXPECT_EQ(requests[0].body, R"({"title":"T","n":[1,2]})");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-1");
  // A request without a body sends no Content-Type.
  EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt);
}

TEST_F(PbClientScripted, ConnectingTakesAFirstSessionFromTheProvider) {
  // A provider failure on connecting comes back as the connect error, word for word.
  provider_->push(std::unexpected(std::string("the workspace gave no session (403 Forbidden)")));
  auto refused = run_async(connect_pb_client(server_.base_url(), provider_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the workspace gave no session (403 Forbidden)");

  provider_->push(PbSession{"tok-1", "user-1"});
  // The trailing slash is dropped from the stored base URL.
  auto client = run_async(connect_pb_client(server_.base_url() + "/", provider_));
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->base_url(), server_.base_url());
  EXPECT_EQ(run_async(read_pb_user_id(**client)), "user-1");
  // Both connects asked for a first session, so neither passed a rejected token.
  EXPECT_EQ(provider_->calls(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  server_.on("GET", "/api/x", test::Reply::json(200, json::object()));
  ASSERT_TRUE(run_async(send_pb_request(**client, "GET", "/api/x", nullptr)));
  // The client sends the token the provider gave, so no session is made up on the way.
  EXPECT_EQ(server_.requests().at(0).header("Authorization"), "tok-1");
}

// The head arrives but the body stops mid-JSON. This is a transport failure (status 0), not a
// server error or a partial value.
TEST_F(PbClientScripted, ABodyCutShortIsNoAnswer) {
  auto feed = std::make_shared<test::ChunkFeed>();
  feed->push(R"({"items":[{"id":)");
  feed->drop();
  server_.on("GET", "/api/cut", test::Reply::stream(feed));
  auto client = client_with("tok");
  auto result = run_async(send_pb_request(*client, "GET", "/api/cut", nullptr));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 0);
  EXPECT_THAT(result.error().message, ::testing::StartsWith("could not reach the workspace: "));
}

// An answer refused for its size came from a workspace that was reached: its text says what
// happened, and the error is marked so that a caller can ask for less.
TEST_F(PbClientScripted, AnAnswerRefusedForItsSizeSaysSoAndNotUnreachable) {
  server_.on("GET", "/api/wide", test::Reply::json(200, json{{"items", std::string(5'000, 'x')}}));
  server_.on("GET", "/api/narrow", test::Reply::json(200, json{{"items", "x"}}));
  // The answer limit is 4096 bytes; "/api/wide" carries 5000 characters of payload and
  // "/api/narrow" fits well within it.
  auto http = std::make_shared<const base::HttpClient>(base::HttpClientOptions{.answer_limits = {.api = 4'096}});
  auto client = std::make_shared<PbClient>(server_.base_url(), http, provider_, PbSession{"tok", "u1"});
  auto wide = run_async(send_pb_request(*client, "GET", "/api/wide", nullptr));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().status, 0);
  // Status 0, so `display` shows the message alone, and the message names the limit rather than
  // the address.
  EXPECT_EQ(wide.error().display(), "the workspace's answer is larger than 4096 bytes");
  EXPECT_TRUE(wide.error().answer_too_large);
  // A failure of the transport is no such refusal.
  server_.stop();
  auto unreachable = run_async(send_pb_request(*client, "GET", "/api/narrow", nullptr));
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(unreachable.error().answer_too_large);
  EXPECT_THAT(unreachable.error().message, ::testing::StartsWith("could not reach the workspace: "));
}

TEST_F(PbClientScripted, RedirectsAreNotFollowed) {
  // The 302 comes back as an error carrying its status, and no request is ever made to the
  // Location.
  server_.on("GET", "/api/moved", test::Reply::empty(302).with_header("Location", "/api/elsewhere"));
  auto client = client_with("tok");
  auto result = run_async(send_pb_request(*client, "GET", "/api/moved", nullptr));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 302);
  EXPECT_TRUE(server_.requests("GET", "/api/elsewhere").empty());
}

// The message must leak neither the host, the port, the token, the path nor the query string.
TEST_F(PbClientScripted, ARefusedConnectionNamesNeitherAddressNorToken) {
  std::string address = server_.base_url();
  std::string port = std::to_string(server_.port());
  server_.stop();
  auto client = client_with("secret-token", address);
  auto result = run_async(send_pb_request(*client, "GET", "/api/collections/x/records?filter=q", nullptr));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 0);
  EXPECT_THAT(result.error().message, ::testing::StartsWith("could not reach the workspace: "));
  EXPECT_EQ(result.error().display(), result.error().message);
  for (const std::string& secret : {std::string("127.0.0.1"), port, std::string("secret-token"),
                                    std::string("/api/"), std::string("filter")}) {
    EXPECT_THAT(result.error().message, ::testing::Not(::testing::HasSubstr(secret)));
  }
  // A transport failure is no 401, so the provider is never asked.
  EXPECT_TRUE(provider_->calls().empty());
}

// The first 401 calls the provider with the refused "tok-1" and repeats the request with "tok-2".
// The second 401 is returned as it is, with its own message "second", and brings no further
// renewal.
TEST_F(PbClientScripted, A401RenewsOnceAndASecond401IsReturned) {
  server_.once("GET", "/api/x", test::Reply::text(401, R"({"message":"first"})"));
  server_.once("GET", "/api/x", test::Reply::text(401, R"({"message":"second"})"));
  provider_->push(PbSession{"tok-2", "u1"});
  auto client = client_with("tok-1");
  auto result = run_async(send_pb_request(*client, "GET", "/api/x", nullptr));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "second");
  EXPECT_EQ(provider_->calls(), (std::vector<std::optional<std::string>>{"tok-1"}));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Authorization"), "tok-2");
}

// When renewal after a 401 fails, the error keeps status 401 but takes the provider's text as its
// message and drops the 401's data.
TEST_F(PbClientScripted, AProviderFailureAfter401BecomesThe401sMessage) {
  server_.on("POST", "/api/x", test::Reply::text(401, R"({"message":"expired","data":{"a":1}})"));
  provider_->push(std::unexpected(std::string("agents_off")));
  auto client = client_with("tok-1");
  json body = json::object();
  auto result = run_async(send_pb_request(*client, "POST", "/api/x", &body));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 401);
  EXPECT_EQ(result.error().data, nullptr);
  EXPECT_EQ(result.error().display(), "agents_off (401)");
  // A failed renewal leaves the old session in place.
  EXPECT_EQ(run_async(read_pb_token(*client)).token, "tok-1");  // unchanged after a failure
}

// The token has 60 s left, so it is renewed before the first request, with `nullopt`. That renewed
// token is refused by the 401 and named in the second call, and the request is sent again with
// "third" and the same body.
TEST_F(PbClientScripted, ARenewedTokenThatIsRefusedIsNamedInTheSecondRenewal) {
  std::string near = jwt_expiring_at(unix_now() + 60);
  std::string renewed = jwt_expiring_at(unix_now() + 3600);
  server_.once("PATCH", "/api/x", test::Reply::text(401, "{}"));
  server_.on("PATCH", "/api/x", test::Reply::json(200, json{{"ok", true}}));
  provider_->push(PbSession{renewed, "u1"});
  provider_->push(PbSession{"third", "u1"});
  auto client = client_with(near);
  json body = json{{"title", "t"}};
  auto result = run_async(send_pb_request(*client, "PATCH", "/api/x", &body));
  ASSERT_TRUE(result);
  EXPECT_EQ(provider_->calls(), (std::vector<std::optional<std::string>>{std::nullopt, renewed}));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), renewed);
  EXPECT_EQ(requests[1].header("Authorization"), "third");
  EXPECT_EQ(requests[1].body, R"({"title":"t"})");  // the same body again
  // After the exchange the client keeps the last session the provider gave.
  EXPECT_EQ(run_async(read_pb_token(*client)), (PbSession{"third", "u1"}));
}

// A renewal ahead of expiry that fails is not an error: the request still goes out with the near
// token, and only that one provider call is made.
TEST_F(PbClientScripted, AFailedRenewalAheadOfExpiryIsDropped) {
  std::string near = jwt_expiring_at(unix_now() + 60);
  server_.on("GET", "/api/x", test::Reply::json(200, json::array()));
  provider_->push(std::unexpected(std::string("workspace unreachable")));
  auto client = client_with(near);
  auto result = run_async(send_pb_request(*client, "GET", "/api/x", nullptr));
  ASSERT_TRUE(result);
  EXPECT_EQ(server_.requests()[0].header("Authorization"), near);
  EXPECT_EQ(provider_->calls().size(), 1u);
}

// The token's expiry is read once, but judged against the time of each request: the same token
// comes due as the clock moves on.
TEST_F(PbClientScripted, TheSameTokenIsRenewedOnceTheClockBringsItNearItsExpiry) {
  // The token has an hour left by the real clock; the client reads time from the shared `now`, so
  // moving `now` ages the token without waiting.
  const std::string token = jwt_expiring_at(unix_now() + 3600);
  server_.on("GET", "/api/x", test::Reply::json(200, json::array()));
  provider_->push(PbSession{"renewed", "u1"});
  // Held in a shared_ptr so the lambda, copied into the client, sees every later change to `*now`.
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  auto client = std::make_shared<PbClient>(server_.base_url(), build_pb_http_client(), provider_,
                                           PbSession{token, "u1"}, [now] { return *now; });
  // With 3600 s left the token is not near, so the first request needs no renewal.
  ASSERT_TRUE(run_async(send_pb_request(*client, "GET", "/api/x", nullptr)));
  EXPECT_TRUE(provider_->calls().empty());
  *now += std::chrono::minutes(55);  // within the renewal margin of its expiry
  ASSERT_TRUE(run_async(send_pb_request(*client, "GET", "/api/x", nullptr)));
  EXPECT_EQ(provider_->calls(), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(server_.requests()[0].header("Authorization"), token);
  EXPECT_EQ(server_.requests()[1].header("Authorization"), "renewed");
}

// `exp` 1.0 is unreadable, so the token is never judged near and a successful request makes no
// provider call.
TEST_F(PbClientScripted, ATokenWithoutReadableExpiryIsOnlyRenewedAfter401) {
  server_.on("GET", "/api/x", test::Reply::json(200, json::array()));
  auto client = client_with(jwt_with_payload(R"({"exp":1.0})"));
  ASSERT_TRUE(run_async(send_pb_request(*client, "GET", "/api/x", nullptr)));
  EXPECT_TRUE(provider_->calls().empty());
}

// The client's exchange runs on its own io_context thread, so this thread can abort it while the
// server holds back its answer.
TEST_F(PbClientScripted, AnAbortedTaskEndsItsExchangeAtOnce) {
  test::Reply slow = test::Reply::json(200, json::object());
  slow.delay = 60s;  // stopping the server ends it
  server_.on("GET", "/api/slow", slow);
  auto client = client_with("tok");
  boost::asio::io_context io;
  // The work guard keeps `io.run()` from returning before the task is spawned.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  // Shared and atomic because the coroutine sets it on the runner thread while this thread reads
  // it.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto task = base::async::spawn_task(io.get_executor(), [client, answered]() -> boost::asio::awaitable<void> {
    [[maybe_unused]] auto result = co_await send_pb_request(*client, "GET", "/api/slow", nullptr);
    answered->store(true);
  });
  // Waiting until the server has the request ensures the abort falls in the middle of the
  // exchange.
  ASSERT_TRUE(server_.wait_for("GET", "/api/slow", 60s));
  auto start = std::chrono::steady_clock::now();
  task.abort();
  // Polls for up to the full minute so that a slow abort fails the time check below and does not
  // hang the test.
  while (!task.is_finished() && std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(task.is_finished());
  // Under 3 s proves the abort cut the wait short rather than letting the 60 s delay run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // not the minute the answer would take
  // The task ends as at any other wait: with operation_aborted, not with an answer.
  EXPECT_FALSE(answered->load());
  // Dropping the guard lets `run()` return once the io_context runs out of work, so `join` can
  // finish.
  work.reset();
  runner.join();
}

// ---- against a real PocketBase ----

class PbClientReal : public ::testing::Test {
 protected:
  // One PocketBase serves the whole suite; it is created before the first test and deleted after
  // the last.
  static void SetUpTestSuite() { pb_ = new test::PocketBase(); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }

  // The session carries the real user's id, so user-scoped endpoints answer for that user.
  std::shared_ptr<PbClient> client_with(std::string token) {
    return std::make_shared<PbClient>(pb_->base_url(), build_pb_http_client(), provider_,
                                      PbSession{std::move(token), pb_->user_id()});
  }

  static test::PocketBase* pb_;
  std::shared_ptr<ScriptedTokenProvider> provider_ = std::make_shared<ScriptedTokenProvider>();
};
// Defines the suite's static pointer, null until `SetUpTestSuite` runs.
test::PocketBase* PbClientReal::pb_ = nullptr;

TEST_F(PbClientReal, ATokenNearExpiryIsRenewedBeforeTheRequest) {
  // The backend would refuse this token, so only a renewal ahead of the request lets it pass
  // without a 401.
  std::string near = test::with_broken_signature(pb_->user_token(300s));
  std::string fresh = pb_->user_token(1h);
  provider_->push(PbSession{fresh, pb_->user_id()});
  auto client = client_with(near);
  auto agents = run_async(send_pb_request(*client, "GET", "/api/user/agents", nullptr));
  ASSERT_TRUE(agents) << agents.error().display();
  EXPECT_TRUE(agents->at("agents").is_array());
  // A single call with `nullopt` shows the renewal came ahead of the request, not after a 401.
  EXPECT_EQ(provider_->calls(), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(run_async(read_pb_token(*client)).token, fresh);
}

TEST_F(PbClientReal, A401RenewsOnceAndRepeatsTheRequestOnce) {
  // An hour-long token is not near expiry, so it is sent as it is, and its broken signature draws
  // the 401 that triggers the renewal.
  std::string refused = test::with_broken_signature(pb_->user_token(1h));
  std::string fresh = pb_->user_token(1h);
  provider_->push(PbSession{fresh, pb_->user_id()});
  auto client = client_with(refused);
  json body{{"title", "renewed"}};
  auto created = run_async(send_pb_request(*client, "POST", "/api/collections/cards/records", &body));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->at("title"), "renewed");
  // The provider was called once, with the refused token, and the POST then succeeded with the
  // fresh one.
  EXPECT_EQ(provider_->calls(), (std::vector<std::optional<std::string>>{refused}));
}

TEST_F(PbClientReal, TheWebApplicationsAgentEndpoints) {
  // The time in the email keeps the address distinct from users made by earlier runs against the
  // same backend.
  std::string agent = pb_->create_user(fmt::format("agent-{}@veltrane.test", unix_now()),
                                       json{{"owner", pb_->user_id()}, {"name", "Coder"}, {"agent_acp_brand", "claude"}});
  auto client = client_with(pb_->user_token());
  auto agents = run_async(send_pb_request(*client, "GET", "/api/user/agents", nullptr));
  ASSERT_TRUE(agents) << agents.error().display();
  ASSERT_EQ(agents->at("agents").size(), 1u);
  EXPECT_EQ(agents->at("agents")[0].at("id"), agent);
  EXPECT_EQ(agents->at("agents")[0].at("agent_acp_brand"), "claude");

  // The request asks to mint a token for the agent user, and the answer's "raw_token" is used
  // below as a session token.
  json mint{{"name", "Veltrane Helper"}, {"scope", "write"}, {"kind", "desktop"}, {"machine", "pc"}, {"user_id", agent}};
  auto minted = run_async(send_pb_request(*client, "POST", "/api/user/tokens", &mint));
  ASSERT_TRUE(minted) << minted.error().display();
  std::string raw_token = minted->at("raw_token");
  // The minted token signs in as the agent, who owns no agents of its own.
  auto as_agent = client_with(raw_token);
  auto none = run_async(send_pb_request(*as_agent, "GET", "/api/user/agents", nullptr));
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->at("agents").empty());

  json stranger = mint;
  // The user is not one of its own agents, so minting for it answers 404.
  stranger["user_id"] = pb_->user_id();  // not one of the user's agents
  auto refused = run_async(send_pb_request(*client, "POST", "/api/user/tokens", &stranger));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 404);
}

TEST_F(PbClientReal, TheServersOwnErrorsAreRead) {
  auto client = client_with(pb_->user_token());
  // A record id that does not exist draws PocketBase's own 404 body, which carries both a message
  // and empty data.
  auto missing = run_async(send_pb_request(*client, "GET", "/api/collections/cards/records/nosuchrecord000", nullptr));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "The requested resource wasn't found. (404)");
  EXPECT_EQ(missing.error().data, json::object());

  // The agents endpoint refuses a request without a valid session, and a refused renewal ends it.
  provider_->push(std::unexpected(std::string("agents_off")));
  // The broken signature draws a 401, and the scripted provider failure then turns it into
  // "agents_off (401)".
  auto refused = client_with(test::with_broken_signature(pb_->user_token()));
  auto agents = run_async(send_pb_request(*refused, "GET", "/api/user/agents", nullptr));
  ASSERT_FALSE(agents);
  EXPECT_EQ(agents.error().display(), "agents_off (401)");
}

}  // namespace
}  // namespace veltrane::host
