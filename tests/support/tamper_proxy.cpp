/*
 * A loopback HTTP proxy in front of a backend that handles one request per client connection. By
 * default it forwards the exchange unchanged. A rule for the request's method and path can delay
 * it, answer it with an error status, or rewrite a chunked stream after its first event.
 * accept_loop() runs on its own thread and starts a detached thread per connection running
 * exchange(); each of these threads holds Impl through a shared_ptr. One mutex guards rules,
 * counters, the socket set and the stopping flag. The condition variable `changed` wakes waiters
 * whenever a count, a scripted total or stopping changes.
 */
#include "tests/support/tamper_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace veltrane::test {
namespace {

using namespace std::chrono_literals;

// The port of "http://127.0.0.1:PORT" (the proxy speaks to loopback backends only).
int port_of(const std::string& url) {
  const std::size_t colon = url.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(url.c_str() + colon + 1);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, so a failed send returns false
    // instead. The loop covers partial sends.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool ieq(std::string_view a, std::string_view b) {
  // Also requires equal lengths; used for case-insensitive header names.
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Reads from `fd` into `buffer` until it holds `marker`; its end, or nothing when the connection
// ended first or the buffer would pass `limit`.
std::optional<std::size_t> read_until(int fd, std::string& buffer, std::string_view marker, std::size_t limit) {
  for (;;) {
    // The marker is searched before each read, so data already in the buffer counts. The answer is
    // the index just past the marker.
    if (auto at = buffer.find(marker); at != std::string::npos) return at + marker.size();
    // The limit is checked only between reads, so the buffer can pass it by up to one chunk before
    // giving up.
    if (buffer.size() > limit) return std::nullopt;
    char chunk[16384];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

bool read_exactly(int fd, std::string& buffer, std::size_t size) {
  while (buffer.size() < size) {
    char chunk[16384];
    // Reads at most the missing bytes, so whatever follows `size` stays in the socket.
    const ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, size - buffer.size()), 0);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

// One HTTP chunk: hex size, CRLF, data, CRLF. For example, 26 bytes of data give "1a\r\n" followed
// by the data and "\r\n".
std::string chunk_of(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

}  // namespace

// Shared between the TamperProxy, the acceptor thread and every exchange thread, which is why it
// is reached through shared_from_this.
struct TamperProxy::Impl : std::enable_shared_from_this<TamperProxy::Impl> {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string upstream;
  // Keyed by method and path without its query.
  std::map<std::pair<std::string, std::string>, Tamper> rules;
  // Requests read per method and path, counted before any rule acts on them.
  std::map<std::pair<std::string, std::string>, std::size_t> counts;
  std::size_t total = 0;
  // Exchanges finished per method and path, whether canned, forwarded or failed while sending.
  std::map<std::pair<std::string, std::string>, std::size_t> answered;
  std::size_t active = 0;  // exchanges under way
  // One entry per scripted stream: the block bytes sent so far.
  std::vector<std::size_t> scripted;
  std::set<int> open_sockets;
  bool stopping = false;
  int listener = -1;
  int port = 0;
  std::thread acceptor;

  // A socket that stop() shuts; false when stopping already.
  bool track(int fd) {
    std::lock_guard lock(mutex);
    // A socket made after stop() never joins the set that stop() has already shut.
    if (stopping) return false;
    open_sockets.insert(fd);
    return true;
  }
  void forget(int fd) {
    {
      std::lock_guard lock(mutex);
      open_sockets.erase(fd);
    }
    ::close(fd);
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) {
        // accept fails once stop() shuts the listener, which ends the loop; any other failure is
        // retried.
        std::lock_guard lock(mutex);
        if (stopping) return;
        continue;
      }
      // The check for stopping and the additions to the socket set and to active happen under one
      // lock, so stop() either shuts this socket or never sees it, and it always waits for this
      // exchange.
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      open_sockets.insert(fd);
      ++active;
      // The captured shared_ptr keeps Impl alive for the detached thread.
      std::thread([self = shared_from_this(), fd] {
        try {
          self->exchange(fd);
        } catch (const std::exception&) {
          // A request or an answer the proxy cannot read (a length that is no number): dropped.
        }
        self->forget(fd);
        std::lock_guard lock(self->mutex);
        // stop() waits for active to reach zero, so the notify here lets it finish.
        --self->active;
        self->changed.notify_all();
      }).detach();
    }
  }

  int connect_upstream() {
    std::string url;
    {
      std::lock_guard lock(mutex);
      // Read under the lock, so set_upstream() takes effect from the next exchange on.
      url = upstream;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_of(url)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection or a stopping proxy answers -1; the caller then closes the client
    // without an answer.
    if (!track(fd) || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      forget(fd);
      return -1;
    }
    return fd;
  }

  // Sleeps `delay`, or less when the proxy stops; false when it stopped.
  bool hold(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // Returns true from wait_for when stopping became true, hence the negation.
    return !changed.wait_for(lock, delay, [&] { return stopping; });
  }

  // One request from the client and its answer; the client's connection closes after it.
  void exchange(int client) {
    std::string request;
    const auto head_end = read_until(client, request, "\r\n\r\n", 1 << 20);
    if (!head_end) return;
    const std::string_view head(request.data(), *head_end);
    const std::size_t first_space = head.find(' ');
    // "GET /api/x?y=1 HTTP/1.1" gives method "GET", target "/api/x?y=1" and path "/api/x".
    const std::size_t second_space = head.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) return;
    const std::string method(head.substr(0, first_space));
    const std::string target(head.substr(first_space + 1, second_space - first_space - 1));
    const std::string path = target.substr(0, target.find('?'));

    // The head again, with "Connection: close" for the backend, and the body's length.
    std::string forwarded(head.substr(0, head.find("\r\n") + 2));
    std::size_t body_size = 0;
    // Walks the header lines after the request line and stops at the blank line that ends the
    // head.
    for (std::size_t at = forwarded.size(); at + 2 < head.size();) {
      const std::size_t end = head.find("\r\n", at);
      const std::string_view line = head.substr(at, end - at);
      at = end + 2;
      const std::size_t colon = line.find(':');
      const std::string_view name = line.substr(0, colon);
      // The client's Connection header is dropped and "close" is sent instead, so the backend
      // closes after its answer; relay() relies on that close to end.
      if (ieq(name, "connection")) continue;
      // A length that is no number throws here, and the exception ends the exchange in
      // accept_loop. A request without Content-Length counts as having no body.
      if (ieq(name, "content-length")) body_size = std::stoul(std::string(line.substr(colon + 1)));
      forwarded.append(line).append("\r\n");
    }
    forwarded += "Connection: close\r\n\r\n";
    // Bytes read past the head are the start of the body; read_exactly adds the rest.
    std::string body = request.substr(*head_end);
    if (!read_exactly(client, body, body_size)) return;

    Tamper tamper;
    {
      std::lock_guard lock(mutex);
      ++counts[{method, path}];
      ++total;
      // The rule is copied, so changing it later leaves this exchange as it started.
      if (auto rule = rules.find({method, path}); rule != rules.end()) tamper = rule->second;
      changed.notify_all();
    }
    // The delay comes before anything is sent; a stop during it ends the exchange with no answer.
    if (tamper.delay > 0ms && !hold(tamper.delay)) return;
    if (tamper.status != 0) {
      // 503 answers "Service Unavailable", and any other status "Failed". Status 500, for example,
      // sends {"status":500,"message":"Failed.","data":{}}.
      const std::string reason = tamper.status == 503 ? "Service Unavailable" : "Failed";
      const std::string answer =
          fmt::format(R"({{"status":{},"message":"{}.","data":{{}}}})", tamper.status, reason);
      send_all(client, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                   "Connection: close\r\n\r\n{}",
                                   tamper.status, reason, answer.size(), answer));
      std::lock_guard lock(mutex);
      ++answered[{method, path}];
      changed.notify_all();
      return;
    }

    const int backend = connect_upstream();
    // An unreachable backend closes the client with no answer, and the exchange is not counted as
    // answered.
    if (backend < 0) return;
    if (send_all(backend, forwarded) && send_all(backend, body)) {
      if (tamper.stream == Tamper::Stream::pass) {
        relay(backend, client);
      } else {
        stream(backend, client, tamper, path);
      }
    }
    {
      std::lock_guard lock(mutex);
      ++answered[{method, path}];
      changed.notify_all();
    }
    forget(backend);
  }

  // Everything the backend sends, until it closes.
  void relay(int backend, int client) {
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::recv(backend, chunk, sizeof chunk, 0);
      // Ends when the backend closes or the client can no longer be written to.
      if (got <= 0 || !send_all(client, std::string_view(chunk, static_cast<std::size_t>(got)))) return;
    }
  }

