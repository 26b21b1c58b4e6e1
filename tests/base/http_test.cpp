/*
 * Drives HttpClient against an in-process HttpServer that records each request along with the
 * client port that carried it. That port lets tests tell which pooled connection served which
 * call. Tests cover how requests are sent, fixed error kinds and texts, whole, idle and paced time
 * limits, streaming callbacks and aborts, per-kind answer size limits, redirect rules, and
 * connection reuse across threads and client copies. Helpers read this process's open descriptors
 * under /proc/self/fd to count client-side sockets. gated_calls forces several calls to overlap,
 * so each must hold a connection of its own.
 */
#include "base/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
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

// Gives each caller a new client with short connect and whole-request limits, so a hanging test
// fails quickly. Separate clients do not share a pool, so every call here starts without idle
// connections.
HttpClient make_client() { return HttpClient({.user_agent = "VeltraneHelper/test", .connect_timeout = 2s, .total_timeout = 10s}); }

HttpRequest request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// Returns the remote port (peer) or local port of the socket, or -1 when the query fails or the
// socket is not IPv4. A descriptor that is not a socket fails the query and so also gives -1.
int port_of(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0 || address.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// How many connections this process holds open to `port` as a client: the sockets the client
// keeps, seen from its own side.
int client_connections_to(std::uint16_t port) {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Names that are not plain numbers ('.' and '..') and the descriptor that opendir itself holds
    // are skipped.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    // Both ends of each loopback connection live in this process. Requiring the local port to
    // differ from the server's port leaves out the server's accepted sockets and counts only the
    // client's.
    if (port_of(static_cast<int>(fd), true) == port && port_of(static_cast<int>(fd), false) != port) ++count;
  }
  closedir(dir);
  return count;
}

// The connection (the client's port) that carried the last request to `path`.
int connection_of(const HttpServer& server, std::string_view path) {
  // The last recorded request is used, so after several calls to one path this names the most
  // recent connection; -1 when none reached the server.
  auto seen = server.requests("", path);
  return seen.empty() ? -1 : seen.back().remote_port;
}

std::set<int> connections_of(const std::vector<test::RecordedRequest>& requests) {
  std::set<int> ports;
  // The set collapses all requests a connection carried into one entry, so its size is the number
  // of distinct connections used.
  for (const auto& r : requests) ports.insert(r.remote_port);
  return ports;
}

// `count` calls at once to "/gate/<i>", which answers only when all of them have arrived, so
// each call holds a connection of its own while the others are open.
int gated_calls(const HttpClient& client, HttpServer& server, int count) {
  server.on("GET", "/gate/*", [&server, count](const test::RecordedRequest& r) {
    bool all = server.wait_for("GET", "/gate/*", 5s, static_cast<std::size_t>(count)).has_value();
    return all ? Reply::text(200, r.path.substr(6)) : Reply::empty(503);
  });
  std::atomic<int> right{0};
  {
    // The jthreads join when this block ends, so right is final before it is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        auto answer = client.send(request("GET", server.base_url() + "/gate/" + std::to_string(i)));
        if (answer && answer->status == 200 && answer->body == std::to_string(i)) ++right;
      });
    }
  }
  return right.load();
}

TEST(Http, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  HttpServer server;
  server.on("POST", "/v1/things", Reply::json(201, {{"id", "t1"}}).with_header("X-Request-Id", "abc"));
  // The query carries a percent-escape, which must reach the server exactly as written.
  auto req = request("POST", server.base_url() + "/v1/things?kind=full&x=a%20b");
  req.headers = {{"Authorization", "Helper s3cret"}, {"Content-Type", "application/json"}};
  req.body = R"({"name":"n"})";

  auto answer = make_client().send(req);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->reason, "Created");
  // Header lookup ignores case: the server set X-Request-Id, and the test asks for x-request-id.
  EXPECT_EQ(answer->header("x-request-id"), "abc");
  EXPECT_EQ(answer->header("content-type"), "application/json");
  EXPECT_EQ(answer->body, R"({"id":"t1"})");

  auto seen = server.wait_for("POST", "/v1/things");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->query, "kind=full&x=a%20b");
  // query keeps the escape as sent, while param decodes it, so %20 becomes a space.
  EXPECT_EQ(seen->param("x"), "a b");
  EXPECT_EQ(seen->header("authorization"), "Helper s3cret");
  EXPECT_EQ(seen->header("User-Agent"), "VeltraneHelper/test");
  EXPECT_EQ(seen->header("Content-Type"), "application/json");
  EXPECT_EQ(seen->body, R"({"name":"n"})");
  // The client adds no Expect header for the body, so it does not wait for the server to agree
  // before sending it.
  EXPECT_FALSE(seen->header("Expect"));
}

