// Drives chat threads as turns do, against the real test backend, and measures what reaches it:
// a streaming assistant message appended to thousands of times, and many threads given new
// messages at once. Shared by the measured test and the benchmark.
#pragma once

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/chat/sync.hpp"
#include "tests/agent-host/chat/testing.hpp"
#include "tests/support/pocketbase.hpp"

namespace veltrane::test {

struct ChatStreamFigures {
  std::size_t updates = 0;             // updates of the streaming message's record
  std::size_t rounds_allowed = 0;      // 2 + elapsed / 500 ms
  std::size_t max_creates_in_window = 0;
  std::size_t creates = 0;
  double seconds_to_final = 0;         // from the last change to the stored final content
  bool content_equal = false;
};

// A token provider that is never asked (the tokens live an hour).
class FixedTokens : public host::TokenProvider {
 public:
  boost::asio::awaitable<std::expected<host::PbSession, std::string>> fetch_token(std::optional<std::string>) override {
    co_return std::unexpected(std::string("no renewal in this run"));
  }
};

class ChatDriver {
 public:
  // `front`: the address the threads store through, when not the backend's own (a proxy in
  // front of it).
  ChatDriver(PocketBase& pb, host::ChatWriteWindowTimings window, host::ChatSyncTimings timings,
             const std::string& front = {})
      : pb_(pb), timings_(std::move(timings)) {
    auto client = std::make_shared<host::PbClient>(front.empty() ? pb.base_url() : front, host::build_pb_http_client(),
                                                   std::make_shared<FixedTokens>(),
                                                   host::PbSession{pb.user_token(), pb.user_id()});
    store_ = host::make_pb_chat_store(client);
    window_ = std::make_shared<host::ChatWriteWindow>(base::system_clock(), window);
    pb_.admin("DELETE", "/api/test/writes");
  }

  template <class Fn>
  void call(Fn fn) { runtime_.call(fn); }

  std::shared_ptr<host::ChatThread> open(std::string card) {
    auto thread = host::new_chat_thread("dev1", store_, host::card_record_hooks(std::move(card)), window_);
    call([&]() -> boost::asio::awaitable<void> { (void)co_await host::load_thread_records(thread, pb_.user_id()); });
    host::start_chat_sync(runtime_.group(), thread, timings_);
    threads_.push_back(thread);
    return thread;
  }

  void edit(const std::shared_ptr<host::ChatThread>& thread, const std::function<void(host::ChatThreadState&)>& fn) {
    runtime_.edit(thread, fn);
    host::wake_held_chat(*thread);
  }

  // The stored content of the thread's row `index`; empty while it has no record.
  std::string stored_content(const std::shared_ptr<host::ChatThread>& thread, std::size_t index) {
    std::string record_id;
    call([&]() -> boost::asio::awaitable<void> {
      auto state = co_await host::lock_chat_thread(*thread);
      auto cid = host::get_record_cid(state->messages.at(index));
      if (auto found = state->stored.find(cid); found != state->stored.end()) record_id = found->second.id;
    });
    if (record_id.empty()) return {};
    auto reply = pb_.admin("GET", "/api/collections/ai_chat_messages/records/" + record_id);
    return std::string(base::text_at(reply.body, "content"));
  }

  // The log of creations and updates, by server time.
  std::vector<base::Json> writes() { return pb_.admin("GET", "/api/test/writes").body["items"]; }

  std::size_t max_creates_within(std::chrono::milliseconds window) {
    std::vector<std::int64_t> at;
    for (const auto& w : writes()) {
      if (w["action"] == "create") at.push_back(w["at"]);
    }
    std::sort(at.begin(), at.end());
    std::size_t most = 0;
    for (std::size_t i = 0, j = 0; i < at.size(); ++i) {
      while (at[i] - at[j] >= window.count()) ++j;
      most = std::max(most, i - j + 1);
    }
    return most;
  }