  // A chunked answer: passed on until its first event has gone through, then tampered with.
  void stream(int backend, int client, const Tamper& tamper, const std::string& path) {
    std::string in;
    const auto head_end = read_until(backend, in, "\r\n\r\n", 1 << 20);
    if (!head_end) return;
    const std::string head = in.substr(0, *head_end);
    in.erase(0, *head_end);
    // Only a head that mentions "chunked" is tampered with; any other answer is passed on
    // unchanged.
    if (head.find("chunked") == std::string::npos) {  // not a stream: nothing to tamper with
      if (send_all(client, head) && send_all(client, in)) relay(backend, client);
      return;
    }
    if (!send_all(client, head)) return;
    std::string data;  // the body so far, unchunked, until its first event
    // Forwards chunk by chunk until the unchunked data holds a blank line, which is the end of the
    // first server-sent event.
    while (data.find("\n\n") == std::string::npos) {
      const auto size_end = read_until(backend, in, "\r\n", 1 << 16);
      if (!size_end) return;
      // The size line is hex: "1f\r\n" gives 31.
      const std::size_t size = std::stoul(in.substr(0, *size_end - 2), nullptr, 16);
      // A zero chunk before the first event ends the stream, and the client gets the same ending.
      if (size == 0) {
        send_all(client, "0\r\n\r\n");
        return;
      }
      // Needs the size line, the whole chunk and its trailing CRLF in the buffer.
      if (!read_exactly(backend, in, *size_end + size + 2)) return;
      const std::string_view piece(in.data() + *size_end, size);
      data.append(piece);
      if (!send_all(client, chunk_of(piece))) return;
      in.erase(0, *size_end + size + 2);
    }

    if (tamper.stream == Tamper::Stream::close_after_connect) {
      // The subscription of this stream is the next POST to its path.
      std::unique_lock lock(mutex);
      // Waits up to 1 second for one more answered POST to the same path than now (the client's
      // subscription), then ends the stream with the last chunk.
      const std::size_t before = answered[{"POST", path}];
      changed.wait_for(lock, 1s, [&] { return stopping || answered[{"POST", path}] > before; });
      lock.unlock();
      send_all(client, "0\r\n\r\n");
      return;
    }

    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      // This stream's slot, starting at 0, which scripted_bytes() and wait_scripted() read.
      index = scripted.size();
      scripted.push_back(0);
    }
    std::string block;
    if (tamper.stream == Tamper::Stream::event_flood) {
      const std::string event = fmt::format(
          "event: {}\ndata: {{\"action\":\"update\",\"record\":{{\"id\":\"flood\",\"session\":\"none\"}}}}\n\n",
          tamper.endless_event_name);
      while (block.size() + event.size() <= 65536) block += event;
    } else if (tamper.endless_line_bytes == 0) {
      // With no line length, the block is 64 KiB with no newline; after the opening "data: " it
      // forms one endless data line.
      block.assign(65536, 'x');
    } else {
      const std::string line = "data: " + std::string(tamper.endless_line_bytes, 'x') + "\n";
      while (block.size() < 65536) block += line;
    }
    // The event line that precedes the block; a flood needs none because each event in it is
    // complete.
    std::string opening = tamper.stream == Tamper::Stream::event_flood
                              ? std::string()
                              : chunk_of(fmt::format("event: {}\n{}", tamper.endless_event_name,
                                                     tamper.endless_line_bytes == 0 ? "data: " : ""));
    const std::string framed = chunk_of(block);
    std::size_t sent = 0;
    if (!opening.empty() && !send_all(client, opening)) return;
    // Sends whole blocks until the cap is reached; sent counts block bytes, not framing. A cap of
    // 100000 with 65536-byte blocks sends two blocks, 131072 bytes.
    while (sent < tamper.endless_cap_bytes) {
      if (!send_all(client, framed)) return;
      sent += block.size();
      std::lock_guard lock(mutex);
      scripted[index] = sent;
      changed.notify_all();
    }
    // Capped: the connection stays open, silent, until the client or the proxy ends it.
    char byte;
    // Returns only when the client closes or stop() shuts the socket.
    while (::recv(client, &byte, 1, 0) > 0) {
    }
  }
};

