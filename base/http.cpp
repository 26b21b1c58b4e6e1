#include "base/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/text.hpp"

namespace veltrane::base {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpError make_error(HttpError::Kind kind) {
  using K = HttpError::Kind;
  std::string text;
  switch (kind) {
    case K::invalid_address: text = "the address is not valid"; break;
    case K::unsupported_scheme: text = "the address's scheme is not supported"; break;
    case K::host_not_found: text = "host not found"; break;
    case K::connection_refused: text = "connection refused"; break;
    case K::timed_out: text = "timed out"; break;
    case K::tls_failed: text = "the secure connection failed"; break;
    case K::certificate_untrusted: text = "the server's certificate is not trusted"; break;
    case K::connection_closed: text = "the server closed the connection without answering"; break;
    case K::send_failed: text = "sending the request failed"; break;
    case K::receive_failed: text = "the connection broke while receiving"; break;
    case K::answer_cut_short: text = "the answer ended early"; break;
    case K::bad_answer: text = "the server's answer was not valid HTTP"; break;
    case K::too_many_redirects: text = "too many redirects"; break;
    case K::answer_too_large: text = "the answer is too large"; break;
    case K::aborted: text = "cancelled"; break;
    case K::other: text = "request failed"; break;
  }
  return HttpError{kind, std::move(text)};
}

HttpError error_from_code(CURLcode code) {
  using K = HttpError::Kind;
  switch (code) {
    case CURLE_URL_MALFORMAT: return make_error(K::invalid_address);
    case CURLE_UNSUPPORTED_PROTOCOL: return make_error(K::unsupported_scheme);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return make_error(K::host_not_found);
    case CURLE_COULDNT_CONNECT: return make_error(K::connection_refused);
    case CURLE_OPERATION_TIMEDOUT: return make_error(K::timed_out);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return make_error(K::tls_failed);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return make_error(K::certificate_untrusted);
    case CURLE_GOT_NOTHING: return make_error(K::connection_closed);
    case CURLE_SEND_ERROR: return make_error(K::send_failed);
    case CURLE_RECV_ERROR: return make_error(K::receive_failed);
    case CURLE_PARTIAL_FILE: return make_error(K::answer_cut_short);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING: return make_error(K::bad_answer);
    case CURLE_TOO_MANY_REDIRECTS: return make_error(K::too_many_redirects);
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR: return make_error(K::aborted);
    default: {
      // libcurl's generic description of a code never contains the address.
      HttpError error = make_error(K::other);
      error.message = curl_easy_strerror(code);
      return error;
    }
  }
}

// scheme, host and port of an absolute http(s) address, for origin comparisons.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::transform(host->begin(), host->end(), host->begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Origin{*scheme, *host, *port};
}

