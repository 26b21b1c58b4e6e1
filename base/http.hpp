// The program's one HTTP client, over libcurl: the helper API client, the backend client, the
// self-update download and the relayed job requests all send through it.
//
// Calls are blocking and run on the calling thread. A body can be collected whole or streamed to a
// callback as it arrives; a streaming call ends when the server ends the body, the callback asks to
// stop, a time-out passes, or another thread requests a stop through the request's stop token (the
// transfer is woken at once, not at the next progress tick).
//
// Redirects are not followed unless the request asks; when they are, the `Authorization` and
// `Cookie` headers are dropped as soon as the address leaves the request's origin, and only http
// and https targets are followed.
//
// A client keeps its connections open for reuse by later calls, from any thread (see HttpClient).
//
// Failure texts come from the kind of failure ("connection refused", "timed out"), never from
// libcurl's own message, which may quote the address; no text here names the address or a header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::base {

// Header fields in the order they were given or received; names compare case-insensitively.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (case-insensitive), if any.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpResponse {
  std::uint16_t status = 0;
  // The status line's reason phrase; HTTP/2 has none, so the standard phrase of the status is used
  // then (and when a server sends an empty one).
  std::string reason;
  HttpHeaders headers;
  // The whole body; empty when the request streamed it to `on_body`.
  std::string body;
  // The address that answered (differs from the request's only after followed redirects).
  std::string url;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// What an answer is read for. Each kind has its own limit on the size of the answer's body
// (AnswerLimits), enforced while the body arrives, whether it is collected or streamed.
enum class AnswerKind {
  api,               // an API call (the helper API, the backend): a JSON answer or a small file
  update_download,   // a build of the helper, or its signature
  relay_fetch,       // a request that a job relays for the workspace
  runtime_download,  // a runtime or an agent adapter that the agent host installs
  attachment,        // a file attached in the workspace that the agent host stages for an agent
  event_stream,      // a stream that lasts as long as its connection: no limit (its reader
                     // bounds each event)
};

// The largest answer body of each kind, in bytes: the one place these limits are set. A body past
// its limit (or announced past it by its Content-Length) ends the call with `answer_too_large`
// and closes its connection, so an endless or oversized answer costs at most the limit in memory.
struct AnswerLimits {
  std::uint64_t api = 8 * 1'048'576;
  std::uint64_t update_download = 200 * 1'048'576;
  std::uint64_t relay_fetch = 2 * 1'048'576;
  std::uint64_t runtime_download = 256 * 1'048'576;
  std::uint64_t attachment = 100 * 1'048'576;

  // The limit of `kind`; 0 means none.
  std::uint64_t of(AnswerKind kind) const;
};