TamperProxy::TamperProxy(std::string upstream) : impl_(std::make_shared<Impl>()) {
  impl_->upstream = std::move(upstream);
  impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the kernel choose, and getsockname reads the port back; the backlog is 128.
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 128) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(impl_->listener);
    throw std::runtime_error("the tamper proxy cannot listen");
  }
  impl_->port = ntohs(address.sin_port);
  // The thread holds its own copy of impl_.
  impl_->acceptor = std::thread([impl = impl_] { impl->accept_loop(); });
}

TamperProxy::~TamperProxy() { stop(); }

void TamperProxy::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    // A second call returns at once, so the destructor after an explicit stop() does nothing more.
    if (impl_->stopping) return;
    impl_->stopping = true;
    // shutdown rather than close wakes threads blocked in accept or recv; each thread then closes
    // its own sockets through forget().
    for (int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
    ::shutdown(impl_->listener, SHUT_RDWR);
    impl_->changed.notify_all();
  }
  // The acceptor is joined first so no new exchange can raise active; then every exchange is
  // awaited, and the listener is closed last.
  impl_->acceptor.join();
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->active == 0; });
  ::close(impl_->listener);
}

void TamperProxy::set_upstream(std::string upstream) {
  std::lock_guard lock(impl_->mutex);
  impl_->upstream = std::move(upstream);
}

