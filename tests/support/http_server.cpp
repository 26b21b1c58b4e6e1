/*
 * Serves scripted HTTP answers on a loopback port and records every request. The constructor binds
 * cpp-httplib and routes every method through Impl::handle. handle records the request, then picks
 * a reply from the routes set by on() and once(), newest route first. The reply may be delayed,
 * dropped, or streamed from fixed chunks or a live ChunkFeed. Impl's mutex guards routes and
 * recordings, and its condition variable wakes wait_for and any pending pauses. Dropped and broken
 * connections are closed by finding the server's accepted sockets in /proc/self/fd by their port
 * pair.
 */
#include "tests/support/http_server.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <thread>

namespace veltrane::test {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A leading slash is skipped and every slash splits: "/a/b" gives [a, b], "/a/" gives [a, ""], and
// both "/" and "" give [""].
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// peer selects the remote end's port instead of the local one. Descriptors that are not TCP
// sockets fail or have another family, and yield -1.
int local_port_of(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return -1;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return -1;
}

// cpp-httplib gives handlers no way to close their connection, so find the accepted socket by its
// two ports and shut it down: the client then sees the connection end with no (or no more) answer.
// A `client_port` of 0 shuts every accepted connection of the server (not its listening socket,
// which has no peer).
void shut_connection(int server_port, int client_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips ".", "..", and the directory stream's own descriptor.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    // Matching on the local port alone keeps only sockets of this server. Descriptors of other
    // sockets in the test process have another local port.
    if (local_port_of(static_cast<int>(fd), false) != server_port) continue;
    const int peer = local_port_of(static_cast<int>(fd), true);
    if (peer > 0 && (client_port == 0 || peer == client_port)) ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  closedir(dir);
}

// The identity of the server's socket for the connection from `client_port` (its inode, which,
// unlike a port, is not handed to a later connection), or 0 when it is gone.
unsigned long connection_id(int server_port, int client_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  unsigned long id = 0;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat info {};
    if (local_port_of(static_cast<int>(fd), false) == server_port &&
        local_port_of(static_cast<int>(fd), true) == client_port && fstat(static_cast<int>(fd), &info) == 0) {
      id = static_cast<unsigned long>(info.st_ino);
      break;
    }
  }
  closedir(dir);
  return id;
}

}  // namespace

// Names compare case-insensitively and the first match wins. param() below compares exactly.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

nlohmann::ordered_json RecordedRequest::json() const { return nlohmann::ordered_json::parse(body); }

void ChunkFeed::push(std::string chunk) {
  {
    std::lock_guard lock(mutex_);
    chunks_.push_back(std::move(chunk));
  }
  changed_.notify_all();
}

// The first of end() and drop() sticks: once finished_ holds a value, later calls leave it
// unchanged.
void ChunkFeed::end() {
  {
    std::lock_guard lock(mutex_);
    if (!finished_) finished_ = true;
  }
  changed_.notify_all();
}

void ChunkFeed::drop() {
  {
    std::lock_guard lock(mutex_);
    if (!finished_) finished_ = false;
  }
  changed_.notify_all();
}

std::optional<std::string> ChunkFeed::next(std::chrono::milliseconds wait, std::optional<bool>& finished) {
  std::unique_lock lock(mutex_);
  // Queued chunks are handed out before the finish is reported, so everything pushed before end()
  // or drop() reaches the client.
  changed_.wait_for(lock, wait, [&] { return !chunks_.empty() || finished_.has_value(); });
  // When the wait times out with nothing queued and no finish, finished stays empty. The caller
  // reads that as "keep polling".
  finished.reset();
  if (!chunks_.empty()) {
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return chunk;
  }
  finished = finished_;
  return std::nullopt;
}

Reply Reply::json(int status, const nlohmann::ordered_json& body) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

Reply Reply::empty(int status) {
  Reply reply;
  reply.status = status;
  // With no body and no content type, handle sets no content at all.
  reply.content_type.clear();
  return reply;
}

Reply Reply::dropped(std::chrono::milliseconds delay) {
  Reply reply;
  reply.drop = true;
  reply.delay = delay;
  return reply;
}

