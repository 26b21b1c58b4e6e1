// A loopback HTTP proxy in front of a backend (the test backend, usually) that passes every
// request on and every answer back, except where a test told it to tamper: a request held back
// before it is passed on (a slow answer), a request answered with an error status by the proxy
// itself (a failing backend), or a streamed answer whose body is replaced, after the
// backend's first event, by a scripted one (an endless event) or cut (a stream that closes as soon
// as it has connected). Tests and benchmarks put it between the built helper and the backend to
// see what the helper does with a backend that misbehaves.
//
// Every exchange goes over a connection of its own, to the backend too ("Connection: close"), so
// the proxy needs no knowledge of the answers' framing beyond a streamed answer's chunks. Request
// bodies must come with a Content-Length (the helper's do).
//
// Thread-safe. Stopping (or destroying) it ends held requests and open streams promptly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltrane::test {

// What to do with the requests of one route.
struct Tamper {
  // Waited before the request is passed on.
  std::chrono::milliseconds delay{0};
  // Not 0: the proxy answers the request itself with this status and the backend's form of an
  // error body ({"status", "message", "data"}), as a backend that is there but failing does; the
  // request is not passed on.
  int status = 0;
  // What becomes of a streamed (chunked) answer once the backend's first event has gone through.
  enum class Stream {
    pass,
    // An event that never ends: "event: <endless_event_name>", then data without end, in lines of
    // `endless_line_bytes` (0: one line that never ends). The backend's own stream stays open
    // meanwhile, unread, so its connection (and the subscription made for it) lives on.
    endless_event,
    // The answer ends properly once the subscription made for the stream (a POST to the same
    // path through this proxy) has been answered, or after a second without one.
    close_after_connect,
    // Small valid record events of `endless_event_name` without end, as fast as the client takes
    // them (up to `endless_cap_bytes`).
    event_flood,
  };
  Stream stream = Stream::pass;
  std::string endless_event_name = "ai_chat_messages";
  std::size_t endless_line_bytes = 0;
  // The scripted body of one stream stops growing here (the connection stays open), so a client
  // that reads without bound cannot take the test machine's memory with it.
  std::size_t endless_cap_bytes = std::size_t{1} << 30;
};

class TamperProxy {
 public:
  // Listens on a free loopback port. `upstream`: "http://127.0.0.1:PORT" (may be set later).
  explicit TamperProxy(std::string upstream = {});
  ~TamperProxy();
  TamperProxy(const TamperProxy&) = delete;
  TamperProxy& operator=(const TamperProxy&) = delete;

  void set_upstream(std::string upstream);
  // "http://127.0.0.1:PORT".
  std::string base_url() const;

  // Tampers with the requests of `method` to `path` (the path without its query, exactly) from
  // now on; `pass()` goes back to passing them on untouched.
  void tamper(std::string method, std::string path, Tamper tamper);
  void pass(const std::string& method, const std::string& path);

  // How many requests of `method` to `path` came in (counted when they arrive); all requests.
  std::size_t count(const std::string& method, const std::string& path) const;
  std::size_t total() const;
  // Waits until `count` requests of `method` to `path` came in; false on time-out.
  bool wait_for(const std::string& method, const std::string& path, std::size_t count,
                std::chrono::milliseconds timeout) const;

  // The scripted bytes written to each tampered stream so far, in the order they began (bytes the
  // client's side of the connection took, whether or not the client has read them yet).
  std::vector<std::size_t> scripted_bytes() const;
  // Waits until some tampered stream took `bytes` (or for `timeout`); what each took by then.
  std::vector<std::size_t> wait_scripted(std::size_t bytes, std::chrono::milliseconds timeout) const;

  // Stops accepting and ends every open exchange. Idempotent.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltrane::test