TEST(Http, NoProxyOptionIgnoresTheProxyVariables) {
  HttpServer server;
  server.on("GET", "/here", Reply::text(204, ""));
  // A proxy that nobody answers on: a request through it fails.
  const char* saved = std::getenv("http_proxy");
  const std::string old = saved ? saved : "";
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  HttpClientOptions direct;
  direct.use_proxy = false;
  auto answer = HttpClient(direct).send(request("GET", server.base_url() + "/here"));
  // The default client goes through the proxy at port 1, where nothing answers. Its failure proves
  // the variable was in force while the direct client ignored it.
  auto proxied = HttpClient().send(request("GET", server.base_url() + "/here"));
  if (saved) {
    ::setenv("http_proxy", old.c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 204);
  EXPECT_FALSE(proxied) << "the default client honours http_proxy";
}

TEST(Http, MethodsAndBodies) {
  struct Case {
    const char* method;
    const char* body;
    bool content_length_zero;  // an empty body is still sent as one
  };
  // Methods are paired with empty and non-empty bodies. Only the empty POST is checked for an
  // explicit Content-Length of 0.
  const Case cases[] = {
      {"GET", "", false}, {"DELETE", "", false}, {"POST", "", true},
      {"PUT", "abc", false}, {"PATCH", "{}", false}, {"DELETE", "x", false},
  };
  HttpServer server;
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) server.on(method, "/r", Reply::empty(204));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " '" + c.body + "'");
    // Clearing between cases makes wait_for see only this case's request.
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
  // 599 has no known reason phrase but is still returned as an answer, not as an error.
  EXPECT_EQ(odd->status, 599);
}

TEST(Http, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(410), "Gone");
  EXPECT_EQ(reason_phrase(422), "Unprocessable Entity");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  // A status without a known phrase gives an empty string rather than an error.
  EXPECT_EQ(reason_phrase(599), "");
}