Reply Reply::stream(std::vector<std::string> chunks, std::chrono::milliseconds chunk_delay) {
  Reply reply;
  reply.streamed = true;
  reply.content_type = "text/plain";
  reply.chunks = std::move(chunks);
  reply.chunk_delay = chunk_delay;
  return reply;
}

Reply Reply::stream(std::shared_ptr<ChunkFeed> feed) {
  Reply reply;
  reply.streamed = true;
  reply.content_type = "text/plain";
  reply.feed = std::move(feed);
  return reply;
}

// Rvalue-qualified, so it chains on a temporary, as in Reply::json(200, x).with_header("A", "b").
Reply&& Reply::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

Reply&& Reply::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}

bool HttpServer::path_matches(std::string_view pattern, std::string_view path) {
  auto want = split_path(pattern);
  auto have = split_path(path);
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "**" && i + 1 == want.size()) return true;
    if (i >= have.size()) return false;
    if (want[i] != "*" && want[i] != have[i]) return false;
  }
  return want.size() == have.size();
}

struct HttpServer::Impl {
  struct Route {
    std::string method;
    std::string pattern;
    // A route made only by once() has no handler. When its queue is empty, reply_for passes over
    // it to older routes.
    Handler handler;  // empty until a standing answer is set
    std::deque<Reply> once;
  };

  std::unique_ptr<httplib::Server> server;
  bool tls = false;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request arrived, or the server is stopping
  std::vector<Route> routes;
  std::vector<RecordedRequest> recorded;
  // Connections that have carried a request, and the request (method and target) whose drop on
  // a reused connection the client will repeat on a new one.
  std::set<unsigned long> connections_seen;
  std::optional<std::pair<std::string, std::string>> dropped_retry;

  // Waits `wait` unless the server stops first; true when the full time passed.
  bool pause(std::chrono::milliseconds wait) {
    // Without a wait, it only reports whether the server is still running.
    if (wait.count() <= 0) return !stopping;
    std::unique_lock lock(mutex);
    // Each new request also notifies changed. The predicate keeps such wake-ups from ending the
    // pause early.
    return !changed.wait_for(lock, wait, [&] { return stopping.load(); });
  }

  // The route for method and pattern, moved last so that it takes precedence.
  Route& route_for(const std::string& method, const std::string& pattern) {
    auto it = std::find_if(routes.begin(), routes.end(),
                           [&](const Route& r) { return r.method == method && r.pattern == pattern; });
    if (it == routes.end()) {
      routes.push_back(Route{method, pattern, {}, {}});
    } else {
      std::rotate(it, it + 1, routes.end());
    }
    return routes.back();
  }

  static bool matches(std::string_view method, std::string_view pattern, const RecordedRequest& request) {
    // An empty method matches any. reply_for does not use this and requires an exact method.
    return (method.empty() || method == request.method) && path_matches(pattern, request.path);
  }