  PocketBase& pb_;
  host::ChatSyncTimings timings_;
  std::shared_ptr<host::ChatStore> store_;
  std::shared_ptr<host::ChatWriteWindow> window_;
  std::vector<std::shared_ptr<host::ChatThread>> threads_;
  ChatRuntime runtime_{2};
};

// One streaming assistant message appended to `appends` times (under the lock, then a wake),
// `pace` apart, then finished; with the product's periods.
inline ChatStreamFigures stream_one_message(PocketBase& pb, std::string card, int appends,
                                            std::chrono::microseconds pace) {
  using namespace std::chrono;
  ChatDriver driver(pb, {}, {});
  auto thread = driver.open(std::move(card));
  const auto start = steady_clock::now();
  driver.edit(thread, [](host::ChatThreadState& s) {
    s.messages.push_back(base::Json{{"role", "user"}, {"content", "Write it out"}});
    s.messages.push_back(base::Json{{"role", "assistant"}, {"content", ""}, {"streaming", true}});
  });
  for (int i = 0; i < appends; ++i) {
    driver.edit(thread, [i](host::ChatThreadState& s) {
      auto& content = s.messages[1]["content"].get_ref<std::string&>();
      content += fmt::format("w{} ", i);
    });
    if (pace.count() > 0) std::this_thread::sleep_for(pace);
  }
  std::string final_content;
  driver.edit(thread, [&](host::ChatThreadState& s) {
    s.messages[1]["streaming"] = false;
    final_content = s.messages[1]["content"];
  });
  const auto last_change = steady_clock::now();

  ChatStreamFigures figures;
  std::string record_id;
  const auto limit = last_change + seconds(60);
  while (steady_clock::now() < limit) {
    driver.call([&]() -> boost::asio::awaitable<void> {
      auto state = co_await host::lock_chat_thread(*thread);
      auto cid = host::get_record_cid(state->messages[1]);
      if (auto found = state->stored.find(cid); found != state->stored.end()) record_id = found->second.id;
    });
    if (!record_id.empty()) {
      auto reply = pb.admin("GET", "/api/collections/ai_chat_messages/records/" + record_id);
      if (reply.body.is_object() && reply.body["content"] == final_content) {
        figures.content_equal = true;
        break;
      }
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  const auto stored_at = steady_clock::now();
  figures.seconds_to_final = duration<double>(stored_at - last_change).count();
  figures.rounds_allowed = 2 + static_cast<std::size_t>(duration_cast<milliseconds>(stored_at - start).count() / 500);
  for (const auto& w : driver.writes()) {
    if (w["action"] == "update" && w["id"] == record_id) ++figures.updates;
    if (w["action"] == "create") ++figures.creates;
  }
  figures.max_creates_in_window = driver.max_creates_within(milliseconds(5200));
  return figures;
}

// `threads` threads given `messages` new messages each at once; the window and the pause after
// held-back rows shrunk to `window`. Answers the most creations within one window by server time
// and whether every message arrived.
inline std::pair<std::size_t, bool> many_threads_at_once(PocketBase& pb, std::string prefix, int threads,
                                                         int messages, std::chrono::milliseconds window) {
  host::ChatSyncTimings timings;
  timings.held_back_pause = window;
  ChatDriver driver(pb, host::ChatWriteWindowTimings{window, 15}, timings);
  std::vector<std::shared_ptr<host::ChatThread>> opened;
  for (int t = 0; t < threads; ++t) opened.push_back(driver.open(fmt::format("{}-{}", prefix, t)));
  for (auto& thread : opened) {
    driver.edit(thread, [&](host::ChatThreadState& s) {
      for (int m = 0; m < messages; ++m) s.messages.push_back(base::Json{{"role", "assistant"}, {"content", fmt::format("m{}", m)}});
    });
  }
  const std::size_t wanted = static_cast<std::size_t>(threads) * (messages + 1);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::size_t creates = 0;
  while (std::chrono::steady_clock::now() < limit) {
    creates = 0;
    for (const auto& w : driver.writes()) creates += w["action"] == "create";
    if (creates >= wanted) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {driver.max_creates_within(window), creates == wanted};
}

}  // namespace veltrane::test
