// The catch-up of missed messages over a recording backend: which window each pass asks for,
// which messages reach the realtime event handler (and so an adoption), and how failed passes and
// refused reconnects widen the next window; then over the host's own backend client on a scripted
// server: a chat listed many times, and a list that does not end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "agent-host/src/host/catch_up.hpp"
#include "agent-host/src/host/state.hpp"
#include "base/async/task_group.hpp"
#include "base/time_format.hpp"
#include "tests/agent-host/chat/testing.hpp"
#include "tests/agent-host/host/testing.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/fake_host_backend.hpp"
#include "tests/support/fake_turn_backend.hpp"
#include "tests/support/http_server.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr std::int64_t kCatchUpStartMs = 1'700'000'300'000;

// A backend whose session list can run a second pass while the first waits for it.
class CatchUpBackend : public test::FakeHostBackend {
 public:
  BackendResult<std::vector<Json>> list_recent_sessions(std::string since) override {
    if (during_list) {
      auto inner = std::exchange(during_list, nullptr);
      co_await inner();
    }
    co_return co_await test::FakeHostBackend::list_recent_sessions(std::move(since));
  }
  std::function<boost::asio::awaitable<void>()> during_list;
};

class CatchUpTest : public ::testing::Test {
 protected:
  CatchUpTest() {
    clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(kCatchUpStartMs)));
    auto context = std::make_shared<HostContext>();
    context->device_id = "dev1";
    context->user_id = "user1";
    context->host_backend = backend_;
    context->clock = &clock_;
    // The user's agents are known: "mine" runs here, "theirs" does not.
    context->agent_cache.set(CachedAgents{clock_.steady_now(),
                                          {Json{{"id", "mine"}, {"agent_local_access", true}},
                                           Json{{"id", "theirs"}, {"agent_local_access", false}}}});
    state_ = new_host_state(std::move(context), std::make_shared<test::FakeChatStore>(),
                            std::make_shared<test::FakeTurnBackend>(),
                            std::make_shared<ChatWriteWindow>(clock_), std::nullopt, tasks_);
    // Each fed message reaches an adoption, which finds the session relayed by another computer
    // (its relay_seen lies ahead) and leaves it.
    backend_->answer("get_session_relay",
                     Json{{"id", "s1"},
                          {"backend", Json{{"kind", "acp"}, {"device", "dev2"}}},
                          {"relay_seen", base::format_unix_ms(kCatchUpStartMs + 86'400'000)}});
  }
  ~CatchUpTest() override { tasks_->abort_all(); }

  void pass(bool reconnect) {
    auto future = boost::asio::co_spawn(io_, catch_up_missed_messages(state_, reconnect), boost::asio::use_future);
    io_.restart();
    io_.run();
    future.get();
  }

  // The calls of one operation, without the operation's name.
  std::vector<std::string> calls(std::string_view operation) const {
    std::vector<std::string> found;
    for (const std::string& call : backend_->calls()) {
      if (call.starts_with(std::string(operation) + " ")) found.push_back(call.substr(operation.size() + 1));
    }
    return found;
  }

  void sessions(Json list) { backend_->answer("list_recent_sessions", std::move(list)); }
  void messages(Json list) { backend_->answer("list_messages_since", std::move(list)); }
  CatchUpState catch_up() const { return state_->catch_up.get(); }
  static std::string window_at(std::int64_t ms) { return catch_up_window_text(ms); }

  boost::asio::io_context io_;
  std::shared_ptr<base::async::TaskGroup> tasks_ = std::make_shared<base::async::TaskGroup>(io_.get_executor());
  base::TestClock clock_;
  std::shared_ptr<CatchUpBackend> backend_ = std::make_shared<CatchUpBackend>();
  std::shared_ptr<HostState> state_;
};

Json user_message(std::string id, std::string session) {
  return Json{{"id", std::move(id)}, {"session", std::move(session)}, {"role", "user"}, {"content", "hello"},
              {"device", "dev2"}, {"extra", Json::object()}};
}

TEST(CatchUpWindow, IsTheBackendsFormOfATime) {
  EXPECT_EQ(catch_up_window_text(1'700'000'000'000), "2023-11-14 22:13:20.000Z");
  EXPECT_EQ(catch_up_window_text(0), "1970-01-01 00:00:00.000Z");
}