  std::optional<Reply> reply_for(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->method != request.method || !path_matches(it->pattern, request.path)) continue;
        if (!it->once.empty()) {
          Reply reply = std::move(it->once.front());
          it->once.pop_front();
          return reply;
        }
        if (it->handler) {
          handler = it->handler;
          break;
        }
      }
    }
    // The handler is copied out under the lock and called after releasing it, so a handler may
    // call on() or requests() without deadlocking.
    if (handler) return handler(request);  // outside the lock: handlers may use the server
    return std::nullopt;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest request;
    request.method = req.method;
    request.path = req.path;
    auto question = req.target.find('?');
    request.raw_path = req.target.substr(0, question);
    if (question != std::string::npos) request.query = req.target.substr(question + 1);
    for (const auto& [name, value] : req.headers) {
      // cpp-httplib adds these itself; they were not sent by the client.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      request.headers.emplace_back(name, value);
    }
    for (const auto& [name, value] : req.params) request.params.emplace_back(name, value);
    request.body = req.body;
    request.remote_port = req.remote_port;
    const int client_port = req.remote_port;
    // Looked up before any reply is chosen, while the client's connection is surely still open.
    const unsigned long connection = connection_id(port, client_port);
    const std::pair<std::string, std::string> target{req.method, req.target};
    bool reused = false;
    bool retry_of_drop = false;
    {
      std::lock_guard lock(mutex);
      // Recorded before any reply is chosen, so requests that are dropped or answered 404 are
      // still seen by requests() and wait_for.
      recorded.push_back(request);
      // insert fails for an inode already present, which means this connection carried an earlier
      // request. An unknown connection (0) never counts as reused.
      reused = connection != 0 && !connections_seen.insert(connection).second;
      // Only a request on a fresh connection with the same method and target as the pending drop
      // is taken as the client's repeat. Whatever happens, the repeat is not passed on to the
      // routes.
      if (!reused && dropped_retry == target) {
        retry_of_drop = true;
        dropped_retry.reset();
      }
    }
    changed.notify_all();
    if (retry_of_drop) {
      shut_connection(port, client_port);
      res.status = 500;
      return;
    }

    std::optional<Reply> chosen = reply_for(request);
    if (!chosen) {
      res.status = 404;
      res.set_content(R"({"detail":"Not Found"})", "application/json");
      return;
    }
    Reply reply = std::move(*chosen);
    // The delay applies before a drop too. A stop during the delay closes the connection like a
    // drop.
    if (!pause(reply.delay) || reply.drop) {
      if (reply.drop && reused) {
        // An HTTP client repeats a request once on a new connection when a reused one closes
        // without any answer (the server may have closed it while idle); that repeat is dropped
        // as well, so the client sees the server fail to answer.
        std::lock_guard lock(mutex);
        dropped_retry = target;
      }
      shut_connection(port, client_port);
      res.status = 500;
      return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.streamed) {
      // Reply::empty sets neither a body nor a content type, so the response goes out without any
      // body.
      if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
      return;
    }
    // The content providers run after handle returns, so they share ownership of the reply instead
    // of referring to a local.
    auto shared = std::make_shared<Reply>(std::move(reply));
    // Writes the chunks, then what the feed delivers until it ends: true when all went out.
    auto write_body = [this, shared, client_port](httplib::DataSink& sink) {
      for (size_t i = 0; i < shared->chunks.size(); ++i) {
        // There is no pause before the first chunk. A stop during a pause ends the body there.
        if (i > 0 && !pause(shared->chunk_delay)) return false;
        if (stopping || !sink.write(shared->chunks[i].data(), shared->chunks[i].size())) return false;
      }
      if (shared->feed) {
        while (!stopping) {
          std::optional<bool> finished;
          // Polling every 20 ms lets the loop notice a stop, or a client that left, without
          // waiting for the feed.
          auto chunk = shared->feed->next(std::chrono::milliseconds(20), finished);
          if (chunk) {
            if (!sink.write(chunk->data(), chunk->size())) return false;
          } else if (finished) {
            // A dropped feed closes the socket, so the client sees the body cut off rather than
            // ended.
            if (!*finished) {
              shut_connection(port, client_port);
              return false;
            }
            break;
          } else if (!sink.is_writable()) {
            return false;  // the client went away
          }
        }
        if (stopping) {
          shut_connection(port, client_port);
          return false;
        }
      }
      return true;
    };
    // With a known length, httplib asks the provider again whenever fewer bytes than announced
    // went out.
    if (shared->announced_length) {
      auto written = std::make_shared<bool>(false);
      res.set_content_provider(*shared->announced_length, shared->content_type,
                               [write_body, written](size_t, size_t, httplib::DataSink& sink) {
                                 // One pass writes all there is: asked again, the body fell short
                                 // of its length, and the connection closes.
                                 if (std::exchange(*written, true)) return false;
                                 return write_body(sink);
                               });
      return;
    }
    res.set_chunked_content_provider(shared->content_type, [write_body](size_t, httplib::DataSink& sink) {
      if (!write_body(sink)) return false;
      // done() writes the final empty chunk, which tells the client that the body ended properly.
      sink.done();
      return true;
    });
  }
};