TEST(Http, TotalTimeOut) {
  HttpServer server;
  server.on("GET", "/slow", Reply::json(200, {}).after(5s));
  auto req = request("GET", server.base_url() + "/slow");
  // The request's own 200 ms limit overrides the client's 10 s. Ending within 2 s shows the call
  // gave up long before the server's 5 s delay.
  req.total_timeout = 200ms;
  auto started = std::chrono::steady_clock::now();
  auto answer = make_client().send(req);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpError::Kind::timed_out);
  EXPECT_EQ(answer.error().text(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(Http, IdleTimeOutBoundsEachWaitNotTheWholeCall) {
  HttpServer server;
  // Five pieces 150 ms apart: 600 ms in all, never 400 ms without a byte.
  server.on("GET", "/drip", Reply::stream({"a", "b", "c", "d", "e"}, 150ms));
  server.on("GET", "/silent", Reply::json(200, {}).after(5s));
  auto feed = std::make_shared<ChunkFeed>();
  server.on("GET", "/stalls", Reply::stream(feed));
  feed->push("first");

  auto drip = request("GET", server.base_url() + "/drip");
  drip.total_timeout = 0ms;
  // Each 150 ms gap is under the 400 ms idle limit, so the body arrives whole although it takes
  // 600 ms in all: the idle wait starts again with every piece.
  drip.idle_timeout = 400ms;
  auto answer = make_client().send(drip);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->body, "abcde");

  // /silent never sends its head, and /stalls sends one piece and then nothing. Both must end as
  // timed_out once 300 ms pass without a byte, well before 4 s.
  for (const char* path : {"/silent", "/stalls"}) {
    SCOPED_TRACE(path);
    auto req = request("GET", server.base_url() + path);
    req.total_timeout = 0ms;
    req.idle_timeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto failed = make_client().send(req);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HttpError::Kind::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  }
  // Ending the feed lets the server finish the stalled stream before the server is destroyed.
  feed->end();
}

// A paced call bounds silence, not length. The head must come within its limit, and the wait
// for it is no slowness of the body (a long poll's hold); the body then goes on as long as it
// keeps moving, past the whole-request limit, and is given up once a window brings too little
// of it: nothing at all, or a trickle under the rate.
TEST(Http, APacedCallBoundsTheWaitForTheHeadAndThePaceOfTheBody) {
  HttpServer server;
  // 40 pieces of 2 KiB 50 ms apart: 2 s in all, some 40 KB/s.
  server.on("GET", "/steady", Reply::stream(std::vector<std::string>(40, std::string(2048, 's')), 50ms));
  server.on("GET", "/held", Reply::json(200, {{"held", true}}).after(1500ms));
  server.on("GET", "/late", Reply::json(200, {}).after(20s));
  auto feed = std::make_shared<ChunkFeed>();
  feed->push("head and a first piece");
  server.on("GET", "/stalls", Reply::stream(feed));
  // A byte every 100 ms: 10 bytes a second, for 20 s.
  server.on("GET", "/trickle", Reply::stream(std::vector<std::string>(200, "t"), 100ms));

  struct Case {
    const char* path;
    std::chrono::milliseconds head_within;
    std::optional<std::size_t> body_size;  // none: given up as timed out
  };
  const Case cases[] = {
      {"/steady", 5s, 40 * 2048},  // far past the whole-request limit of 300 ms
      {"/held", 10s, 13},          // silent for longer than the window, before its head
      {"/late", 500ms, std::nullopt},
      {"/stalls", 5s, std::nullopt},
      {"/trickle", 5s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto req = request("GET", server.base_url() + c.path);
    // 300 ms is far shorter than every case, so the cases that succeed show a paced call is not
    // bounded by the whole-request limit.
    req.total_timeout = 300ms;
    // Once the body flows, each 1 s window must bring at least 1024 bytes. /steady brings about 40
    // KB a second, well above the rate. /trickle brings 10 bytes a second and fails at its first
    // window. /held answers after 1.5 s, inside its 10 s head_within, with a 13-byte body. /late
    // misses its 500 ms head_within.
    req.paced = HttpRequest::Paced{.head_within = c.head_within, .bytes_per_second = 1024, .window = 1s};
    const auto started = std::chrono::steady_clock::now();
    auto answer = make_client().send(req);
    if (c.body_size) {
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(answer->body.size(), *c.body_size);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, HttpError::Kind::timed_out);
      // Given up by the rule, long before the answer would have ended.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    }
  }
  feed->end();
}

// The paced rule as a real link delivers a body: fine pieces (a TCP segment or less) one every
// millisecond or two, across many edges of a short window. A piece may come in the last
// millisecond before an edge; a sound body still arrives whole, however many edges it crosses.
// A body too slow for the rule, or one that stops after crossing edges, is still given up.
TEST(Http, APacedCallTakesFinePiecesAcrossManyWindowEdges) {
  struct Case {
    const char* name;
    std::size_t piece_bytes;
    std::size_t pieces;
    std::chrono::milliseconds gap;
    std::chrono::milliseconds window;
    std::uint32_t bytes_per_second;
    bool sound;          // the whole body arrives; otherwise given up as timed out
    bool silent_after;   // the pieces are followed by silence, the body never ending
  };
  const Case cases[] = {
      {"segments of 1,448 bytes a millisecond", 1448, 1000, 1ms, 100ms, 1024, true, false},
      {"pieces of 240 bytes a millisecond", 240, 1000, 1ms, 100ms, 1024, true, false},
      {"pieces of 16 bytes a millisecond", 16, 1000, 1ms, 100ms, 1024, true, false},
      {"segments of 1,448 bytes every 2 ms", 1448, 600, 2ms, 100ms, 1024, true, false},
      {"a rule of 24 kB/s, pieces of 240 bytes", 240, 1000, 1ms, 100ms, 24'000, true, false},
      {"a byte every 2 ms, under the rule", 1, 2000, 2ms, 100ms, 1024, false, false},
      {"sound, then silent", 240, 600, 1ms, 100ms, 1024, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    std::vector<std::string> pieces;
    std::string whole;
    // Each piece is filled with one letter, cycling through a to z, so a piece lost, repeated or
    // put out of order changes the collected string.
    for (std::size_t i = 0; i < c.pieces; ++i) {
      pieces.emplace_back(c.piece_bytes, static_cast<char>('a' + i % 26));
      whole += pieces.back();
    }
    Reply reply = Reply::stream(std::move(pieces), c.gap);
    auto silence = std::make_shared<ChunkFeed>();
    // Setting feed on the streamed reply makes the pieces be followed by this feed. The feed sends
    // nothing until it is ended after the call, so the body never finishes.
    if (c.silent_after) reply.feed = silence;
    server.on("GET", "/fine", std::move(reply));

    auto req = request("GET", server.base_url() + "/fine");
    req.total_timeout = 50ms;  // no bound on the body of a paced call
    // At 1024 bytes a second, 16-byte pieces each millisecond are 16,000 bytes a second, well
    // above the rate, while a byte every 2 ms is 500, under it. In the 24 kB/s case, 240 bytes a
    // millisecond are 240,000 a second.
    req.paced = HttpRequest::Paced{.head_within = 5s, .bytes_per_second = c.bytes_per_second, .window = c.window};
    std::string got;
    req.on_body = [&](std::string_view piece) {
      got += piece;
      return true;
    };
    const auto started = std::chrono::steady_clock::now();
    auto answer = make_client().send(req);
    const auto took = std::chrono::steady_clock::now() - started;
    // The feed is ended whether or not this case used it, so the server's stream can finish before
    // the server goes.
    silence->end();
    // 1000 pieces 1 ms apart take about a second, and 600 pieces 2 ms apart about 1.2 s. Both are
    // ten or more 100 ms windows, so the check for more than five windows holds for every sound
    // case.
    if (c.sound) {
      EXPECT_TRUE(answer) << answer.error().text() << " after " << got.size() << " of " << whole.size() << " bytes";
      if (!answer) continue;
      EXPECT_EQ(answer->status, 200);
      EXPECT_TRUE(got == whole) << got.size() << " of " << whole.size() << " bytes";
      EXPECT_GT(took, 5 * c.window);  // the case crossed the edges it is about
    } else {
      EXPECT_FALSE(answer);
      if (answer) continue;
      EXPECT_EQ(answer.error().kind, HttpError::Kind::timed_out);
      if (c.silent_after) {
        // The silent case must first get every piece, then fail on a window that brings nothing.
        EXPECT_TRUE(got == whole) << got.size() << " of " << whole.size() << " bytes";
      } else {
        EXPECT_LT(took, 2s);  // at the first edge, long before the body's end
      }
    }
  }
}

TEST(Http, TransportFailuresHaveFixedTexts) {
  // A port that was just free: nothing listens there.
  std::string closed_url;
  {
    // The server is destroyed when this block ends, so its port is free and the refused case finds
    // nothing listening there.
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
    // Every case carries a credential header, and each fixed text checked below holds no part of
    // it.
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
    // The secret is in both the query and a header. For a timeout and for a dropped connection
    // alike, the failure text must contain none of the secrets, the host, the port or the path.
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
  // on_response runs once the head is complete and before any body piece, so the head event is
  // always first.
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
  // With on_body set, the pieces go only to the callback and the returned body stays empty.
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
  // ++pieces < 1 is false on the first piece, so the callback refuses it and the call ends aborted
  // after exactly one piece.
  req.on_body = [&](std::string_view) { return ++pieces < 1; };
  auto answer = make_client().send(req);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpError::Kind::aborted);
  EXPECT_EQ(pieces, 1);

  auto refused_head = request("GET", server.base_url() + "/stream");
  bool got_body = false;
  // Refusing the head aborts the call before any body piece is handed over.
  refused_head.on_response = [](const HttpResponse&) { return false; };
  refused_head.on_body = [&](std::string_view) { return got_body = true; };
  auto refused = make_client().send(refused_head);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::aborted);
  EXPECT_FALSE(got_body);
}

// Each kind of call reads at most its own limit of answer body, collected or streamed, with or
// without a Content-Length; past it the call fails and its connection is closed.
TEST(Http, AnswerBodiesAreBoundedByTheLimitOfTheirKind) {
  HttpServer server;
  const auto body_of = [](std::size_t n) { return std::string(n, 'x'); };
  server.on("GET", "/1000", Reply::text(200, body_of(1000)));
  server.on("GET", "/1001", Reply::text(200, body_of(1001)));
  server.on("GET", "/2001", Reply::text(200, body_of(2001)));
  // /chunked sends 50 pieces of 400 bytes, 20,000 in all, in a stream without a Content-Length.
  server.on("GET", "/chunked", Reply::stream(std::vector<std::string>(50, body_of(400))));
  // Each kind has its own limit, from 1000 to 5000 bytes, so every case runs with small bodies.
  // event_stream is given none, and the bound check below treats a limit of 0 as no limit.
  const AnswerLimits limits{.api = 1000, .update_download = 2000, .relay_fetch = 3000, .runtime_download = 4000,
                            .attachment = 5000};
  const HttpClient client({.user_agent = "VeltraneHelper/test", .connect_timeout = 2s, .total_timeout = 10s,
                           .answer_limits = limits});
  struct Case {
    const char* name;
    const char* path;
    AnswerKind kind;
    bool streamed;
    std::size_t expected_body;       // when it fits
    std::optional<std::string> error;  // when it does not
  };
  const Case cases[] = {
      {"api: exactly the limit", "/1000", AnswerKind::api, false, 1000, {}},
      {"api: one byte past, announced", "/1001", AnswerKind::api, false, 0, "the answer is larger than 1000 bytes"},
      {"api: past it without a length", "/chunked", AnswerKind::api, false, 0, "the answer is larger than 1000 bytes"},
      {"api: streamed past it", "/chunked", AnswerKind::api, true, 0, "the answer is larger than 1000 bytes"},
      {"update download: its own limit", "/1001", AnswerKind::update_download, false, 1001, {}},
      {"update download: past its limit", "/2001", AnswerKind::update_download, false, 0,
       "the answer is larger than 2000 bytes"},
      {"relay fetch: streamed past its limit", "/chunked", AnswerKind::relay_fetch, true, 0,
       "the answer is larger than 3000 bytes"},
      {"runtime download: past its limit", "/chunked", AnswerKind::runtime_download, true, 0,
       "the answer is larger than 4000 bytes"},
      {"attachment: past its limit", "/chunked", AnswerKind::attachment, true, 0,
       "the answer is larger than 5000 bytes"},
      {"event stream: no limit", "/chunked", AnswerKind::event_stream, true, 20000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request("GET", server.base_url() + c.path);
    req.answer_kind = c.kind;
    std::size_t streamed = 0;
    if (c.streamed) {
      req.on_body = [&](std::string_view piece) {
        streamed += piece.size();
        return true;
      };
    }
    auto answer = client.send(req);
    // Streamed calls count what the callback received; collected calls measure the returned body,
    // which counts as 0 when the call failed.
    const std::size_t read = c.streamed ? streamed : (answer ? answer->body.size() : 0);
    // No call may take in more than its kind's limit. The limit is enforced as bytes arrive, not
    // after the body is complete.
    EXPECT_LE(read, limits.of(c.kind) == 0 ? read : limits.of(c.kind));
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, HttpError::Kind::answer_too_large);
      EXPECT_EQ(answer.error().text(), *c.error);
      // The connection that carried the oversized answer is not kept.
      EXPECT_EQ(client_connections_to(server.port()), 0);
    } else {
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(read, c.expected_body);
    }
  }
  // An answer announced past the limit is refused before any of its body is read.
  auto announced = request("GET", server.base_url() + "/1001");
  bool got_body = false;
  announced.on_body = [&](std::string_view) { return got_body = true; };
  EXPECT_FALSE(client.send(announced));
  EXPECT_FALSE(got_body);
  // A body collected up to its limit never holds more than the limit while it grows.
  server.on("GET", "/pieces", Reply::stream(std::vector<std::string>(10, body_of(100)), 1ms));
  auto pieces = client.send(request("GET", server.base_url() + "/pieces"));
  ASSERT_TRUE(pieces) << pieces.error().text();
  // 10 pieces of 100 bytes make exactly the api limit of 1000. A capacity of at most 1000 shows
  // the buffer never grew past the limit while the pieces arrived.
  EXPECT_EQ(pieces->body.size(), 1000u);
  EXPECT_LE(pieces->body.capacity(), 1000u);
  // The limits the program runs with.
  EXPECT_EQ(describe_answer_limit(AnswerLimits{}.api), "8 MB");
  EXPECT_EQ(describe_answer_limit(AnswerLimits{}.update_download), "200 MB");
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
    // The promise is set only on the first piece, because setting a std::promise twice throws.
    if (!signalled) first_piece.set_value();
    signalled = true;
    return true;
  };
  auto client = make_client();
  auto result = std::async(std::launch::async, [&] { return client.send(req); });
  // Stopping only after a piece arrived makes sure the call is already reading the body, not still
  // connecting.
  ASSERT_EQ(first_piece.get_future().wait_for(5s), std::future_status::ready);
  auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  // The stop must end the call within 500 ms, although the stream itself never ends.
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
  // The feed sends one piece and then drops the connection without ending the body.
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
  // The piece that arrived before the drop was still delivered to the callback.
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
  // Without follow_redirects the 302 is the answer itself, body included, and /new is never
  // requested.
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
  // url reports where the final answer came from, which is the redirect target.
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
  // A redirect within the same origin keeps the Authorization header.
  EXPECT_EQ(at_final->header("Authorization"), "Helper s3cret");

  home.clear_requests();
  auto away = same;
  away.url = home.base_url() + "/away";
  // away goes from home to elsewhere and back to home. Authorization is dropped at the change of
  // origin and stays dropped on the return hop, while X-Other goes through every hop.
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
  // 303 turns the POST into a GET of /target, so the GET handler's "got" comes back.
  auto see_other = client.send(post);
  ASSERT_TRUE(see_other);
  EXPECT_EQ(see_other->body, "got");

  post.url = server.base_url() + "/temporary";
  // 307 keeps the method and body, so the POST handler answers and "data" is sent again.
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
  // With max_redirects at 3, the first request plus three followed redirects make four requests to
  // /loop. The redirect answered to the fourth is the failure.
  EXPECT_EQ(server.requests("GET", "/loop").size(), 4u);
}

// A redirect's body is never needed: once the head of a redirect that is followed is complete,
// the hop ends there, whether its body is silent, endless or announced and never sent, and the
// call goes on to the target at once, well within the paced rule's window and the whole-request
// limit. The redirect's connection, left mid-answer, is not used again.
TEST(Http, AFollowedRedirectGoesOnWithoutReadingItsBody) {
  HttpServer server;
  auto silent = std::make_shared<ChunkFeed>();
  // Turns any reply into a redirect to /target with the given status, keeping the way its body is
  // sent.
  auto moved = [](Reply reply, int status) {
    reply.status = status;
    return std::move(reply).with_header("Location", "/target");
  };
  server.on("GET", "/silent", moved(Reply::stream(silent), 302));
  // 20,000 pieces of 240 bytes, 1 ms apart, would take some 20 s to send.
  server.on("GET", "/endless", moved(Reply::stream(std::vector<std::string>(20'000, std::string(240, 'r')), 1ms), 307));
  server.on("GET", "/piece-then-silent", [&](const test::RecordedRequest&) {
    Reply reply = moved(Reply::stream({"moved to /target"}), 301);
    reply.feed = silent;
    return reply;
  });
  Reply announced = moved(Reply::stream(silent), 303);
  // Announces a length of a million bytes while the body stays silent.
  announced.announced_length = 1'000'000;
  server.on("GET", "/announced", std::move(announced));
  server.on("GET", "/target", Reply::text(200, "here"));

  for (const char* path : {"/silent", "/endless", "/piece-then-silent", "/announced"}) {
    for (const bool paced : {true, false}) {
      SCOPED_TRACE(std::string(path) + (paced ? ", paced" : ", whole-request limit"));
      server.clear_requests();
      auto req = request("GET", server.base_url() + path);
      req.follow_redirects = true;
      req.total_timeout = 5s;
      if (paced) req.paced = HttpRequest::Paced{.head_within = 5s, .bytes_per_second = 1024, .window = 3s};
      int heads = 0;
      req.on_response = [&](const HttpResponse&) {
        ++heads;
        return true;
      };
      const auto started = std::chrono::steady_clock::now();
      auto answer = make_client().send(req);
      // 1.5 s is under both the 3 s window and the 5 s limit, so no hop waited for a redirect's
      // body.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
      EXPECT_TRUE(answer) << answer.error().text();
      if (!answer) continue;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, "here");
      EXPECT_EQ(answer->url, server.base_url() + "/target");
      EXPECT_EQ(heads, 1);  // the redirect's head is not shown
      // The target must travel on a different connection, since the redirect's connection was left
      // with its body unread.
      EXPECT_NE(connection_of(server, "/target"), connection_of(server, path));
    }
  }
  silent->end();
}

TEST(Http, OneClientServesManyThreads) {
  HttpServer server;
  server.on("GET", "/n/*", [](const test::RecordedRequest& r) { return Reply::text(200, r.path.substr(3)); });
  auto client = make_client();
  std::atomic<int> right{0};
  std::vector<std::jthread> threads;
  // 6 threads of 5 calls give 30 answers, each matched against its own id, so a crossed answer
  // would lower the count.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto id = std::to_string(t * 10 + i);
        auto answer = client.send(request("GET", server.base_url() + "/n/" + id));
        if (answer && answer->body == id) ++right;
      }
    });
  }
  // Clearing the vector joins every thread before the count is checked.
  threads.clear();
  EXPECT_EQ(right.load(), 30);
}

