// A scripted HTTP server on a free loopback port, for wire tests and end-to-end tests.
//
// Tests tell it, per route (method and path pattern), what to answer: a status with a body and
// headers, after an optional delay; a body streamed in chunks (from a fixed list, or fed live by
// the test through a `ChunkFeed`); or a dropped connection (closed without any answer). Every
// request is recorded, and tests can wait for a matching request with a time-out.
//
// Routes: the most recently added route that matches wins, so a test can override a default. A
// route's one-shot replies (`once`) are used first, in order; then its standing reply or handler.
// Path patterns match segment by segment, where a `*` segment matches any one segment and a final
// `**` segment matches the rest of the path (possibly nothing). Unmatched requests get 404.
//
// Connections are kept open between requests (for at most a second of idleness), so tests can see
// a client reuse them (`RecordedRequest::remote_port`).
//
// Thread-safe. Stopping (or destroying) the server ends delays, open streams and kept-open
// connections promptly.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::test {

struct RecordedRequest {
  std::string method;
  std::string path;   // percent-decoded path, without the query
  std::string raw_path;  // the path as sent, still percent-encoded, without the query
  std::string query;  // raw query text after '?', empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> params;  // decoded query pairs
  std::string body;
  // The client's port of the connection that carried the request: requests with the same port
  // came over one connection.
  int remote_port = 0;

  // First value of a header (case-insensitive) or of a query parameter.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
  // The body parsed as JSON (throws when it is not JSON; tests want to see that).
  nlohmann::ordered_json json() const;
};

// A body that the test writes while the client reads it (a chunked answer kept open).
class ChunkFeed {
 public:
  void push(std::string chunk);
  // Ends the body properly.
  void end();
  // Breaks the connection in the middle of the body.
  void drop();

  // Server side: waits up to `wait` for the next event. Returns a chunk, or nothing with
  // `finished` set to end (true) or drop (false) when the feed is closed, or nothing and
  // `finished` unset on time-out.
  std::optional<std::string> next(std::chrono::milliseconds wait, std::optional<bool>& finished);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  std::optional<bool> finished_;  // true: ended, false: dropped
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited before answering (or before dropping).
  std::chrono::milliseconds delay{0};
  // Close the connection without answering. When the request came over a reused connection,
  // the client's one automatic repeat of it on a new connection is closed unanswered too (and
  // recorded), so a client that pools connections sees the failure as well.
  bool drop = false;
  // When set, the body is sent chunked: `chunks` one by one with `chunk_delay` between them, then
  // whatever `feed` delivers until it ends or drops. `body` is ignored.
  bool streamed = false;
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  std::shared_ptr<ChunkFeed> feed;
  // With `streamed`: the body goes with this Content-Length instead of chunked. When the chunks
  // and the feed bring less, the connection is closed there (or held open while the feed is).
  std::optional<std::size_t> announced_length;

  static Reply json(int status, const nlohmann::ordered_json& body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply empty(int status);
  static Reply dropped(std::chrono::milliseconds delay = {});
  static Reply stream(std::vector<std::string> chunks, std::chrono::milliseconds chunk_delay = {});
  static Reply stream(std::shared_ptr<ChunkFeed> feed);

  Reply&& with_header(std::string name, std::string value) &&;
  Reply&& after(std::chrono::milliseconds wait) &&;
};

// The certificate (PEM, for 127.0.0.1) and private key an https server answers with.
struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Starts listening on 127.0.0.1 at `port`, or at a free port when it is 0; throws if it cannot.
  explicit HttpServer(std::uint16_t port = 0);
  // The same over TLS with `tls` (tests/support/test_certificate.hpp makes one).
  explicit HttpServer(const TlsFiles& tls, std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", or "https://..." for a server over TLS.
  std::string base_url() const;

  // The standing answer of a route (replaces an earlier one for the same method and pattern).
  void on(std::string method, std::string pattern, Reply reply);
  void on(std::string method, std::string pattern, Handler handler);
  // A one-shot answer, used before the route's standing answer; several queue up in order.
  void once(std::string method, std::string pattern, Reply reply);

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view pattern) const;
  // Waits until `count` requests matching method and pattern have arrived; returns the last of
  // them, or nothing on time-out. An empty method matches any method.
  std::optional<RecordedRequest> wait_for(std::string_view method, std::string_view pattern,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(60),
                                          std::size_t count = 1) const;
  void clear_requests();

  // Closes every client connection now open, idle or busy, as a server does with connections it
  // no longer keeps: an idle client connection then finds itself closed by the server.
  void close_connections();

  // Stops accepting, ends delays and open streams, and joins the server's threads. Idempotent.
  void stop();

  // Whether `path` matches `pattern` as routes match.
  static bool path_matches(std::string_view pattern, std::string_view path);

 private:
  HttpServer(const std::optional<TlsFiles>& tls, std::uint16_t port);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::test