// `reference` (a Location value) resolved against `base`, as an absolute address.
std::optional<std::string> resolve_reference(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* value = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

bool is_followable_scheme(const std::string& url) {
  auto origin = origin_of(url);
  return origin && (origin->scheme == "http" || origin->scheme == "https");
}

bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sends_body(const std::string& method, const std::string& body) {
  return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

// One hop: the state the libcurl callbacks share with the loop that drives the transfer.
struct Transfer {
  const HttpRequest* request = nullptr;
  std::uint64_t limit = 0;     // the most body bytes accepted; 0: no limit
  std::uint64_t received = 0;  // body bytes of this hop's answer so far
  bool too_large = false;      // the answer passed `limit`
  const std::string* url = nullptr;  // this hop's address
  bool may_follow = false;         // redirects are wanted and hops remain
  HttpResponse response;
  bool headers_done = false;
  std::optional<std::string> redirect_to;  // the answer is a redirect that will be followed
  bool aborted = false;            // a callback or a stop request ended the transfer
  // When the last piece of the answer arrived (the start of the call before any did).
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  // When the head of this hop's final answer was complete, and the body bytes since.
  std::optional<std::chrono::steady_clock::time_point> head_at;
  std::uint64_t body_moved = 0;

  bool stopping() const { return request->stop.stop_requested(); }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  t.last_activity = std::chrono::steady_clock::now();
  if (t.stopping()) {
    t.aborted = true;
    return 0;
  }
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 1xx, or the first one): start over.
    t.response.headers.clear();
    t.headers_done = false;
    t.redirect_to.reset();
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    unsigned status = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), status);
    t.response.status = ec == std::errc{} ? static_cast<std::uint16_t>(status) : 0;
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    t.response.reason = std::string(trim(rest));
    return total;
  }
  std::string_view trimmed = trim(line);
  if (trimmed.empty()) {
    if (t.response.status >= 100 && t.response.status < 200) return total;  // interim answer
    if (t.headers_done) return total;  // end of trailers
    t.headers_done = true;
    t.head_at = t.last_activity;
    if (t.response.reason.empty()) t.response.reason = std::string(reason_phrase(t.response.status));
    if (t.may_follow && is_redirect_status(t.response.status)) {
      auto location = find_header(t.response.headers, "Location");
      auto target = location ? resolve_reference(*t.url, *location) : std::nullopt;
      if (target && is_followable_scheme(*target) &&
          (!t.request->redirect_https_only || target->starts_with("https:"))) {
        t.redirect_to = std::move(target);
        return total;
      }
    }
    if (t.limit > 0 && t.request->method != "HEAD") {
      // An answer that announces more than the limit is not read at all.
      std::uint64_t announced = 0;
      if (auto length = find_header(t.response.headers, "Content-Length")) {
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
        if (ec == std::errc{} && end == length->data() + length->size() && announced > t.limit) {
          t.too_large = true;
          return 0;
        }
      }
    }
    if (t.request->on_response && !t.request->on_response(t.response)) {
      t.aborted = true;
      return 0;
    }
    return total;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
    // An obsolete folded continuation line.
    auto& value = t.response.headers.back().second;
    value += ' ';
    value += trimmed;
    return total;
  }
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return total;
  t.response.headers.emplace_back(std::string(trim(trimmed.substr(0, colon))),
                                  std::string(trim(trimmed.substr(colon + 1))));
  return total;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  t.last_activity = std::chrono::steady_clock::now();
  if (t.stopping()) {
    t.aborted = true;
    return 0;
  }
  t.body_moved += total;
  if (t.redirect_to) return total;  // the body of a redirect being followed is not wanted
  t.received += total;
  if (t.limit > 0 && t.received > t.limit) {
    t.too_large = true;
    return 0;
  }
  std::string_view chunk(data, total);
  if (t.request->on_body) {
    if (!t.request->on_body(chunk)) {
      t.aborted = true;
      return 0;
    }
  } else {
    // Grown with the limit in view: doubling past it would hold up to twice the limit (and the
    // copy before it) for an answer that is then refused.
    // (A fresh string: reserve() on a full one doubles all the same.)
    std::string& body = t.response.body;
    if (t.limit > 0 && body.size() + chunk.size() > body.capacity()) {
      std::string grown;
      grown.reserve(std::min<std::uint64_t>(std::max(body.capacity() * 2, body.size() + chunk.size()), t.limit));
      grown.append(body);
      body.swap(grown);
    }
    body.append(chunk);
  }
  return total;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

struct Hop {
  std::string method;
  std::string url;
  HttpHeaders headers;
  std::string body;
};

}  // namespace

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// An idle easy handle with the multi handle that drives it. libcurl keeps a finished transfer's
// connection in the multi handle's cache, so reusing the pair reuses the connection. libcurl's
// shared connection cache (CURL_LOCK_DATA_CONNECT) is not safe across concurrent threads, hence
// a pool of whole pairs: each is used by one call at a time.
struct HttpClient::Pool {
  struct Channel {
    std::unique_ptr<CURLM, MultiDeleter> multi;  // declared first: the easy handle goes first
    std::unique_ptr<CURL, EasyDeleter> easy;
  };

  // Name lookups and TLS sessions are shared between all channels (a second connection to a
  // server resumes the first one's TLS session); libcurl asks for one lock per kind of data.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  CURLSH* share = nullptr;

  std::size_t max_idle = 0;
  std::mutex idle_mutex;
  std::vector<std::unique_ptr<Channel>> idle;  // the most recently used last

  explicit Pool(std::size_t max_idle_channels) : max_idle(max_idle_channels) {
    share = curl_share_init();
    if (!share) return;
    bool ok = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_USERDATA, &locks) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) {
      // Calls then work as well, each channel with its own lookups and sessions.
      curl_share_cleanup(share);
      share = nullptr;
    }
  }

  ~Pool() {
    idle.clear();  // closes the idle connections; the share outlives every handle using it
    if (share) curl_share_cleanup(share);
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto& all = *static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
    all[static_cast<std::size_t>(data) % all.size()].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    auto& all = *static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
    all[static_cast<std::size_t>(data) % all.size()].unlock();
  }

  // The most recently used idle channel (its connection is the least likely to have gone stale),
  // or a new one; null when libcurl cannot make handles.
  std::unique_ptr<Channel> take() {
    {
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        auto channel = std::move(idle.back());
        idle.pop_back();
        return channel;
      }
    }
    auto channel = std::make_unique<Channel>();
    channel->multi.reset(curl_multi_init());
    channel->easy.reset(curl_easy_init());
    if (!channel->multi || !channel->easy) return nullptr;
    // Not reset by curl_easy_reset, so set once.
    if (share) curl_easy_setopt(channel->easy.get(), CURLOPT_SHARE, share);
    return channel;
  }

  // Keeps a channel whose last call ended with an answer, unless enough are idle already.
  void give_back(std::unique_ptr<Channel> channel) {
    {
      std::lock_guard guard(idle_mutex);
      if (idle.size() < max_idle) {
        idle.push_back(std::move(channel));
        return;
      }
    }
    // Closed here, outside the lock.
  }
};

