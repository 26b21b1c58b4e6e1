// Walks over every page of a backend list. A server that ignores `page` and answers every request
// with the same full page: how many requests the walk makes, how long it takes, whether it ends
// in an error, and the process's peak resident memory meanwhile. The scripted server runs out of
// full pages after a while (so a walk without a bound ends too): pages of 500 records of about
// 9 kB (4.5 MB a page) after 60, pages of 50 small records (a session list) after 150. And a long
// sound history, read whole and read as an adoption reads it (see `history`). And a chat of
// 100,000 messages adopted by a chat thread, as the agent host takes over a chat (see
// `long_chat`).
//
//   cmake --build BUILD --target list_bound_bench && BUILD/list_bound_bench
// Build it in a release tree: sanitizers multiply the memory figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent-host/src/chat/record_hooks.hpp"
#include "agent-host/src/chat/store.hpp"
#include "agent-host/src/chat/storing.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/chat/write_window.hpp"
#include "agent-host/src/pb/records.hpp"
#include "base/async/run.hpp"
#include "tests/support/http_server.hpp"

namespace {

using namespace veltrane;
using json = nlohmann::ordered_json;

// Peak resident set size so far, in KiB.
long peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

class FixedToken final : public host::TokenProvider {
 public:
  boost::asio::awaitable<std::expected<host::PbSession, std::string>> fetch_token(std::optional<std::string>) override {
    co_return host::PbSession{"tok", "u1"};
  }
};

void walk(benchmark::State& state, std::uint32_t per_page, std::size_t record_bytes, int full_pages) {
  json full = json::array();
  for (std::uint32_t i = 0; i < per_page; ++i) {
    full.push_back(json{{"id", fmt::format("m{:05}", i)}, {"session", "s1"}, {"content", std::string(record_bytes, 'x')}});
  }
  const std::string full_page = json{{"items", full}}.dump();
  const std::string empty_page = R"({"items":[]})";
  test::HttpServer server;
  std::atomic<int> served{0};
  server.on("GET", "/api/collections/ai_chat_messages/records", [&](const test::RecordedRequest&) {
    return test::Reply::text(200, ++served <= full_pages ? full_page : empty_page, "application/json");
  });
  auto client = std::make_shared<host::PbClient>(server.base_url(), host::build_pb_http_client(),
                                                 std::make_shared<FixedToken>(), host::PbSession{"tok", "u1"});
  const long peak_before = peak_kib();
  for (auto _ : state) {
    served = 0;
    server.clear_requests();
    boost::asio::io_context io;
    const auto started = std::chrono::steady_clock::now();
    auto all = base::async::run_to_completion(io, host::list_all_pb_records(*client, "ai_chat_messages", {}, per_page));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto requests = static_cast<double>(server.requests().size());
    state.counters["requests"] = requests;
    state.counters["requests_per_s"] = requests / seconds;
    state.counters["failed"] = all ? 0 : 1;
    state.counters["records"] = all ? static_cast<double>(all->size()) : 0;
  }
  state.counters["page_MB"] = static_cast<double>(full_page.size()) / 1e6;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_kib() - peak_before) / 1024.0;
}