TEST(HttpPool, SequentialCallsReuseOneConnectionUntilTheClientGoes) {
  HttpServer server;
  server.on("GET", "/a", Reply::json(200, {{"n", 1}}));
  server.on("POST", "/b", Reply::json(201, {{"n", 2}}));
  server.on("GET", "/old", Reply::empty(307).with_header("Location", "/a"));
  {
    auto client = make_client();
    auto post = request("POST", server.base_url() + "/b");
    post.body = R"({"x":1})";
    post.headers = {{"Content-Type", "application/json"}};
    auto redirected = request("GET", server.base_url() + "/old");
    redirected.follow_redirects = true;
    // Mixed methods, a path with no handler and a followed redirect all go through one client, one
    // after another.
    for (const auto& r : {request("GET", server.base_url() + "/a"), post,
                          request("GET", server.base_url() + "/missing"), redirected,
                          request("GET", server.base_url() + "/a")}) {
      SCOPED_TRACE(r.method + " " + r.url);
      auto answer = client.send(r);
      ASSERT_TRUE(answer) << answer.error().text();
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 6u);  // the redirect took two requests
    EXPECT_EQ(seen[1].body, R"({"x":1})");
    // A single distinct client port across all six requests shows every call reused the same
    // connection, even after the redirect.
    EXPECT_EQ(connections_of(seen).size(), 1u);
    EXPECT_EQ(client_connections_to(server.port()), 1);
  }
  // The last copy of the client closed its connection.
  EXPECT_EQ(client_connections_to(server.port()), 0);
}