std::string TamperProxy::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void TamperProxy::tamper(std::string method, std::string path, Tamper tamper) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any rule for the same method and path.
  impl_->rules[{std::move(method), std::move(path)}] = std::move(tamper);
}

void TamperProxy::pass(const std::string& method, const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  // Requests to that method and path pass unchanged again.
  impl_->rules.erase({method, path});
}

std::size_t TamperProxy::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->counts.find({method, path});
  return found == impl_->counts.end() ? 0 : found->second;
}

std::size_t TamperProxy::total() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->total;
}

bool TamperProxy::wait_for(const std::string& method, const std::string& path, std::size_t count,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    auto found = impl_->counts.find({method, path});
    // Counts rise as soon as a request is read, so this can be true while the exchange is still
    // delayed or unanswered; false means the timeout passed first.
    return found != impl_->counts.end() && found->second >= count;
  });
}

std::vector<std::size_t> TamperProxy::scripted_bytes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->scripted;
}

std::vector<std::size_t> TamperProxy::wait_scripted(std::size_t bytes, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] {
    return std::ranges::any_of(impl_->scripted, [&](std::size_t sent) { return sent >= bytes; });
  });
  // Answers every stream's total, whether or not one reached `bytes` before the timeout.
  return impl_->scripted;
}

}  // namespace veltrane::test