void BM_LargePagesIgnoringPage(benchmark::State& state) { walk(state, 500, 9'000, 60); }
void BM_SmallPagesIgnoringPage(benchmark::State& state) { walk(state, 50, 40, 150); }

// A long sound history, served as the backend serves it (each page the records it names, the last
// one short): 2,900 messages of 12 kB in pages of 500, 35 MB in all. Read whole
// (list_all_pb_records), and read as adoption reads it, keeping only the last 200
// (visit_pb_records).
void history(benchmark::State& state, bool keep_all) {
  constexpr int kMessages = 2'900;
  test::HttpServer server;
  server.on("GET", "/api/collections/ai_chat_messages/records", [&](const test::RecordedRequest& request) {
    const int page = std::stoi(request.param("page").value_or("1"));
    const int per_page = std::stoi(request.param("perPage").value_or("500"));
    json items = json::array();
    for (int i = (page - 1) * per_page; i < std::min(page * per_page, kMessages); ++i) {
      items.push_back(json{{"id", fmt::format("m{:05}", i)}, {"session", "s1"}, {"seq", i + 1},
                           {"content", std::string(12'000, 'x')}});
    }
    return test::Reply::json(200, json{{"items", std::move(items)}});
  });
  auto client = std::make_shared<host::PbClient>(server.base_url(), host::build_pb_http_client(),
                                                 std::make_shared<FixedToken>(), host::PbSession{"tok", "u1"});
  const long peak_before = peak_kib();
  for (auto _ : state) {
    server.clear_requests();
    boost::asio::io_context io;
    std::size_t records = 0;
    bool read = false;
    if (keep_all) {
      auto all = base::async::run_to_completion(io, host::list_all_pb_records(*client, "ai_chat_messages", {}, 500));
      read = all.has_value();
      records = all ? all->size() : 0;
    } else {
      std::deque<json> tail;
      auto keep_tail = [&](host::RecordPage& page) {
        records += page.size();
        for (json& record : page) {
          tail.push_back(std::move(record));
          if (tail.size() > 200) tail.pop_front();
        }
      };
      read = base::async::run_to_completion(
                 io, host::visit_pb_records(*client, "ai_chat_messages", {}, 500, keep_tail))
                 .has_value();
    }
    state.counters["requests"] = static_cast<double>(server.requests().size());
    state.counters["failed"] = read ? 0 : 1;
    state.counters["records"] = static_cast<double>(records);
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_kib() - peak_before) / 1024.0;
}

void BM_LongHistoryReadWhole(benchmark::State& state) { history(state, true); }
void BM_LongHistoryLastRowsKept(benchmark::State& state) { history(state, false); }

// A chat of 100,000 small messages (about 200 bytes each, 20 MB in all), served as the backend
// serves it (the sort asked for, each page the records it names, the last one short), adopted by a
// chat thread through the chat store: the requests, the records served, whether the adoption
// succeeded with the chat's last rows, and the peak memory meanwhile.
void BM_LongChatAdopted(benchmark::State& state) {
  constexpr std::size_t kMessages = 100'000;
  auto message = [](std::size_t i) {
    return json{{"id", fmt::format("m{:06}", i)}, {"session", "s1"}, {"seq", i + 1},
                {"role", i % 2 == 0 ? "user" : "assistant"}, {"content", std::string(200, 'x')}};
  };
  test::HttpServer server;
  server.on("GET", "/api/collections/ai_chat_sessions/records",
            test::Reply::json(200, json{{"items", {json{{"id", "s1"}, {"backend", {{"kind", "acp"}, {"card", "c1"}}}}}}}));
  std::atomic<std::size_t> served{0};
  server.on("GET", "/api/collections/ai_chat_messages/records", [&](const test::RecordedRequest& request) {
    const bool newest_first = request.param("sort").value_or("").starts_with("-");
    const std::size_t page = std::stoul(request.param("page").value_or("1"));
    const std::size_t per_page = std::stoul(request.param("perPage").value_or("500"));
    json items = json::array();
    for (std::size_t i = (page - 1) * per_page; i < std::min(page * per_page, kMessages); ++i) {
      items.push_back(message(newest_first ? kMessages - 1 - i : i));
    }
    served += items.size();
    return test::Reply::json(200, json{{"items", std::move(items)}});
  });
  auto client = std::make_shared<host::PbClient>(server.base_url(), host::build_pb_http_client(),
                                                 std::make_shared<FixedToken>(), host::PbSession{"tok", "u1"});
  auto window = std::make_shared<host::ChatWriteWindow>();
  const long peak_before = peak_kib();
  for (auto _ : state) {
    served = 0;
    server.clear_requests();
    auto thread = host::new_chat_thread("dev1", host::make_pb_chat_store(client), host::card_record_hooks("c1"), window);
    boost::asio::io_context io;
    const bool adopted = base::async::run_to_completion(io, host::load_thread_records(thread, "u1")).has_value();
    std::size_t rows = 0;
    std::uint64_t last_seq = 0;
    base::async::run_to_completion(io, [&]() -> boost::asio::awaitable<void> {
      auto locked = co_await host::lock_chat_thread(*thread);
      rows = locked->messages.size();
      last_seq = locked->last_seq;
    }());
    state.counters["requests"] = static_cast<double>(server.requests().size());
    state.counters["records_served"] = static_cast<double>(served.load());
    state.counters["failed"] = adopted && rows == 200 && last_seq == kMessages ? 0 : 1;
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_kib() - peak_before) / 1024.0;
}

// Each case once, in a process of its own, so that one's peak does not hide the other's:
// run with --benchmark_filter=Large, Small, ReadWhole, LastRows or LongChat.
BENCHMARK(BM_LargePagesIgnoringPage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallPagesIgnoringPage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongHistoryReadWhole)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongHistoryLastRowsKept)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongChatAdopted)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
