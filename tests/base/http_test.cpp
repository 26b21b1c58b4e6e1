#include "base/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/http_server.hpp"

namespace veltrane::base {
namespace {

using namespace std::chrono_literals;
using test::ChunkFeed;
using test::HttpServer;
using test::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

HttpClient make_client() { return HttpClient({.user_agent = "VeltraneHelper/test", .connect_timeout = 2s, .total_timeout = 10s}); }

HttpRequest request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

TEST(Http, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  HttpServer server;
  server.on("POST", "/v1/things", Reply::json(201, {{"id", "t1"}}).with_header("X-Request-Id", "abc"));
  auto req = request("POST", server.base_url() + "/v1/things?kind=full&x=a%20b");
  req.headers = {{"Authorization", "Helper s3cret"}, {"Content-Type", "application/json"}};
  req.body = R"({"name":"n"})";

  auto answer = make_client().send(req);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->reason, "Created");
  EXPECT_EQ(answer->header("x-request-id"), "abc");
  EXPECT_EQ(answer->header("content-type"), "application/json");
  EXPECT_EQ(answer->body, R"({"id":"t1"})");

  auto seen = server.wait_for("POST", "/v1/things");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->query, "kind=full&x=a%20b");
  EXPECT_EQ(seen->param("x"), "a b");
  EXPECT_EQ(seen->header("authorization"), "Helper s3cret");
  EXPECT_EQ(seen->header("User-Agent"), "VeltraneHelper/test");
  EXPECT_EQ(seen->header("Content-Type"), "application/json");
  EXPECT_EQ(seen->body, R"({"name":"n"})");
  EXPECT_FALSE(seen->header("Expect"));
}

TEST(Http, MethodsAndBodies) {
  struct Case {
    const char* method;
    const char* body;
    bool content_length_zero;  // an empty body is still sent as one
  };
  const Case cases[] = {
      {"GET", "", false}, {"DELETE", "", false}, {"POST", "", true},
      {"PUT", "abc", false}, {"PATCH", "{}", false}, {"DELETE", "x", false},
  };
  HttpServer server;
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) server.on(method, "/r", Reply::empty(204));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " '" + c.body + "'");
    server.clear_requests();
    auto req = request(c.method, server.base_url() + "/r");
    req.body = c.body;
    auto answer = make_client().send(req);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, 204);
    EXPECT_EQ(answer->reason, "No Content");
    auto seen = server.wait_for(c.method, "/r");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->body, c.body);
    // No form content type made up for a body the caller did not type.
    EXPECT_FALSE(seen->header("Content-Type"));
    if (c.content_length_zero) {
      EXPECT_EQ(seen->header("Content-Length"), "0");
    }
  }
}

