/*
 * Runs HTTP exchanges with libcurl. PbHttpClient::send performs one blocking request on a fresh
 * easy handle and reuses connections and DNS answers through a Pool shared by its calls.
 * PbHttpStream runs one GET on its own thread with a multi handle and hands its Sink the status,
 * then each piece received, then the end. Its State is shared between that thread and the owner,
 * whose destructor asks the thread to stop, wakes it and waits for it.
 */
#include "agent-host/src/pb/transport.hpp"

#include <curl/curl.h>

#include <mutex>
#include <optional>

namespace veltrane::host {
namespace {

// curl_global_init runs once for the process, before either class creates a handle, whichever one
// comes first and from any thread.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Write callback: answering size*count tells libcurl every byte was taken, and any other count
// would make it fail the transfer.
size_t append_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

struct CurlHeaders {
  curl_slist* list = nullptr;
  explicit CurlHeaders(const std::vector<std::string>& lines) {
    for (const auto& line : lines) list = curl_slist_append(list, line.c_str());
  }
  ~CurlHeaders() { curl_slist_free_all(list); }
};

// The settings every exchange shares.
void apply_settings(CURL* curl, const PbHttpSettings& settings) {
  curl_easy_setopt(curl, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
  // Redirects are not followed, so a redirect answer reaches the caller with its own status, and
  // only http and https URLs are accepted.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
}

}  // namespace

// A connection cache shared by the client's exchanges, so connections are reused across threads.
struct PbHttpClient::Pool {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the curl_lock_data value the callbacks
  // receive. `this` is the callbacks' user data, so a Pool must stay at one address, which the
  // unique_ptr in PbHttpClient gives it.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Pool() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
      static_cast<Pool*>(self)->locks[data].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
      static_cast<Pool*>(self)->locks[data].unlock();
    });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Pool() { curl_share_cleanup(share); }
};

PbHttpClient::PbHttpClient(PbHttpSettings settings) : settings_(std::move(settings)) {
  init_curl_once();
  pool_ = std::make_unique<Pool>();
}

PbHttpClient::~PbHttpClient() = default;

std::expected<PbHttpAnswer, std::string> PbHttpClient::send(std::string_view method,
                                                            const std::string& url,
                                                            const std::vector<std::string>& headers,
                                                            const std::string* body) const {
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected("could not start a request");
  CurlHeaders header_list(headers);
  PbHttpAnswer answer;
  std::string method_text(method);
  apply_settings(curl, settings_);
  // Every handle joins the pool, so a connection left open by one call can serve the next.
  curl_easy_setopt(curl, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  if (method_text == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  if (body) {
    // libcurl reads the body from the caller's buffer without copying it, so `body` must stay
    // alive until curl_easy_perform returns, which this blocking call ensures. The size is given
    // so that bytes after a NUL are sent too.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
  return answer;
}

struct PbHttpStream::State {
  Sink sink;
  std::atomic<bool> aborted{false};
  std::mutex multi_lock;  // guards `multi` against the wake-up from another thread
  CURLM* multi = nullptr;
  bool status_sent = false;
  CURL* curl = nullptr;
};

namespace {

size_t stream_piece(char* data, size_t size, size_t count, void* target) {
  auto* state = static_cast<PbHttpStream::State*>(target);
  // Answering 0 after an abort makes libcurl end the transfer with a write error, which ends the
  // loop.
  if (state->aborted) return 0;
  if (!state->status_sent) {
    long status = 0;
    curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &status);
    state->status_sent = true;
    state->sink.on_status(status);
  }
  state->sink.on_piece(std::string(data, size * count));
  return size * count;
}

}  // namespace

PbHttpStream::PbHttpStream(const PbHttpSettings& settings, std::string url,
                           std::vector<std::string> headers, Sink sink)
    : state_(std::make_shared<State>()) {
  init_curl_once();
  state_->sink = std::move(sink);
  thread_ = std::thread([state = state_, settings, url = std::move(url), headers = std::move(headers)] {
    CURL* curl = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!curl || !multi) {
      if (curl) curl_easy_cleanup(curl);
      if (multi) curl_multi_cleanup(multi);
      state->sink.on_end("could not start a request");
      return;
    }
    state->curl = curl;
    CurlHeaders header_list(headers);
    apply_settings(curl, settings);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, stream_piece);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, state.get());
    curl_multi_add_handle(multi, curl);
    {
      // `multi` is published under the lock only once the handle has been added, so the
      // destructor's wakeup never meets a half-built handle.
      std::lock_guard lock(state->multi_lock);
      state->multi = multi;
    }

    std::optional<std::string> error;
    int running = 1;
    while (running > 0 && !state->aborted) {
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        error = curl_multi_strerror(mc);
        break;
      }
      // Waits up to a second for activity. curl_multi_wakeup from the destructor cuts this wait
      // short, and `aborted` is checked on each turn.
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    if (!error) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) {
          error = curl_easy_strerror(msg->data.result);
        }
      }
    }
    if (state->aborted) error = "aborted";
    // An answer without a body still has a status to report.
    if (!error && !state->status_sent) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      state->status_sent = true;
      state->sink.on_status(status);
    }
    {
      // Cleared under the lock before cleanup, so the destructor never wakes a multi handle that
      // is being freed.
      std::lock_guard lock(state->multi_lock);
      state->multi = nullptr;
    }
    curl_multi_remove_handle(multi, curl);
    curl_easy_cleanup(curl);
    curl_multi_cleanup(multi);
    state->sink.on_end(std::move(error));
  });
}

PbHttpStream::~PbHttpStream() {
  // Set before the wakeup so the woken loop sees it. join waits for on_end, so the sink is not
  // called after destruction.
  state_->aborted = true;
  {
    std::lock_guard lock(state_->multi_lock);
    if (state_->multi) curl_multi_wakeup(state_->multi);
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace veltrane::host