// "16 MB" for a whole number of MiB, "1000 bytes" otherwise.
std::string describe_answer_limit(std::uint64_t bytes);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // Sent as the body when non-empty, or for POST, PUT and PATCH (as an empty body). Without a
  // `Content-Type` header no content type is sent.
  std::string body;

  // Per-request time-outs; unset means the client's defaults. A zero total time-out means none
  // (long-lived streams).
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  // Ends the call with `timed_out` when nothing of the answer arrives for this long: counted from
  // the start of the call to the answer's first byte, then between pieces of the answer. Unlike
  // the total time-out it lets a slow but moving answer go on. Unset: no such limit.
  std::optional<std::chrono::milliseconds> idle_timeout;

  // Ends the call with `timed_out` when the body moves slower than `bytes_per_second` for
  // `duration` (whole seconds; libcurl's granularity): a stalled download that keeps its
  // connection open. Unset: no such limit.
  struct LowSpeed {
    std::uint32_t bytes_per_second = 1024;
    std::chrono::seconds duration{60};
  };
  std::optional<LowSpeed> low_speed;

  // For an answer bounded by its size rather than by time (a job of many MB over a slow link), in
  // place of the total time-out: the answer's head (status and headers) must arrive within
  // `head_within` of the start of the call, redirects included (zero: no such limit); its body may
  // then take as long as it keeps moving, and the call ends with `timed_out` when a stretch of
  // `window` brings fewer than `bytes_per_second` per second of it. Silence before the head (a
  // long poll's hold) is not counted as slowness.
  struct Paced {
    std::chrono::milliseconds head_within{45'000};
    std::uint32_t bytes_per_second = 1024;
    std::chrono::milliseconds window{30'000};
  };
  std::optional<Paced> paced;

  // What the answer is read for: picks the limit on its body's size from the client's
  // `answer_limits`.
  AnswerKind answer_kind = AnswerKind::api;

  // Redirects: not followed unless asked, and then at most `max_redirects` hops, to https
  // targets only when `redirect_https_only` (an answer redirecting elsewhere is then returned
  // as it is). A followed redirect's body is never needed: its hop ends once its head is complete
  // (closing the connection when the body had not ended with it).
  bool follow_redirects = false;
  int max_redirects = 10;
  bool redirect_https_only = false;

  // Streaming. `on_response` is called once with the final answer's status, reason and headers
  // before any of its body; `on_body` with each piece of the body as it arrives (instead of
  // collecting it). Either returning false ends the transfer with the `aborted` error. Both run on
  // the calling thread.
  std::function<bool(const HttpResponse& head)> on_response;
  std::function<bool(std::string_view chunk)> on_body;

  // A stop requested from any thread ends the transfer promptly with the `aborted` error.
  std::stop_token stop;
};

struct HttpError {
  enum class Kind {
    invalid_address,
    unsupported_scheme,
    host_not_found,
    connection_refused,
    timed_out,
    tls_failed,
    certificate_untrusted,
    connection_closed,  // the server closed the connection before answering
    send_failed,
    receive_failed,
    answer_cut_short,
    bad_answer,
    too_many_redirects,
    answer_too_large,  // the body passed the limit of its kind: "the answer is larger than {}"
    aborted,
    other,
  };
  Kind kind = Kind::other;
  // The fixed text of the kind; for `other`, libcurl's generic description of its error code.
  std::string message;

  const std::string& text() const { return message; }
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// The standard reason phrase of an HTTP status ("Not Found"); empty for an unknown status.
std::string_view reason_phrase(std::uint16_t status);

struct HttpClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{45'000};
  // How many idle connections the client keeps open for later calls. Calls made at the same time
  // still each get a connection of their own; the ones beyond this number close when they end.
  std::size_t max_idle_connections = 8;
  // The limits on answer bodies, by kind; tests shrink them.
  AnswerLimits answer_limits{};
  // False: never go through a proxy, not even one that the http_proxy, https_proxy or all_proxy
  // variables name (for requests to this computer's own ports).
  bool use_proxy = true;
  // The certificates that https answers must chain to (a PEM file); empty: the system's.
  std::string ca_file;
};

// Keeps its connections open between calls and reuses them, so a run of requests to one server
// pays for one connection (and one TLS handshake) instead of one each. Safe to share between
// threads: a call takes an idle connection (or opens a new one) and has it to itself until it
// ends, so calls never wait for each other and a long stream occupies only its own connection.
// A connection is reused only after a call that ended with an answer; one whose call failed,
// timed out, was stopped or ended by a callback is closed with it, so no half-read answer can
// reach a later call. libcurl checks an idle connection before reusing it and reconnects when the
// server has closed it meanwhile.
//
// Copies share one pool of connections; the connections close when the last copy is destroyed.
// Separate instances share nothing, so a caller that must not reuse connections makes a client
// of its own for the call. TLS certificates are checked against the system's certificate store.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  // Copies (moves too) share the pool, so a moved-from client stays usable.
  HttpClient(const HttpClient&) = default;
  HttpClient& operator=(const HttpClient&) = default;
  ~HttpClient();

  const HttpClientOptions& options() const { return options_; }

  // Sends `request` and returns the final answer (any status, including 4xx and 5xx), or the
  // transport failure. When `on_body` is set the returned body is empty.
  HttpResult send(const HttpRequest& request) const;

 private:
  struct Pool;
  HttpClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace veltrane::base