TEST(Http, ErrorStatusesAreAnswersNotFailures) {
  HttpServer server;
  server.on("GET", "/missing", Reply::json(404, {{"detail", "no"}}));
  server.on("GET", "/odd", Reply::text(599, "x"));
  auto client = make_client();
  auto missing = client.send(request("GET", server.base_url() + "/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->reason, "Not Found");
  EXPECT_EQ(missing->body, R"({"detail":"no"})");
  auto odd = client.send(request("GET", server.base_url() + "/odd"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 599);
}

TEST(Http, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(410), "Gone");
  EXPECT_EQ(reason_phrase(422), "Unprocessable Entity");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(599), "");
}

TEST(Http, TotalTimeOut) {
  HttpServer server;
  server.on("GET", "/slow", Reply::json(200, {}).after(5s));
  auto req = request("GET", server.base_url() + "/slow");
  req.total_timeout = 200ms;
  auto started = std::chrono::steady_clock::now();
  auto answer = make_client().send(req);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpError::Kind::timed_out);
  EXPECT_EQ(answer.error().text(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(Http, TransportFailuresHaveFixedTexts) {
  // A port that was just free: nothing listens there.
  std::string closed_url;
  {
    HttpServer gone;
    closed_url = gone.base_url() + "/x";
  }
  HttpServer server;
  server.on("GET", "/drop", Reply::dropped());
  struct Case {
    const char* name;
    std::string url;
    HttpError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"refused", closed_url, HttpError::Kind::connection_refused, "connection refused"},
      {"dropped", server.base_url() + "/drop", HttpError::Kind::connection_closed,
       "the server closed the connection without answering"},
      {"not a URL", "http://exa mple.invalid:99999/x", HttpError::Kind::invalid_address, "the address is not valid"},
      {"scheme", "ftp://127.0.0.1/x", HttpError::Kind::unsupported_scheme, "the address's scheme is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request("GET", c.url);
    req.headers = {{"Authorization", "Helper topsecretvalue"}};
    auto answer = make_client().send(req);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind);
    EXPECT_EQ(answer.error().text(), c.text);
  }
}

TEST(Http, FailureTextNamesNeitherAddressNorSecret) {
  HttpServer server;
  server.on("GET", "/slow", Reply::json(200, {}).after(5s));
  server.on("GET", "/drop", Reply::dropped());
  const std::string port = std::to_string(server.port());
  for (const char* path : {"/slow", "/drop"}) {
    auto req = request("GET", server.base_url() + path + "?token=querysecret");
    req.total_timeout = 150ms;
    req.headers = {{"Authorization", "Helper topsecretvalue"}};
    auto answer = make_client().send(req);
    ASSERT_FALSE(answer);
    const auto& text = answer.error().text();
    EXPECT_THAT(text, Not(HasSubstr("127.0.0.1")));
    EXPECT_THAT(text, Not(HasSubstr(port)));
    EXPECT_THAT(text, Not(HasSubstr("querysecret")));
    EXPECT_THAT(text, Not(HasSubstr("topsecretvalue")));
    EXPECT_THAT(text, Not(HasSubstr(path)));
  }
}

TEST(Http, StreamsTheBodyInPiecesAfterTheHead) {
  HttpServer server;
  server.on("GET", "/stream", Reply::stream({"one\n", "two\n", "three\n"}, 20ms).with_header("X-Kind", "lines"));
  std::vector<std::string> events;
  auto req = request("GET", server.base_url() + "/stream");
  req.on_response = [&](const HttpResponse& head) {
    events.push_back("head " + std::to_string(head.status) + " " + head.header("X-Kind").value_or("?"));
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    events.emplace_back(chunk);
    return true;
  };
  auto answer = make_client().send(req);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->body, "");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "head 200 lines");
  std::string joined;
  for (size_t i = 1; i < events.size(); ++i) joined += events[i];
  EXPECT_EQ(joined, "one\ntwo\nthree\n");
  EXPECT_GE(events.size(), 3u);  // the pieces arrived separately, not as one body at the end
}

TEST(Http, CallbacksCanEndTheTransfer) {
  HttpServer server;
  auto feed = std::make_shared<ChunkFeed>();
  server.on("GET", "/stream", Reply::stream(feed));
  feed->push("first");
  feed->push("second");

  auto req = request("GET", server.base_url() + "/stream");
  int pieces = 0;
  req.on_body = [&](std::string_view) { return ++pieces < 1; };
  auto answer = make_client().send(req);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpError::Kind::aborted);
  EXPECT_EQ(pieces, 1);

  auto refused_head = request("GET", server.base_url() + "/stream");
  bool got_body = false;
  refused_head.on_response = [](const HttpResponse&) { return false; };
  refused_head.on_body = [&](std::string_view) { return got_body = true; };
  auto refused = make_client().send(refused_head);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::aborted);
  EXPECT_FALSE(got_body);
}

TEST(Http, StopFromAnotherThreadEndsAnOpenStreamPromptly) {
  HttpServer server;
  auto feed = std::make_shared<ChunkFeed>();
  server.on("GET", "/events", Reply::stream(feed));
  feed->push("hello");

  std::stop_source stop;
  std::promise<void> first_piece;
  auto req = request("GET", server.base_url() + "/events");
  req.total_timeout = 0ms;  // a long-lived stream
  req.stop = stop.get_token();
  bool signalled = false;
  req.on_body = [&](std::string_view) {
    if (!signalled) first_piece.set_value();
    signalled = true;
    return true;
  };
  auto client = make_client();
  auto result = std::async(std::launch::async, [&] { return client.send(req); });
  ASSERT_EQ(first_piece.get_future().wait_for(5s), std::future_status::ready);
  auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  auto answer = result.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpError::Kind::aborted);
}

TEST(Http, StreamDroppedMidwayIsAFailure) {
  HttpServer server;
  auto feed = std::make_shared<ChunkFeed>();
  server.on("GET", "/events", Reply::stream(feed));
  feed->push("partial");
  feed->drop();
  std::string got;
  auto req = request("GET", server.base_url() + "/events");
  req.on_body = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  auto answer = make_client().send(req);
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().kind,
              ::testing::AnyOf(HttpError::Kind::answer_cut_short, HttpError::Kind::receive_failed));
  EXPECT_EQ(got, "partial");
}