TEST(HttpPool, CallsAtOnceEachGetAConnectionAndLaterCallsReuseThem) {
  struct Case {
    const char* name;
    std::size_t max_idle;
    int at_once;
    int kept;  // connections left open afterwards
  };
  // With max_idle at 2, five overlapping calls open five connections, but only two are kept once
  // they finish and the other three are closed.
  const Case cases[] = {{"all kept", 8, 6, 6}, {"beyond the idle limit closed", 2, 5, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.on("GET", "/n/*", [](const test::RecordedRequest& r) { return Reply::text(200, r.path.substr(3)); });
    HttpClient client({.user_agent = "t", .connect_timeout = 2s, .total_timeout = 10s, .max_idle_connections = c.max_idle});

    // gated_calls makes every call hold its own connection at once, so the number of connections
    // opened equals at_once.
    ASSERT_EQ(gated_calls(client, server, c.at_once), c.at_once);
    const auto opened = connections_of(server.requests());
    EXPECT_EQ(opened.size(), static_cast<std::size_t>(c.at_once));
    EXPECT_EQ(client_connections_to(server.port()), c.kept);

    // Many threads, many calls each: all of them on the connections the client kept.
    server.clear_requests();
    std::atomic<int> right{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < c.kept; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < 5; ++i) {
            auto id = std::to_string(t * 10 + i);
            auto answer = client.send(request("GET", server.base_url() + "/n/" + id));
            if (answer && answer->body == id) ++right;
          }
        });
      }
    }
    EXPECT_EQ(right.load(), 5 * c.kept);
    const auto reused = connections_of(server.requests());
    // Later calls may need fewer connections than were kept, but each one used must be among those
    // opened earlier.
    EXPECT_LE(reused.size(), static_cast<std::size_t>(c.kept));
    for (int port : reused) EXPECT_TRUE(opened.contains(port)) << port;
    EXPECT_EQ(client_connections_to(server.port()), c.kept);
  }
}