HttpServer::HttpServer(std::uint16_t port) : HttpServer(std::nullopt, port) {}

HttpServer::HttpServer(const TlsFiles& tls, std::uint16_t port) : HttpServer(std::optional<TlsFiles>(tls), port) {}

HttpServer::HttpServer(const std::optional<TlsFiles>& tls, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    auto secure = std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->key.c_str());
    if (!secure->is_valid()) throw std::runtime_error("the test HTTPS server cannot use " + tls->certificate.string());
    impl_->server = std::move(secure);
    impl_->tls = true;
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto& server = *impl_->server;
  // Twelve worker threads, so several kept-open connections and slow streams can be served at
  // once.
  server.new_task_queue = [] { return new httplib::ThreadPool(12); };
  // Idle connections close after one second, as the header promises.
  server.set_keep_alive_timeout(1);
  // As real servers do: answers go out at once (no Nagle wait on a reused connection), and a
  // connection serves any number of requests.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  // Captures the raw Impl pointer. stop() runs from the destructor while impl_ still exists, so
  // handlers never outlive it.
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  if (port == 0) {
    // bind_to_any_port returns the port it chose, or a nonpositive value on failure. bind_to_port
    // reports only success, so failure is mapped to -1.
    impl_->port = server.bind_to_any_port("127.0.0.1");
  } else {
    impl_->port = server.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (impl_->port <= 0) {
    throw std::runtime_error(port == 0 ? std::string("the test HTTP server could not bind a loopback port")
                                       : "port " + std::to_string(port) + " of 127.0.0.1 is taken");
  }
  // server lives in impl_, so the reference stays valid until stop() joins this thread.
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() only works once the server runs; requests meanwhile wait in the listen backlog.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // If the server is not running after 60 seconds, the constructor returns anyway.
  while (!server.is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpServer::~HttpServer() { stop(); }

// The constructor throws for any port below 1, so the narrowing cast keeps the bound port.
std::uint16_t HttpServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string HttpServer::base_url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

void HttpServer::on(std::string method, std::string pattern, Reply reply) {
  // The reply is copied into the handler, so every matching request gets its own copy.
  on(std::move(method), std::move(pattern), Handler([reply](const RecordedRequest&) { return reply; }));
}

void HttpServer::on(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->route_for(method, pattern).handler = std::move(handler);
}

void HttpServer::once(std::string method, std::string pattern, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->route_for(method, pattern).once.push_back(std::move(reply));
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> HttpServer::requests(std::string_view method, std::string_view pattern) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& request : impl_->recorded) {
    if (Impl::matches(method, pattern, request)) out.push_back(request);
  }
  return out;
}

std::optional<RecordedRequest> HttpServer::wait_for(std::string_view method, std::string_view pattern,
                                                    std::chrono::milliseconds timeout, std::size_t count) const {
  std::unique_lock lock(impl_->mutex);
  std::optional<RecordedRequest> found;
  impl_->changed.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& request : impl_->recorded) {
      // Counts matches in arrival order and stops at the count-th. For count 2, the second
      // matching request is returned.
      if (Impl::matches(method, pattern, request) && ++seen == count) {
        found = request;
        return true;
      }
    }
    return false;
  });
  return found;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

void HttpServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    // exchange marks the stop. The early return happens only once an earlier call has already
    // joined the thread. A second call that comes before the join still goes on, and both calls
    // reach the joinable check below.
    if (impl_->stopping.exchange(true) && !impl_->thread.joinable()) return;
  }
  // Wakes pauses and wait_for callers at once instead of at their time-outs.
  impl_->changed.notify_all();
  impl_->server->stop();
  // Connections a client keeps open would otherwise hold the server's threads until their
  // keep-alive wait ends.
  shut_connection(impl_->port, 0);
  if (impl_->thread.joinable()) impl_->thread.join();
}

// The listening socket has no peer, so it keeps accepting new connections.
void HttpServer::close_connections() { shut_connection(impl_->port, 0); }

}  // namespace veltrane::test