TEST_F(CatchUpTest, FeedsEachRelayableMessageOfALocalSessionOnce) {
  sessions(Json::array({Json{{"id", "s1"}, {"backend", Json{{"kind", "acp"}, {"agent", "mine"}}}},
                        Json{{"id", "s2"}, {"backend", Json{{"kind", "acp"}, {"agent", "theirs"}}}},
                        Json{{"backend", Json{{"kind", "acp"}}}}}));
  Json answer = Json{{"id", "a1"}, {"session", "s1"}, {"role", "assistant"}, {"content", "hi"}, {"device", "dev2"}};
  messages(Json::array({answer, user_message("m1", "s1"), user_message("m2", "s1"), user_message("", "s1")}));

  pass(false);
  // The first pass looks back five minutes; the foreign agent's session is not read.
  EXPECT_THAT(calls("list_recent_sessions"), ::testing::ElementsAre("2023-11-14 22:13:20.000Z"));
  EXPECT_THAT(calls("list_messages_since"), ::testing::ElementsAre("s1 2023-11-14 22:13:20.000Z"));
  EXPECT_THAT(calls("get_session_relay"), ::testing::ElementsAre("s1", "s1")) << "m1 and m2 each reach an adoption";
  EXPECT_EQ(catch_up().seen_messages.size(), 2u);
  EXPECT_EQ(catch_up().last_run_ms, kCatchUpStartMs);
  EXPECT_FALSE(catch_up().running);

  // The next pass reaches 20 s behind the last one's start; what it saw is not fed again, but
  // remembered from this sighting on.
  clock_.advance(8s);
  pass(false);
  EXPECT_EQ(calls("list_recent_sessions").back(), window_at(kCatchUpStartMs - 20'000));
  EXPECT_EQ(calls("get_session_relay").size(), 2u);
  EXPECT_EQ(catch_up().seen_messages.at("m1"), kCatchUpStartMs + 8'000);

  // Remembered 320 s after the last sighting, then forgotten (and fed again when listed).
  messages(Json::array());
  clock_.advance(std::chrono::milliseconds(kCatchUpSeenLifeMs - 1));
  pass(false);
  EXPECT_EQ(catch_up().seen_messages.size(), 2u);
  clock_.advance(1ms);
  messages(Json::array({user_message("m1", "s1")}));
  pass(false);
  EXPECT_EQ(calls("get_session_relay").size(), 3u);
  EXPECT_EQ(catch_up().seen_messages.size(), 1u);
}

TEST_F(CatchUpTest, AfterFailingPassesTheWindowStartsAtTheLastGoodPass) {
  sessions(Json::array({Json{{"id", "s1"}, {"backend", Json{{"kind", "acp"}}}}}));
  messages(Json::array());
  pass(false);
  ASSERT_EQ(catch_up().last_run_ms, kCatchUpStartMs);

  // The list fails three times; then one thread cannot be read: none of these moves the window.
  backend_->answer("list_recent_sessions", std::unexpected(PbError{503, "busy", nullptr}));
  for (int i = 0; i < 3; ++i) {
    clock_.advance(8s);
    pass(false);
  }
  sessions(Json::array({Json{{"id", "s1"}, {"backend", Json{{"kind", "acp"}}}}}));
  backend_->answer("list_messages_since", std::unexpected(PbError{500, "broken", nullptr}));
  clock_.advance(8s);
  pass(false);
  EXPECT_EQ(catch_up().last_run_ms, kCatchUpStartMs);

  // The message written in the gap, 15 s after the last good pass, is found and fed.
  messages(Json::array({user_message("gap", "s1")}));
  clock_.advance(8s);
  pass(false);
  EXPECT_EQ(calls("list_recent_sessions").back(), window_at(kCatchUpStartMs - 20'000));
  EXPECT_THAT(calls("get_session_relay"), ::testing::ElementsAre("s1"));
  EXPECT_EQ(catch_up().last_run_ms, kCatchUpStartMs + 40'000);
}

// A thread whose messages cannot be read is logged once (its text escaped) while it keeps
// failing, pass after pass, and once more when it fails again after a good read.
TEST_F(CatchUpTest, AThreadThatCannotBeReadIsLoggedOnceWhileItFails) {
  const auto unread_lines = [] {
    std::vector<std::string> lines;
    for (const std::string& line : test::captured_agent_log_lines()) {
      if (line.starts_with("agent host: could not read a thread")) lines.push_back(line);
    }
    return lines;
  };
  test::clear_captured_agent_log_lines();
  sessions(Json::array({Json{{"id", "s1"}, {"backend", Json{{"kind", "acp"}}}}}));
  backend_->answer("list_messages_since", std::unexpected(PbError{0, "the list\nbroke \x1b[2J", nullptr}));
  for (int i = 0; i < 4; ++i) {
    pass(false);
    clock_.advance(8s);
  }
  EXPECT_EQ(calls("list_messages_since").size(), 4u);
  EXPECT_THAT(unread_lines(),
              ::testing::ElementsAre("agent host: could not read a thread for messages it missed: the list\\nbroke \\x1b[2J"));

  messages(Json::array());
  pass(false);
  clock_.advance(8s);
  backend_->answer("list_messages_since", std::unexpected(PbError{500, "broken", nullptr}));
  pass(false);
  clock_.advance(8s);
  pass(false);
  EXPECT_EQ(unread_lines().size(), 2u) << ::testing::PrintToString(unread_lines());
}

// After hours of failing passes the window does not reach back to the last good pass: an hour at
// most. Shorter outages still reach back to 20 s before the last good pass.
TEST_F(CatchUpTest, AfterALongOutageTheWindowReachesBackAnHourAtMost) {
  sessions(Json::array());
  pass(false);
  backend_->answer("list_recent_sessions", std::unexpected(PbError{503, "busy", nullptr}));
  clock_.advance(30min);
  pass(false);
  EXPECT_EQ(calls("list_recent_sessions").back(), window_at(kCatchUpStartMs - 20'000));
  clock_.advance(5h);
  pass(false);
  const std::int64_t now = kCatchUpStartMs + 5 * 3'600'000 + 30 * 60'000;
  EXPECT_EQ(calls("list_recent_sessions").back(), window_at(now - 3'600'000));
  EXPECT_EQ(catch_up().last_run_ms, kCatchUpStartMs) << "a failed pass still moves nothing";
}

TEST_F(CatchUpTest, AReconnectRefusedDuringAPassStillWidensTheNextOne) {
  sessions(Json::array());
  pass(false);
  clock_.advance(8s);
  // A reconnect arrives while the ticker's pass waits for its session list: it is refused.
  backend_->during_list = [this]() -> boost::asio::awaitable<void> {
    co_await catch_up_missed_messages(state_, true);
    EXPECT_EQ(catch_up().last_run_ms, 0);
  };
  pass(false);
  EXPECT_EQ(calls("list_recent_sessions").size(), 2u) << "the refused pass asked nothing";
  EXPECT_EQ(catch_up().last_run_ms, 0) << "the good pass does not undo the reconnect";

  clock_.advance(8s);
  pass(false);
  EXPECT_EQ(calls("list_recent_sessions").back(), window_at(kCatchUpStartMs + 16'000 - kCatchUpLookBackMs));
  // A reconnect pass of its own looks back the whole window too.
  clock_.advance(8s);
  pass(true);
  EXPECT_EQ(calls("list_recent_sessions").back(), window_at(kCatchUpStartMs + 24'000 - kCatchUpLookBackMs));
}

TEST_F(CatchUpTest, AnAbortedPassLeavesTheWayFree) {
  sessions(Json::array());
  backend_->during_list = []() -> boost::asio::awaitable<void> {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return;
  };
  EXPECT_THROW(pass(false), boost::system::system_error);
  EXPECT_FALSE(catch_up().running);
  EXPECT_EQ(catch_up().last_run_ms, 0);
  pass(false);
  EXPECT_EQ(calls("list_recent_sessions").size(), 1u) << "the aborted pass never reached the list";
  EXPECT_EQ(catch_up().last_run_ms, kCatchUpStartMs);
}

// The catch-up over the host's own backend client, against a scripted server that records every
// request: what the lists name is what reaches the wire.
class CatchUpOverHttp : public ::testing::Test {
 protected:
  CatchUpOverHttp() {
    clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(kCatchUpStartMs)));
    auto client = std::make_shared<PbClient>(server_.base_url(), build_pb_http_client(),
                                             std::make_shared<test::ScriptedTokenProvider>(), PbSession{"tok", "user1"});
    parts_ = test::make_host_services(client, nullptr, &clock_);
    parts_.host->settings.linked.claude = true;  // the brand of an agent that names none
    auto context = std::make_shared<HostContext>();
    context->device_id = "dev1";
    context->user_id = "user1";
    context->host_backend = parts_.backend;
    context->clock = &clock_;
    context->agent_cache.set(CachedAgents{clock_.steady_now(), {Json{{"id", "mine"}, {"agent_local_access", true}}}});
    state_ = new_host_state(std::move(context), std::make_shared<test::FakeChatStore>(),
                            std::make_shared<test::FakeTurnBackend>(), std::make_shared<ChatWriteWindow>(clock_),
                            std::nullopt, tasks_);
    // Each fed message reaches an adoption, which finds the session relayed by another computer.
    server_.on("GET", "/api/collections/ai_chat_sessions/records/*",
               test::Reply::json(200, Json{{"id", "s1"},
                                           {"backend", Json{{"kind", "acp"}, {"device", "dev2"}}},
                                           {"relay_seen", base::format_unix_ms(kCatchUpStartMs + 86'400'000)}}));
    server_.on("GET", "/api/collections/ai_chat_messages/records", [](const test::RecordedRequest& request) {
      // One new message in each thread, named after the thread.
      const std::string filter = request.param("filter").value_or("");
      const std::string session = filter.substr(filter.find('\'') + 1, 2);
      return test::Reply::json(200, Json{{"items", Json::array({user_message("m-" + session, session)})}});
    });
  }
  ~CatchUpOverHttp() override { tasks_->abort_all(); }

  void pass() {
    auto future = boost::asio::co_spawn(io_, catch_up_missed_messages(state_, false), boost::asio::use_future);
    io_.restart();
    io_.run();
    future.get();
  }

  std::size_t listed(std::string_view collection) const {
    return server_.requests("GET", fmt::format("/api/collections/{}/records", collection)).size();
  }

  test::HttpServer server_;
  boost::asio::io_context io_;
  std::shared_ptr<base::async::TaskGroup> tasks_ = std::make_shared<base::async::TaskGroup>(io_.get_executor());
  base::TestClock clock_;
  test::HostServicesParts parts_;
  std::shared_ptr<HostState> state_;
};

Json local_session(const std::string& id) { return Json{{"id", id}, {"backend", Json{{"kind", "acp"}, {"agent", "mine"}}}}; }

// A session list that names one chat many times reads that chat's messages once per pass.
TEST_F(CatchUpOverHttp, EachSessionIsReadOncePerPassHoweverOftenItIsListed) {
  Json items = Json::array();
  for (int i = 0; i < 40; ++i) items.push_back(local_session(i % 8 == 0 ? "s2" : "s1"));
  server_.on("GET", "/api/collections/ai_chat_sessions/records", test::Reply::json(200, Json{{"items", items}}));
  pass();
  EXPECT_EQ(listed("ai_chat_sessions"), 1u);
  EXPECT_EQ(listed("ai_chat_messages"), 2u);
  EXPECT_EQ(state_->catch_up.get().seen_messages.size(), 2u);
  clock_.advance(8s);
  pass();
  EXPECT_EQ(listed("ai_chat_sessions"), 2u);
  EXPECT_EQ(listed("ai_chat_messages"), 4u);
}

// A session list whose backend ignores `page` (every page full, the same chat on each) ends the
// pass at its second page, which brings only what the first did; no thread is read from it and the
// window stays where it was. The scripted list runs out after 30 pages, so a pass without a bound
// ends too, after them all.
TEST_F(CatchUpOverHttp, AListThatIgnoresPageEndsThePassAfterAFewPages) {
  std::atomic<int> served{0};
  server_.on("GET", "/api/collections/ai_chat_sessions/records", [&](const test::RecordedRequest&) {
    Json items = Json::array();
    if (++served <= 30) {
      for (int i = 0; i < 50; ++i) items.push_back(local_session("s1"));
    }
    return test::Reply::json(200, Json{{"items", items}});
  });
  pass();
  EXPECT_EQ(listed("ai_chat_sessions"), 2u);
  EXPECT_EQ(listed("ai_chat_messages"), 0u);
  EXPECT_EQ(state_->catch_up.get().last_run_ms, 0);
  EXPECT_FALSE(state_->catch_up.get().running);
}

}  // namespace
}  // namespace veltrane::host