TEST(HttpPool, AConnectionTheServerClosedIsReplaced) {
  HttpServer server;
  server.on("GET", "/a", Reply::text(200, "a"));
  server.on("POST", "/b", [](const test::RecordedRequest& r) { return Reply::text(200, "got " + r.body); });
  auto client = make_client();
  ASSERT_TRUE(client.send(request("GET", server.base_url() + "/a")));
  const int first = connection_of(server, "/a");

  // The server closes its side of the idle pooled connection. The client must open another rather
  // than fail the POST.
  server.close_connections();
  auto post = request("POST", server.base_url() + "/b");
  post.body = "data";
  auto answer = client.send(post);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->body, "got data");
  // Exactly one POST arrived, so the body went out once, on the new connection.
  EXPECT_EQ(server.requests("POST", "/b").size(), 1u);
  EXPECT_NE(connection_of(server, "/b"), first);
  EXPECT_EQ(client_connections_to(server.port()), 1);
}

// When a reused connection closes without any answer, the request is repeated once on a new
// connection (the server may have closed the idle connection just then); only a new connection
// that fails as well is a failure.
TEST(HttpPool, ARequestDroppedOnAReusedConnectionIsRepeatedOnceOnANewOne) {
  HttpServer server;
  server.on("GET", "/ok", Reply::text(200, "ok"));
  server.on("POST", "/drop", Reply::dropped());
  auto client = make_client();
  auto post = request("POST", server.base_url() + "/drop");
  post.body = "data";

  // A new client has no pooled connection, so the POST goes out on a new one and the drop fails
  // the call without a repeat.
  auto fresh = make_client().send(post);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(server.requests("POST", "/drop").size(), 1u);  // a new connection is not repeated

  server.clear_requests();
  // This call leaves a connection in the pool, so the POST that follows goes out on a reused one.
  ASSERT_TRUE(client.send(request("GET", server.base_url() + "/ok")));
  auto answer = client.send(post);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpError::Kind::connection_closed);
  auto sent = server.requests("POST", "/drop");
  ASSERT_EQ(sent.size(), 2u);
  // The first try went on the reused connection and the repeat on a new one with the same body.
  // Both were dropped, so the call fails.
  EXPECT_EQ(sent[0].remote_port, connection_of(server, "/ok"));
  EXPECT_NE(sent[1].remote_port, sent[0].remote_port);
  EXPECT_EQ(sent[1].body, "data");
  // The pool still serves calls after the failure.
  EXPECT_TRUE(client.send(request("GET", server.base_url() + "/ok")));
}

