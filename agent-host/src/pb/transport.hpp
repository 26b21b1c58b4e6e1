// The HTTP exchanges of the backend client over libcurl: pooled one-shot requests, and a long GET
// whose body arrives piece by piece (the realtime stream). Redirects are never followed, so the
// token stays on its origin; failure texts are curl's fixed descriptions and never hold the
// address, the path or a header value.
//
// Kept to what the backend client needs until the program-wide HTTP client takes its place.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veltrane::host {

struct PbHttpSettings {
  std::string user_agent = "VeltraneAgentHost/0.1.0";
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};  // zero: no limit
};

struct PbHttpAnswer {
  long status = 0;
  std::string body;
};

// One pool of connections; send() may be called from several threads at once.
class PbHttpClient {
 public:
  explicit PbHttpClient(PbHttpSettings settings);
  ~PbHttpClient();
  PbHttpClient(const PbHttpClient&) = delete;
  PbHttpClient& operator=(const PbHttpClient&) = delete;

  // Blocking. `headers` are "Name: value" lines. Fails with a one-line description when no
  // complete answer came (reading the body failing included).
  std::expected<PbHttpAnswer, std::string> send(std::string_view method, const std::string& url,
                                                const std::vector<std::string>& headers,
                                                const std::string* body) const;

  const PbHttpSettings& settings() const { return settings_; }

 private:
  struct Pool;
  PbHttpSettings settings_;
  std::unique_ptr<Pool> pool_;
};

// A GET that runs on a thread of its own. It reports, in this order: the status once the answer's
// head is complete, every piece of the body as it arrives, and the end (with an error text when
// the exchange failed; a failure before any answer comes with no status reported). Destroying the
// object aborts the exchange at once and waits for its thread.
class PbHttpStream {
 public:
  struct Sink {
    std::function<void(long status)> on_status;
    std::function<void(std::string piece)> on_piece;
    std::function<void(std::optional<std::string> error)> on_end;
  };
  PbHttpStream(const PbHttpSettings& settings, std::string url, std::vector<std::string> headers,
               Sink sink);
  ~PbHttpStream();
  PbHttpStream(const PbHttpStream&) = delete;
  PbHttpStream& operator=(const PbHttpStream&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace veltrane::host
