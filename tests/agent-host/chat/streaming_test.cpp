// Measured runs against the real backend: counts are asserted, times only reported (bench/).
#include <gtest/gtest.h>

#include <thread>

#include "tests/agent-host/chat/streaming.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/stderr_capture.hpp"
#include "tests/support/tamper_proxy.hpp"

using namespace veltrane::test;
using namespace std::chrono_literals;

namespace {

class ChatStreaming : public testing::Test {
 protected:
  static void SetUpTestSuite() { pb_ = new PocketBase(); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }
  static PocketBase* pb_;
};
PocketBase* ChatStreaming::pb_ = nullptr;

TEST_F(ChatStreaming, AStreamingMessageGetsOneUpdatePerRound) {
  auto figures = stream_one_message(*pb_, "streaming-card", 10000, 300us);
  EXPECT_TRUE(figures.content_equal);
  EXPECT_LE(figures.updates, figures.rounds_allowed);
  EXPECT_GE(figures.updates, 1u);
  EXPECT_LE(figures.max_creates_in_window, 15u);
  EXPECT_EQ(figures.creates, 3u);  // the session and two messages
}

TEST_F(ChatStreaming, ManyThreadsAtOnceStayWithinTheWindow) {
  // The window shrunk tenfold (520 ms) so that 330 creations take seconds, not minutes.
  auto [most, complete] = many_threads_at_once(*pb_, "many", 30, 10, 520ms);
  EXPECT_TRUE(complete);
  EXPECT_LE(most, 15u);
}

// The backend goes away over a turn's end for longer than the sync's quick tries last: the sync
// goes on at its slow pace, so the turn's final content is stored once the backend is back,
// though the chat changes no more.
TEST_F(ChatStreaming, ATurnsEndIsStoredAfterAnOutageLongerThanTheQuickTries) {
  TamperProxy proxy(pb_->base_url());
  veltrane::host::ChatSyncTimings timings;
  timings.debounce = 50ms;
  timings.retry_pauses = {20ms, 40ms};
  timings.give_up_at = 3;
  timings.gave_up_pause = 2s;
  std::string log;
  {
    ChatDriver driver(*pb_, {}, timings, proxy.base_url());
    auto thread = driver.open("outage-card");
    log = capture_stderr([&] {
      driver.edit(thread, [](veltrane::host::ChatThreadState& s) {
        s.messages.push_back(veltrane::base::Json{{"role", "user"}, {"content", "Write it out"}});
        s.messages.push_back(veltrane::base::Json{{"role", "assistant"}, {"content", "First chunk."}, {"streaming", true}});
      });
      ASSERT_TRUE(eventually([&] { return driver.stored_content(thread, 1) == "First chunk."; }, 30s));

      // The backend goes away; the turn ends meanwhile.
      proxy.set_upstream("http://127.0.0.1:1");
      const std::size_t before = proxy.total();
      driver.edit(thread, [](veltrane::host::ChatThreadState& s) {
        s.messages[1]["content"] = "First chunk. And the rest.";
        s.messages[1]["streaming"] = false;
      });
      // The quick tries run out (in some 100 ms), then a slow one fails too.
      ASSERT_TRUE(eventually([&] { return proxy.total() >= before + timings.give_up_at; }, 30s));
      std::this_thread::sleep_for(timings.gave_up_pause / 2);
      const std::size_t quick = proxy.total();
      ASSERT_TRUE(eventually([&] { return proxy.total() > quick; }, 30s));
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(driver.stored_content(thread, 1), "First chunk.");

      proxy.set_upstream(pb_->base_url());
      // Within a slow pause or so; the bound is generous for a loaded machine, while a sync that
      // stopped for good never gets there.
      EXPECT_TRUE(eventually([&] { return driver.stored_content(thread, 1) == "First chunk. And the rest."; }, 30s));
      // The recovery's log line follows the store it reports: one more change, stored only after
      // that line, keeps the log captured until it is written.
      driver.edit(thread, [](veltrane::host::ChatThreadState& s) { s.messages[1]["content"] = "Stored again."; });
      EXPECT_TRUE(eventually([&] { return driver.stored_content(thread, 1) == "Stored again."; }, 30s));
    });
  }
  EXPECT_NE(log.find("chat sync: storing the thread failed 3 times in a row; trying again every 2 s\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("chat sync: stored the thread again after "), std::string::npos) << log;
}

// A turn streams while the backend fails the chat's writes (503) for longer than the sync's quick
// tries. Past them the sync tries no faster than its slow period, however often the turn changes
// the chat, and says so in one line, not a line per try. Once the backend answers again (a new
// realtime subscription has every held chat retried at once) the chat as it is then is stored at
// once, and one line says so. With a slow period of a minute, "at once" is well within it.
TEST_F(ChatStreaming, PastTheQuickTriesAStreamingChatIsTriedAtTheSlowPaceAndAtOnceWhenTheBackendIsBack) {
  using veltrane::base::Json;
  using veltrane::host::ChatThreadState;
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  };
  struct Row {
    std::string card;
    std::chrono::milliseconds slow_period;
    std::chrono::milliseconds window;  // of streaming, counted past the quick tries
  };
  const Row rows[] = {{"slow-pace-1s", 1s, 4s}, {"slow-pace-60s", 60s, 2s}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.card);
    TamperProxy proxy(pb_->base_url());
    veltrane::host::ChatSyncTimings timings;
    timings.debounce = 50ms;
    timings.retry_pauses = {20ms, 40ms};
    timings.give_up_at = 3;
    timings.gave_up_pause = row.slow_period;
    ChatDriver driver(*pb_, {}, timings, proxy.base_url());
    auto thread = driver.open(row.card);
    std::size_t tries_in_window = 0;
    std::chrono::milliseconds window_length{0};
    std::string final_content;
    const std::string log = capture_stderr([&] {
      driver.edit(thread, [](ChatThreadState& s) {
        s.messages.push_back(Json{{"role", "user"}, {"content", "Write it out"}});
        s.messages.push_back(Json{{"role", "assistant"}, {"content", "w0"}, {"streaming", true}});
      });
      ASSERT_TRUE(eventually([&] { return driver.stored_content(thread, 1) == "w0"; }, 30s));

      // The backend fails every write of the chat from now on.
      std::string session_id;
      std::string message_id;
      driver.call([&]() -> boost::asio::awaitable<void> {
        auto state = co_await veltrane::host::lock_chat_thread(*thread);
        session_id = state->session_id;
        message_id = state->stored.at(veltrane::host::get_record_cid(state->messages.at(1))).id;
      });
      const std::pair<std::string, std::string> writes[] = {
          {"PATCH", "/api/collections/ai_chat_messages/records/" + message_id},
          {"PATCH", "/api/collections/ai_chat_sessions/records/" + session_id},
          {"POST", "/api/batch"}};
      for (const auto& [method, path] : writes) proxy.tamper(method, path, Tamper{.status = 503});
      const std::size_t before = proxy.total();

      // The turn streams on: a chunk every 20 ms.
      std::jthread turn([&](std::stop_token stop) {
        for (int i = 1; !stop.stop_requested(); ++i) {
          driver.edit(thread, [i](ChatThreadState& s) {
            s.messages[1]["content"] = s.messages[1]["content"].get<std::string>() + fmt::format(" w{}", i);
          });
          std::this_thread::sleep_for(20ms);
        }
      });
      // The quick tries run out; every request from here on is a slow try.
      ASSERT_TRUE(eventually([&] { return proxy.total() >= before + timings.give_up_at; }, 30s));
      const auto from = std::chrono::steady_clock::now();
      const std::size_t at_start = proxy.total();
      std::this_thread::sleep_for(row.window);
      tries_in_window = proxy.total() - at_start;
      window_length = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
      turn.request_stop();
      turn.join();

      // The turn's end, made during a slow pause: the backend answers again, and a new
      // subscription has the chat tried at once.
      driver.edit(thread, [&](ChatThreadState& s) {
        s.messages[1]["content"] = s.messages[1]["content"].get<std::string>() + " The end.";
        s.messages[1]["streaming"] = false;
        final_content = s.messages[1]["content"];
      });
      for (const auto& [method, path] : writes) proxy.pass(method, path);
      veltrane::host::retry_held_chat_now(*thread);
      // Generous for a loaded machine, and still well within a slow period of a minute.
      EXPECT_TRUE(eventually([&] { return driver.stored_content(thread, 1) == final_content; }, 30s));
      // The recovery's line follows the store it reports: one more change, stored only after that
      // line, keeps the log captured until it is written.
      driver.edit(thread, [](ChatThreadState& s) { s.messages[1]["content"] = "Stored again."; });
      EXPECT_TRUE(eventually([&] { return driver.stored_content(thread, 1) == "Stored again."; }, 30s));
    });
    if (HasFatalFailure()) return;
    // Tries arrive a slow period apart at least: within the window, one more than it holds periods.
    EXPECT_LE(tries_in_window, static_cast<std::size_t>(window_length / row.slow_period) + 1)
        << "in " << window_length.count() << " ms";
    EXPECT_EQ(count(log, fmt::format("chat sync: storing the thread failed 3 times in a row; trying again every {:g} s\n",
                                     std::chrono::duration<double>(row.slow_period).count())),
              1u)
        << log;
    EXPECT_EQ(count(log, "chat sync: history sync failed: Service Unavailable. (503)\n"), timings.give_up_at) << log;
    EXPECT_EQ(count(log, "chat sync: history sync failed"), timings.give_up_at) << log;
    EXPECT_EQ(count(log, "chat sync: stored the thread again after "), 1u) << log;
  }
}

}  // namespace