// A call that ends without its whole answer closes its connection: the next call gets a fresh one
// and its own answer, never the rest of the broken one.
TEST(HttpPool, ACallEndedEarlyLeavesNoConnectionForTheNext) {
  struct Case {
    const char* name;
    const char* path;
    std::function<HttpResult(const HttpClient&, const std::string&)> call;
  };
  auto streaming = [](const std::string& url) {
    auto req = request("GET", url);
    req.on_body = [](std::string_view) { return true; };
    return req;
  };
  const Case cases[] = {
      {"stopped from another thread", "/open",
       [&](const HttpClient& client, const std::string& url) {
         std::stop_source stop;
         std::promise<void> first_piece;
         bool signalled = false;
         auto req = streaming(url);
         req.total_timeout = 0ms;
         req.stop = stop.get_token();
         req.on_body = [&](std::string_view) {
           // std::exchange returns the old flag, so only the first piece sets the promise.
           if (!std::exchange(signalled, true)) first_piece.set_value();
           return true;
         };
         auto result = std::async(std::launch::async, [&] { return client.send(req); });
         if (first_piece.get_future().wait_for(5s) == std::future_status::ready) stop.request_stop();
         return result.get();
       }},
      {"refused by the body callback", "/open",
       [&](const HttpClient& client, const std::string& url) {
         auto req = streaming(url);
         req.on_body = [](std::string_view) { return false; };
         return client.send(req);
       }},
      {"refused by the head callback", "/open",
       [&](const HttpClient& client, const std::string& url) {
         auto req = streaming(url);
         req.on_response = [](const HttpResponse&) { return false; };
         return client.send(req);
       }},
      {"timed out before a late answer", "/late",
       [&](const HttpClient& client, const std::string& url) {
         auto req = request("GET", url);
         req.total_timeout = 100ms;
         return client.send(req);
       }},
      {"dropped mid-answer", "/cut", [&](const HttpClient& client, const std::string& url) {
         return client.send(streaming(url));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    auto open = std::make_shared<ChunkFeed>();
    open->push("first piece\n");
    auto cut = std::make_shared<ChunkFeed>();
    cut->push("partial");
    cut->drop();
    server.on("GET", "/ok", Reply::text(200, "ok"));
    server.on("GET", "/open", Reply::stream(open));
    server.on("GET", "/late", Reply::text(200, "late").after(300ms));
    server.on("GET", "/cut", Reply::stream(cut));
    auto client = make_client();

    ASSERT_TRUE(client.send(request("GET", server.base_url() + "/ok")));
    const int before = connection_of(server, "/ok");
    auto failed = c.call(client, server.base_url() + c.path);
    ASSERT_FALSE(failed);
    EXPECT_EQ(connection_of(server, c.path), before);  // the failed call ran on the pooled connection

    auto next = client.send(request("GET", server.base_url() + "/ok"));
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->body, "ok");
    // A different port for the next /ok shows the broken connection was closed rather than
    // returned to the pool.
    EXPECT_NE(connection_of(server, "/ok"), before);
    // Ending the open feed lets the server finish that stream before the loop destroys the server.
    open->end();
  }
}

TEST(HttpPool, AStreamKeepsItsConnectionWhileOtherCallsGoAhead) {
  HttpServer server;
  auto feed = std::make_shared<ChunkFeed>();
  feed->push("hello");
  server.on("GET", "/events", Reply::stream(feed));
  server.on("GET", "/ok", Reply::text(200, "ok"));
  auto client = make_client();

  std::promise<void> first_piece;
  bool signalled = false;
  std::string streamed;
  auto stream = request("GET", server.base_url() + "/events");
  stream.total_timeout = 0ms;
  stream.on_body = [&](std::string_view chunk) {
    streamed.append(chunk);
    if (!std::exchange(signalled, true)) first_piece.set_value();
    return true;
  };
  // The stream runs on another thread and holds its connection until the feed ends.
  auto running = std::async(std::launch::async, [&] { return client.send(stream); });
  ASSERT_EQ(first_piece.get_future().wait_for(5s), std::future_status::ready);

  for (int i = 0; i < 3; ++i) {
    auto answer = client.send(request("GET", server.base_url() + "/ok"));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->body, "ok");
  }
  const int stream_connection = connection_of(server, "/events");
  const int other = connection_of(server, "/ok");
  EXPECT_NE(other, stream_connection);
  // While the stream is open, all three /ok calls share one other connection.
  EXPECT_EQ(connections_of(server.requests("GET", "/ok")).size(), 1u);

  feed->push(" world");
  feed->end();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto ended = running.get();
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(streamed, "hello world");

  // Both connections are now idle and reused; no third one is opened.
  server.clear_requests();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(request("GET", server.base_url() + "/ok")));
  for (int port : connections_of(server.requests())) {
    EXPECT_TRUE(port == stream_connection || port == other) << port;
  }
  // Two connections remain: the stream's, returned to the pool once it ended, and the one the /ok
  // calls used.
  EXPECT_EQ(client_connections_to(server.port()), 2);
}