namespace {

// One call on `easy`, driven by `multi`: every hop of it, redirects included.
HttpResult perform(CURLM* multi, CURL* e, const HttpClientOptions& options, const HttpRequest& request) {
  const auto connect_timeout = request.connect_timeout.value_or(options.connect_timeout);
  const auto total_timeout = request.total_timeout.value_or(options.total_timeout);
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + total_timeout;

  Hop hop{request.method, request.url, request.headers, request.body};
  bool credentials_dropped = false;
  for (int hops = 0;; ++hops) {
    if (request.stop.stop_requested()) return std::unexpected(make_error(HttpError::Kind::aborted));

    // Every option back to libcurl's default; the handle's connections and caches stay.
    curl_easy_reset(e);

    Transfer transfer;
    transfer.request = &request;
    transfer.url = &hop.url;
    transfer.may_follow = request.follow_redirects;
    transfer.limit = options.answer_limits.of(request.answer_kind);

    curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // An empty proxy turns off the proxy variables of the environment too.
    if (!options.use_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    if (total_timeout.count() > 0 && !request.paced) {
      // The whole request, redirects included, shares one time-out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(make_error(HttpError::Kind::timed_out));
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (request.low_speed) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed->bytes_per_second));
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(std::max<std::int64_t>(1, request.low_speed->duration.count())));
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_data);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    auto add_header = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
      if (next) {
        (void)header_list.release();
        header_list.reset(next);
      }
    };
    bool has_content_type = false;
    bool has_user_agent = false;
    for (const auto& [name, value] : hop.headers) {
      if (equals_ignoring_ascii_case(name, "Content-Type")) has_content_type = true;
      if (equals_ignoring_ascii_case(name, "User-Agent")) has_user_agent = true;
      // "Name;" is libcurl's way of sending a header with an empty value.
      add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // No "Expect: 100-continue" round trip, and no made-up form content type.
    add_header("Expect:");
    const bool with_body = sends_body(hop.method, hop.body);
    if (with_body && !has_content_type) add_header("Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
    if (!has_user_agent && !options.user_agent.empty()) {
      curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    }

    if (hop.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (!hop.body.empty()) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
    } else if (hop.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (with_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body.data());
    }

    if (curl_multi_add_handle(multi, e) != CURLM_OK) return std::unexpected(make_error(HttpError::Kind::other));
    CURLcode result = CURLE_OK;
    bool done = false;
    bool failed = false;
    bool gave_up_waiting = false;
    transfer.last_activity = std::chrono::steady_clock::now();
    // The paced rule's current stretch of body: when it began and the body bytes until then.
    std::optional<std::chrono::steady_clock::time_point> stretch_start;
    std::uint64_t stretch_bytes = 0;
    {
      // Wakes the poll below at once when another thread asks to stop.
      std::stop_callback wake(request.stop, [multi] { curl_multi_wakeup(multi); });
      while (!done) {
        if (request.stop.stop_requested()) {
          transfer.aborted = true;
          break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
          failed = true;
          break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
          if (message->msg == CURLMSG_DONE) {
            result = message->data.result;
            done = true;
          }
        }
        if (done) break;
        if (transfer.redirect_to) {
          // The head of a redirect that will be followed is complete, and its body (never
          // needed) has not ended with it: the hop ends here rather than wait for a body that
          // may be slow or endless. Removing the unfinished transfer closes its connection.
          break;
        }
        // Deadlines are compared as points in time and the poll's wait is rounded up: a wait cut
        // down to whole milliseconds would give up (or wake) before the deadline it stands for.
        auto wait = std::chrono::milliseconds(1000);
        const auto now = std::chrono::steady_clock::now();
        if (request.idle_timeout) {
          const auto quiet_until = transfer.last_activity + *request.idle_timeout;
          if (now >= quiet_until) {
            gave_up_waiting = true;
            break;
          }
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(quiet_until - now));
        }
        if (request.paced) {
          const auto& paced = *request.paced;
          std::optional<std::chrono::steady_clock::time_point> until;
          if (!transfer.head_at) {
            if (paced.head_within.count() > 0) until = started + paced.head_within;
          } else {
            if (!stretch_start) stretch_start = *transfer.head_at;
            if (now - *stretch_start >= paced.window) {
              // Compared without dividing, so a short window cannot round the rule away.
              const std::uint64_t moved = transfer.body_moved - stretch_bytes;
              const auto window_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(1, paced.window.count()));
              if (moved * 1000 < std::uint64_t{paced.bytes_per_second} * window_ms) {
                gave_up_waiting = true;
                break;
              }
              stretch_start = now;
              stretch_bytes = transfer.body_moved;
            }
            until = *stretch_start + paced.window;
          }
          // Only the head's deadline can have passed here: a stretch of body that reached its
          // window's end was judged above and a new one begun.
          if (until) {
            if (now >= *until) {
              gave_up_waiting = true;
              break;
            }
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*until - now));
          }
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      }
    }
    // Removing an unfinished transfer closes its connection, so a stopped call leaves nothing
    // half-read behind for the next call.
    curl_multi_remove_handle(multi, e);

    if (failed) return std::unexpected(make_error(HttpError::Kind::other));
    if (transfer.too_large) {
      return std::unexpected(HttpError{HttpError::Kind::answer_too_large,
                                       "the answer is larger than " + describe_answer_limit(transfer.limit)});
    }
    if (gave_up_waiting) return std::unexpected(make_error(HttpError::Kind::timed_out));
    if (transfer.aborted || request.stop.stop_requested()) {
      return std::unexpected(make_error(HttpError::Kind::aborted));
    }
    if (result != CURLE_OK) return std::unexpected(error_from_code(result));

    HttpResponse response = std::move(transfer.response);
    response.url = hop.url;
    if (!transfer.redirect_to) return response;
    if (hops + 1 > request.max_redirects) return std::unexpected(make_error(HttpError::Kind::too_many_redirects));

    // Follow the redirect as browsers do: 303 (and 301/302 after a POST) turn into a GET without
    // a body; 307 and 308 repeat the request as it was.
    const auto status = response.status;
    Hop next{hop.method, *transfer.redirect_to, std::move(hop.headers), std::move(hop.body)};
    if ((status == 303 && next.method != "HEAD") || ((status == 301 || status == 302) && next.method == "POST")) {
      next.method = "GET";
      next.body.clear();
      std::erase_if(next.headers, [](const auto& h) {
        return equals_ignoring_ascii_case(h.first, "Content-Type") ||
               equals_ignoring_ascii_case(h.first, "Content-Length");
      });
    }
    // Credentials stay with the origin they were meant for, even if a later hop comes back.
    // Worked out only here: most calls are never redirected, and parsing an address is not free.
    const auto first_origin = origin_of(request.url);
    if (!credentials_dropped && (!first_origin || origin_of(next.url) != first_origin)) {
      credentials_dropped = true;
    }
    if (credentials_dropped) {
      std::erase_if(next.headers, [](const auto& h) {
        return equals_ignoring_ascii_case(h.first, "Authorization") ||
               equals_ignoring_ascii_case(h.first, "Cookie") ||
               equals_ignoring_ascii_case(h.first, "Proxy-Authorization");
      });
    }
    hop = std::move(next);
  }
}

}  // namespace

std::uint64_t AnswerLimits::of(AnswerKind kind) const {
  switch (kind) {
    case AnswerKind::api: return api;
    case AnswerKind::update_download: return update_download;
    case AnswerKind::relay_fetch: return relay_fetch;
    case AnswerKind::runtime_download: return runtime_download;
    case AnswerKind::attachment: return attachment;
    case AnswerKind::event_stream: return 0;
  }
  return api;
}

std::string describe_answer_limit(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1'048'576;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MB";
  return std::to_string(bytes) + " bytes";
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<Pool>(options_.max_idle_connections)) {
  global_init();
}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::send(const HttpRequest& request) const {
  global_init();
  const std::shared_ptr<Pool> pool = pool_;
  auto channel = pool->take();
  if (!channel) return std::unexpected(make_error(HttpError::Kind::other));
  auto result = perform(channel->multi.get(), channel->easy.get(), options_, request);
  // After a failure the channel is dropped with whatever connection it still holds: libcurl has
  // closed a connection cut off mid-answer, and dropping the pair leaves no doubt about it.
  if (result) pool->give_back(std::move(channel));
  return result;
}

}  // namespace veltrane::base