TEST(Http, RedirectsAreNotFollowedUnlessAsked) {
  HttpServer server;
  server.on("GET", "/old", Reply::text(302, "moved").with_header("Location", "/new"));
  server.on("GET", "/new", Reply::text(200, "here"));
  auto client = make_client();

  auto plain = client.send(request("GET", server.base_url() + "/old"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header("Location"), "/new");
  EXPECT_EQ(plain->body, "moved");
  EXPECT_TRUE(server.requests("GET", "/new").empty());

  auto req = request("GET", server.base_url() + "/old");
  req.follow_redirects = true;
  int heads = 0;
  req.on_response = [&](const HttpResponse& head) {
    ++heads;
    return head.status == 200;  // the redirect's own head is never shown
  };
  auto followed = client.send(req);
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");
  EXPECT_EQ(followed->url, server.base_url() + "/new");
  EXPECT_EQ(heads, 1);
}

TEST(Http, FollowedRedirectsKeepCredentialsWithTheirOrigin) {
  HttpServer home;
  HttpServer elsewhere;
  home.on("GET", "/same", Reply::empty(307).with_header("Location", "/final"));
  home.on("GET", "/away", Reply::empty(302).with_header("Location", elsewhere.base_url() + "/final"));
  home.on("GET", "/final", Reply::text(200, "home"));
  elsewhere.on("GET", "/final", Reply::empty(302).with_header("Location", home.base_url() + "/final"));
  auto client = make_client();

  auto same = request("GET", home.base_url() + "/same");
  same.follow_redirects = true;
  same.headers = {{"Authorization", "Helper s3cret"}, {"X-Other", "kept"}};
  ASSERT_TRUE(client.send(same));
  auto at_final = home.wait_for("GET", "/final");
  ASSERT_TRUE(at_final);
  EXPECT_EQ(at_final->header("Authorization"), "Helper s3cret");

  home.clear_requests();
  auto away = same;
  away.url = home.base_url() + "/away";
  auto answer = client.send(away);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->body, "home");
  auto there = elsewhere.wait_for("GET", "/final");
  ASSERT_TRUE(there);
  EXPECT_FALSE(there->header("Authorization"));
  EXPECT_EQ(there->header("X-Other"), "kept");
  // Back at the first origin after leaving it: still without the secret.
  auto back = home.wait_for("GET", "/final");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->header("Authorization"));
}

TEST(Http, RedirectMethodRulesAndLimit) {
  HttpServer server;
  server.on("POST", "/see-other", Reply::empty(303).with_header("Location", "/target"));
  server.on("POST", "/temporary", Reply::empty(307).with_header("Location", "/target"));
  server.on("GET", "/target", Reply::text(200, "got"));
  server.on("POST", "/target", Reply::text(200, "posted"));
  server.on("GET", "/loop", Reply::empty(302).with_header("Location", "/loop"));
  auto client = make_client();

  auto post = request("POST", server.base_url() + "/see-other");
  post.follow_redirects = true;
  post.body = "data";
  post.headers = {{"Content-Type", "text/plain"}};
  auto see_other = client.send(post);
  ASSERT_TRUE(see_other);
  EXPECT_EQ(see_other->body, "got");

  post.url = server.base_url() + "/temporary";
  auto temporary = client.send(post);
  ASSERT_TRUE(temporary);
  EXPECT_EQ(temporary->body, "posted");
  auto reposted = server.wait_for("POST", "/target");
  ASSERT_TRUE(reposted);
  EXPECT_EQ(reposted->body, "data");

  auto loop = request("GET", server.base_url() + "/loop");
  loop.follow_redirects = true;
  loop.max_redirects = 3;
  auto looped = client.send(loop);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, HttpError::Kind::too_many_redirects);
  EXPECT_EQ(server.requests("GET", "/loop").size(), 4u);
}

TEST(Http, OneClientServesManyThreads) {
  HttpServer server;
  server.on("GET", "/n/*", [](const test::RecordedRequest& r) { return Reply::text(200, r.path.substr(3)); });
  auto client = make_client();
  std::atomic<int> right{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto id = std::to_string(t * 10 + i);
        auto answer = client.send(request("GET", server.base_url() + "/n/" + id));
        if (answer && answer->body == id) ++right;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(right.load(), 30);
}

}  // namespace
}  // namespace veltrane::base