TEST(HttpPool, ClientsShareConnectionsOnlyWithTheirCopies) {
  HttpServer server;
  server.on("GET", "/*", Reply::text(200, "ok"));
  auto first = make_client();
  auto second = make_client();
  // copy shares first's pool, while second has a pool of its own.
  auto copy = first;

  ASSERT_TRUE(first.send(request("GET", server.base_url() + "/first")));
  ASSERT_TRUE(second.send(request("GET", server.base_url() + "/second")));
  ASSERT_TRUE(copy.send(request("GET", server.base_url() + "/copy")));
  EXPECT_NE(connection_of(server, "/second"), connection_of(server, "/first"));
  EXPECT_EQ(connection_of(server, "/copy"), connection_of(server, "/first"));

  // Moving a client copies it: the moved-from one keeps working, on the same pool.
  HttpClient moved = std::move(copy);
  ASSERT_TRUE(copy.send(request("GET", server.base_url() + "/copy")));  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(moved.send(request("GET", server.base_url() + "/moved")));
  EXPECT_EQ(connection_of(server, "/copy"), connection_of(server, "/first"));
  // Both the moved-to client and the moved-from one still use the connection first opened.
  EXPECT_EQ(connection_of(server, "/moved"), connection_of(server, "/first"));
}

}  // namespace
}  // namespace veltrane::base
