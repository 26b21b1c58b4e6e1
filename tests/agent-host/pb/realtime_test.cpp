#include "agent-host/src/pb/realtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <thread>

#include "agent-host/src/pb/records.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pocketbase.hpp"
#include "tests/support/stderr_capture.hpp"
#include "tests/support/tamper_proxy.hpp"

namespace veltrane::host {
namespace {

using json = nlohmann::ordered_json;
namespace asio = boost::asio;
using test::ScriptedTokenProvider;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a wait for a condition may take. Such waits return as soon as the condition holds, so
// the limit only matters when a test fails, or on a machine so loaded that the test stalls.
constexpr std::chrono::milliseconds kSettle = 60s;

const std::vector<std::string> kCollections = {"ai_chat_messages", "ai_chat_sessions", "card_questions",
                                               "agent_runs", "agent_change_requests"};

// ---- the event-stream parser ----

std::vector<SseEvent> parse_pieces(const std::vector<std::string>& pieces) {
  SseParser parser;
  std::vector<SseEvent> all;
  for (const auto& piece : pieces) {
    auto events = parse_sse_chunk(parser, piece);
    EXPECT_TRUE(events);
    if (events) all.insert(all.end(), events->begin(), events->end());
  }
  return all;
}

TEST(ParseSseChunk, EventsComeWholeHoweverThePiecesFall) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<SseEvent> events;
  };
  const Case cases[] = {
      {"one piece", {"event: PB_CONNECT\ndata: {\"clientId\":\"c1\"}\n\n"}, {{"PB_CONNECT", R"({"clientId":"c1"})"}}},
      {"three pieces", {"event: PB_CO", "NNECT\ndata: {\"clientId\":\"c1\"}\n", "\n"},
       {{"PB_CONNECT", R"({"clientId":"c1"})"}}},
      {"a character cut between pieces", {"data: \xE2\x82", "\xAC!\n\n"}, {{"", "\xE2\x82\xAC!"}}},
      {"carriage returns end lines", {"event: a\r\ndata: b\r\r\n\r\n"}, {{"a", "b"}}},
      {"a carriage return inside a line stays", {"data: a\rb\n\n"}, {{"", "a\rb"}}},
      {"comments emit nothing", {": ping\n\n"}, {}},
      {"data lines are joined", {"data: a\ndata: b\n\n"}, {{"", "a\nb"}}},
      {"one space is removed, no more", {"data:x\ndata:  y\ndata\n\n"}, {{"", "x\n y\n"}}},
      {"an event line alone", {"event: only\n\n"}, {{"only", ""}}},
      {"other fields are ignored", {"id: 7\nretry: 10\nevent: e\n\n"}, {{"e", ""}}},
      {"the last event line wins", {"event: a\nevent: b\ndata: d\n\n"}, {{"b", "d"}}},
      {"bad bytes become U+FFFD", {"data: a\xFF" "b\n\n"}, {{"", "a\xEF\xBF\xBD" "b"}}},
      {"text after the last line feed waits", {"data: a\n\ndata: b\n"}, {{"", "a"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pieces(c.pieces), c.events) << c.name;
}

TEST(ParseSseChunk, LinesAndEventsPastTheirLimitsFail) {
  SseParser line_parser;
  line_parser.max_line_bytes = 16;
  ASSERT_TRUE(parse_sse_chunk(line_parser, "data: 0123456789"));  // 16 bytes: still fine
  EXPECT_FALSE(parse_sse_chunk(line_parser, "!"));

  SseParser long_line;
  long_line.max_line_bytes = 16;
  EXPECT_FALSE(parse_sse_chunk(long_line, "data: 0123456789abcdef\n"));

  SseParser event_parser;
  event_parser.max_event_bytes = 20;
  ASSERT_TRUE(parse_sse_chunk(event_parser, "data: 0123456789\n"));
  EXPECT_FALSE(parse_sse_chunk(event_parser, "data: 0123456789\n"));

  // A dispatched event frees its share.
  SseParser reused;
  reused.max_event_bytes = 20;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(parse_sse_chunk(reused, "data: 0123456789\n\n"));
}

TEST(ParseSseChunk, ALongLineOrEventHoldsNoMoreThanItsLimit) {
  // Fed as a connection feeds it, in pieces of 16 KiB, up to the overflow: the parser's room never
  // passes its limit by more than a piece (doubling would go past it).
  constexpr std::size_t kLimit = 3u << 20;  // not a power of two, as doubling lands on
  constexpr std::size_t kSlack = 64u << 10;
  struct Case {
    const char* name;
    std::string opening;
    std::string piece;
  };
  const Case cases[] = {
      {"one endless line", "data: ", std::string(16384, 'x')},
      {"an endless event of short lines", "event: agent_runs\n", [] {
         std::string piece;
         while (piece.size() < 16384) piece += "data: x\n";
         return piece;
       }()},
  };
  for (const Case& c : cases) {
    SseParser parser;
    parser.max_line_bytes = kLimit;
    parser.max_event_bytes = kLimit;
    ASSERT_TRUE(parse_sse_chunk(parser, c.opening)) << c.name;
    std::size_t fed = 0;
    for (; fed < 4 * kLimit; fed += c.piece.size()) {
      if (!parse_sse_chunk(parser, c.piece)) break;
      EXPECT_LE(parser.buffer.capacity(), kLimit + kSlack) << c.name;
      EXPECT_LE(parser.data.capacity(), kLimit + kSlack) << c.name;
    }
    EXPECT_LT(fed, 4 * kLimit) << c.name << ": no overflow";
  }
}

// ---- the stream: shared rig ----

// An io_context on two threads, and a consumer that collects what the stream sends.
class StreamRig {
 public:
  StreamRig() : guard_(asio::make_work_guard(io_)), strand_(asio::make_strand(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~StreamRig() {
    if (task_) {
      task_.reset();
      wait_ended(kSettle);
    }
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // `held`: the consumer takes nothing until release().
  void start(std::shared_ptr<PbClient> client, RealtimeTimings timings, RealtimeClocks clocks = {},
             bool held = false) {
    auto started = start_realtime(io_.get_executor(), std::move(client), kCollections, timings, std::move(clocks));
    task_.emplace(std::move(started.task));
    auto receiver = std::make_shared<RealtimeReceiver>(std::move(started.receiver));
    receiver_ = receiver;
    if (held) {
      held_ = receiver;
    } else {
      asio::co_spawn(strand_, pump(receiver), asio::detached);
    }
  }
  void release() {
    if (held_) asio::co_spawn(strand_, pump(std::exchange(held_, nullptr)), asio::detached);
  }
  // Waits until `count` messages are queued for the held consumer; answers how many are.
  std::size_t wait_queued(std::size_t count, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (held_->size() < count && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return held_->size();
  }

  // Waits until `count` messages have come; answers all that came.
  std::vector<RealtimeMessage> wait_for(std::size_t count, std::chrono::milliseconds limit = kSettle) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return messages_.size() >= count || ended_; });
    return messages_;
  }
  std::vector<RealtimeMessage> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }
  void abort() { task_->abort(); }
  // Drops the receiving side, as a consumer that went away.
  void drop_receiver() {
    if (auto receiver = receiver_.lock()) {
      // Replacing it closes it, which ends the pump's pending receive (on the pump's strand).
      asio::post(strand_, [receiver] { *receiver = RealtimeReceiver(); });
    }
  }

 private:
  asio::awaitable<void> pump(std::shared_ptr<RealtimeReceiver> receiver) {
    for (;;) {
      std::optional<RealtimeMessage> message;
      try {
        message = co_await receiver->async_receive();
      } catch (const std::exception&) {
        message.reset();
      }
      std::lock_guard lock(mutex_);
      if (!message) {
        ended_ = true;
        changed_.notify_all();
        co_return;
      }
      messages_.push_back(std::move(*message));
      changed_.notify_all();
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::vector<std::thread> threads_;
  std::optional<base::async::TaskHandle> task_;
  std::weak_ptr<RealtimeReceiver> receiver_;
  std::shared_ptr<RealtimeReceiver> held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RealtimeMessage> messages_;
  bool ended_ = false;
};

const RealtimeEvent* as_event(const RealtimeMessage& m) { return std::get_if<RealtimeEvent>(&m); }
bool is_subscribed(const RealtimeMessage& m) { return std::holds_alternative<RealtimeSubscribed>(m); }

// ---- against a real PocketBase ----

TEST(PbRealtimeReal, DeliversOtherClientsWritesAndReconnectsAfterTheServerDropsIt) {
  test::PocketBase pb;
  auto provider = std::make_shared<ScriptedTokenProvider>();
  auto client = std::make_shared<PbClient>(pb.base_url(), build_pb_http_client(), provider,
                                           PbSession{pb.user_token(), pb.user_id()});
  RealtimeTimings timings;
  timings.first_delay = 20ms;
  timings.max_delay = 100ms;
  StreamRig rig;
  rig.start(client, timings);
  auto messages = rig.wait_for(1);
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_TRUE(is_subscribed(messages[0]));

  // Another client (the superuser) writes a chat session of the user. The server sends the events
  // of separate writes in no fixed order, so each write waits for its event.
  auto next_event = [&](std::size_t count) -> const RealtimeEvent* {
    messages = rig.wait_for(count);
    return messages.size() >= count ? as_event(messages[count - 1]) : nullptr;
  };
  json session{{"user", pb.user_id()}, {"title", "first"}};
  auto created = pb.admin("POST", "/api/collections/ai_chat_sessions/records", &session);
  ASSERT_EQ(created.status, 200) << created.text;
  std::string id = created.body.at("id");
  const RealtimeEvent* event = next_event(2);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->collection, "ai_chat_sessions");
  EXPECT_EQ(event->action, "create");
  EXPECT_EQ(event->record.at("id"), id);

  json change{{"title", "second"}};
  ASSERT_EQ(pb.admin("PATCH", "/api/collections/ai_chat_sessions/records/" + id, &change).status, 200);
  event = next_event(3);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->action, "update");
  EXPECT_EQ(event->record.at("title"), "second");

  ASSERT_EQ(pb.admin("DELETE", "/api/collections/ai_chat_sessions/records/" + id).status, 204);
  event = next_event(4);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->action, "delete");
  EXPECT_EQ(event->record.at("id"), id);

  // A record of another user is not the user's to see; the next event is the user's run.
  std::string stranger = pb.create_user("stranger@veltrane.test");
  json foreign{{"user", stranger}, {"title", "not yours"}};
  ASSERT_EQ(pb.admin("POST", "/api/collections/ai_chat_sessions/records", &foreign).status, 200);
  json run{{"user", pb.user_id()}, {"card", "c1"}, {"status", "running"}};
  ASSERT_EQ(pb.admin("POST", "/api/collections/agent_runs/records", &run).status, 200);
  event = next_event(5);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->collection, "agent_runs");
  EXPECT_EQ(event->record.at("status"), "running");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.messages().size(), 5u);

  // The server goes away and comes back: the stream connects and subscribes anew.
  pb.stop();
  pb.start();
  messages = rig.wait_for(6);
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_TRUE(is_subscribed(messages[5]));
  json later{{"user", pb.user_id()}, {"title", "after the restart"}};
  ASSERT_EQ(pb.admin("POST", "/api/collections/ai_chat_sessions/records", &later).status, 200);
  messages = rig.wait_for(7);
  ASSERT_EQ(messages.size(), 7u);
  ASSERT_NE(as_event(messages[6]), nullptr);
  EXPECT_EQ(as_event(messages[6])->record.at("title"), "after the restart");
  EXPECT_TRUE(provider->calls().empty());
}

// ---- faults, against a scripted server ----

class PbRealtimeScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.on("GET", "/api/realtime", [this](const test::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      connects_.push_back(Clock::now());
      changed_.notify_all();
      if (refuse_) return test::Reply::text(401, R"({"message":"no"})");
      auto feed = std::make_shared<test::ChunkFeed>();
      feeds_.push_back(feed);
      test::Reply reply = test::Reply::stream(feed);
      reply.content_type = "text/event-stream";
      return reply;
    });
    server_.on("POST", "/api/realtime", test::Reply::empty(204));
    client_ = std::make_shared<PbClient>(server_.base_url(), build_pb_http_client(), provider_,
                                         PbSession{"tok-1", "u1"});
    timings_.first_delay = 20ms;
    timings_.max_delay = 160ms;
    timings_.watchdog_period = 25ms;
    timings_.connect_timeout = 2s;
  }

  // The feed of connection `index` (0-based), once it is open.
  std::shared_ptr<test::ChunkFeed> connection(std::size_t index, std::chrono::milliseconds limit = kSettle) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return feeds_.size() > index; });
    return feeds_.size() > index ? feeds_[index] : nullptr;
  }
  std::vector<Clock::time_point> connects() {
    std::lock_guard lock(mutex_);
    return connects_;
  }
  // The times of the first `count` connection attempts, once they have come (fewer if they don't).
  std::vector<Clock::time_point> wait_connects(std::size_t count, std::chrono::milliseconds limit = kSettle) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return connects_.size() >= count; });
    return connects_;
  }
  std::vector<test::RecordedRequest> subscriptions() { return server_.requests("POST", "/api/realtime"); }
  // Whether the stream's task has ended: it holds the client until then.
  bool task_released_client(std::chrono::milliseconds limit = kSettle) {
    auto until = Clock::now() + limit;
    while (client_.use_count() > 1 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    return client_.use_count() == 1;
  }
  static std::string connect_event(std::string_view id) {
    return fmt::format("event: PB_CONNECT\ndata: {{\"clientId\":\"{}\"}}\n\n", id);
  }

  test::HttpServer server_;
  std::shared_ptr<ScriptedTokenProvider> provider_ = std::make_shared<ScriptedTokenProvider>();
  std::shared_ptr<PbClient> client_;
  RealtimeTimings timings_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<test::ChunkFeed>> feeds_;
  std::vector<Clock::time_point> connects_;
  bool refuse_ = false;
  StreamRig rig_;
};

TEST_F(PbRealtimeScripted, SubscribesEachConnectionAndOrdersEventsAroundIt) {
  rig_.start(client_, timings_);
  auto feed = connection(0);
  ASSERT_TRUE(feed);
  auto get = server_.requests("GET", "/api/realtime").at(0);
  EXPECT_EQ(get.header("Accept"), "text/event-stream");
  EXPECT_EQ(get.header("Authorization"), std::nullopt);
  EXPECT_EQ(get.header("User-Agent"), "VeltraneAgentHost/0.1.0");

  feed->push("event: agent_runs\ndata: {\"action\":\"update\",\"record\":{\"id\":\"r0\"}}\n\n" +
             connect_event("client-1") +
             "event: ai_chat_messages/m1\ndata: {\"action\":\"create\",\"record\":{\"id\":\"m1\"}}\n\n");
  auto messages = rig_.wait_for(3);
  ASSERT_EQ(messages.size(), 3u);
  ASSERT_NE(as_event(messages[0]), nullptr);
  EXPECT_EQ(as_event(messages[0])->record, (json{{"id", "r0"}}));
  EXPECT_TRUE(is_subscribed(messages[1]));
  ASSERT_NE(as_event(messages[2]), nullptr);
  EXPECT_EQ(as_event(messages[2])->collection, "ai_chat_messages");
  EXPECT_EQ(as_event(messages[2])->action, "create");

  auto posts = subscriptions();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body,
            R"({"clientId":"client-1","subscriptions":["ai_chat_messages","ai_chat_sessions","card_questions","agent_runs","agent_change_requests"]})");
  EXPECT_EQ(posts[0].header("Authorization"), "tok-1");
}

TEST_F(PbRealtimeScripted, UnreadableEventsAreDroppedAndTheConnectionStays) {
  rig_.start(client_, timings_);
  auto feed = connection(0);
  ASSERT_TRUE(feed);
  feed->push("event: PB_CONNECT\n\n");  // no data: an empty client id, still subscribed
  feed->push("data: {\"action\":\"create\"}\n\n");                  // no name
  feed->push("event: /x\ndata: {}\n\n");                             // empty collection
  feed->push("event: cards\ndata: not json\n\n");                    // not JSON
  feed->push("event: agent_runs\ndata: {\"record\":{\"id\":1}}\n\n");  // no action
  feed->push("event: card_ques");
  feed->push("tions\ndata: [1,2]\n");
  feed->push("\n");  // an array: no action, no record
  auto messages = rig_.wait_for(3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(is_subscribed(messages[0]));
  EXPECT_EQ(subscriptions().at(0).json().at("clientId"), "");
  ASSERT_NE(as_event(messages[1]), nullptr);
  EXPECT_EQ(as_event(messages[1])->collection, "agent_runs");
  EXPECT_EQ(as_event(messages[1])->action, "");
  EXPECT_EQ(as_event(messages[1])->record, (json{{"id", 1}}));
  ASSERT_NE(as_event(messages[2]), nullptr);
  EXPECT_EQ(as_event(messages[2])->collection, "card_questions");
  EXPECT_EQ(as_event(messages[2])->record, nullptr);
  EXPECT_EQ(connects().size(), 1u);
}

TEST_F(PbRealtimeScripted, FailedAttemptsWaitLongerEachTime) {
  refuse_ = true;
  timings_.first_delay = 10ms;
  timings_.max_delay = 80ms;
  rig_.start(client_, timings_);
  // Waits of 20, 40, 80 ms, then 80 ms (the limit) between the attempts. Without the limit the
  // last ones would be 1.28 and 2.56 s, so the upper bound proves the limit while leaving a loaded
  // machine a second of slack.
  const std::chrono::milliseconds waits[] = {20ms, 40ms, 80ms, 80ms, 80ms, 80ms, 80ms, 80ms};
  constexpr std::size_t kGaps = std::size(waits);
  auto times = wait_connects(kGaps + 1);
  ASSERT_GE(times.size(), kGaps + 1);
  for (std::size_t i = 0; i < kGaps; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]);
    EXPECT_GE(gap, waits[i]) << "wait " << i;
    EXPECT_LT(gap, waits[i] + 1s) << "wait " << i;
  }
}

TEST_F(PbRealtimeScripted, ABodyCutAfterTheSubscriptionReconnectsSoonAndBeforeItLater) {
  timings_.healthy_after = 0ms;  // every subscribed connection has lived long enough
  rig_.start(client_, timings_);
  auto first = connection(0);
  ASSERT_TRUE(first);
  first->push(connect_event("c1"));
  ASSERT_EQ(rig_.wait_for(1).size(), 1u);
  first->push("event: agent_runs\ndata: {\"act");  // cut in the middle of an event
  first->drop();
  auto second = connection(1);
  ASSERT_TRUE(second);
  second->drop();  // before any subscription: counts as a failure
  ASSERT_TRUE(connection(2));
  auto times = connects();
  // The cut is noticed at once, not by the watchdog's silence limit (minutes).
  EXPECT_LT(times[1] - times[0], 20ms + 3s);
  EXPECT_GE(times[1] - times[0], 20ms);
  EXPECT_GE(times[2] - times[1], 40ms);
  EXPECT_EQ(rig_.messages().size(), 1u);  // the cut event is not delivered
}

TEST_F(PbRealtimeScripted, StreamsThatEndSoonAfterOpeningWaitLongerEachTimeAndAreLoggedOnce) {
  timings_.first_delay = 20ms;
  timings_.max_delay = 5s;
  timings_.healthy_after = 300ms;
  std::vector<Clock::time_point> times;
  const std::string log = test::capture_stderr([&] {
    rig_.start(client_, timings_);
    // Six streams subscribed and ended at once, then one that lives past `healthy_after`, then
    // one more ended at once.
    for (std::size_t i = 0; i < 8; ++i) {
      auto feed = connection(i);
      ASSERT_TRUE(feed) << i;
      feed->push(connect_event(fmt::format("c{}", i)));
      ASSERT_EQ(rig_.wait_for(i + 1).size(), i + 1);
      if (i == 6) std::this_thread::sleep_for(timings_.healthy_after + 100ms);
      feed->end();
    }
    ASSERT_TRUE(connection(8));
    times = connects();
  });
  ASSERT_GE(times.size(), 9u);
  // Each short stream doubles the wait, as a failed attempt does: 40, 80, ... 1280 ms. A
  // reconnect after each would wait 20 ms.
  std::chrono::milliseconds wait = timings_.first_delay;
  for (std::size_t i = 0; i < 6; ++i) {
    wait *= 2;
    EXPECT_GE(times[i + 1] - times[i], wait) << "wait " << i;
  }
  // The stream that lived is followed by the short wait (the doubling would make it 2.56 s), and
  // the next failure starts the doubling afresh.
  const auto lived_at = times[7] - times[6];
  EXPECT_GE(lived_at, timings_.healthy_after + timings_.first_delay);
  EXPECT_LT(lived_at, timings_.healthy_after + 100ms + 2s);
  EXPECT_GE(times[8] - times[7], 2 * timings_.first_delay);
  EXPECT_LT(times[8] - times[7], 2s);

  // One line for the run of failures, with its reason; one for the return to health; one for the
  // run that follows.
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    if (log.compare(at, 12, "agent host: ") == 0) lines.push_back(log.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_THAT(lines[0], ::testing::StartsWith(
                            "agent host: the realtime stream failed (the backend ended the stream, 0."));
  EXPECT_THAT(lines[0], ::testing::EndsWith(" s after it was opened); connecting again with growing delays"));
  EXPECT_EQ(lines[1], "agent host: the realtime stream is connected again");
  EXPECT_THAT(lines[2], ::testing::StartsWith("agent host: the realtime stream failed (the backend ended the stream"));
}

TEST_F(PbRealtimeScripted, FailuresSayWhy) {
  struct Case {
    const char* name;
    std::function<void(test::ChunkFeed&)> act;
    const char* reason;
  };
  const Case cases[] = {
      {"the stream ends before its subscription", [](test::ChunkFeed& feed) { feed.end(); },
       "the backend ended the stream before its subscription"},
      {"a refused subscription",
       [this](test::ChunkFeed& feed) {
         server_.once("POST", "/api/realtime", test::Reply::text(403, R"({"message":"Not\u001b[31m yours."})"));
         feed.push(connect_event("c1"));
       },
       "the subscription failed: Not\\x1b[31m yours. (403)"},
      {"an overlong line", [](test::ChunkFeed& feed) { feed.push("data: " + std::string(2000, 'x')); },
       "a line longer than 1024 bytes"},
  };
  timings_.max_line_bytes = 1024;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    StreamRig rig;
    std::size_t before = connects().size();
    const std::string log = test::capture_stderr([&] {
      rig.start(client_, timings_);
      auto feed = connection(before);
      ASSERT_TRUE(feed) << c.name;
      c.act(*feed);
      ASSERT_TRUE(connection(before + 1)) << c.name;
    });
    EXPECT_NE(log.find(fmt::format("agent host: the realtime stream failed ({});", c.reason)), std::string::npos)
        << c.name << ": " << log;
  }
}

// A connection whose answer never starts holds nothing for good: past the head's limit the attempt
// fails, says why, and a new stream is opened after the failure's wait.
TEST_F(PbRealtimeScripted, AnAnswerWhoseHeadNeverComesFailsAtItsLimit) {
  timings_.head_timeout = 300ms;
  timings_.first_delay = 100ms;
  timings_.max_delay = 1s;
  server_.once("GET", "/api/realtime", test::Reply::empty(200).after(10min));
  Clock::time_point began;
  std::vector<Clock::time_point> times;
  const std::string log = test::capture_stderr([&] {
    began = Clock::now();
    rig_.start(client_, timings_);
    auto feed = connection(0, 20s);
    ASSERT_TRUE(feed);
    times = connects();
    feed->push(connect_event("c1"));
    ASSERT_EQ(rig_.wait_for(1).size(), 1u);
  });
  ASSERT_EQ(times.size(), 1u);
  // The limit, then the doubled wait of a failed attempt.
  EXPECT_GE(times[0] - began, timings_.head_timeout + 2 * timings_.first_delay) << log;
  EXPECT_LT(times[0] - began, 15s);
  EXPECT_EQ(server_.requests("GET", "/api/realtime").size(), 2u);
  EXPECT_NE(log.find("agent host: the realtime stream failed (no answer within 0.3 s); connecting again with growing "
                     "delays\n"),
            std::string::npos)
      << log;
}

TEST_F(PbRealtimeScripted, TheReaderWaitsWhileASubscriptionIsUnderWay) {
  // A proxy replaces the body after "PB_CONNECT" with an event that never ends, and the
  // subscription takes long: meanwhile the stream may read no more than its backlog ahead (and
  // what the sockets between hold), where an unbounded reader would take all 256 MiB.
  test::TamperProxy proxy(server_.base_url());
  proxy.tamper("GET", "/api/realtime",
               test::Tamper{.stream = test::Tamper::Stream::endless_event, .endless_cap_bytes = 256u << 20});
  test::Reply slow = test::Reply::empty(204);
  slow.delay = 4s;
  server_.once("POST", "/api/realtime", slow);
  auto client = std::make_shared<PbClient>(proxy.base_url(), build_pb_http_client(), provider_, PbSession{"tok-1", "u1"});
  timings_.max_unread_bytes = 64u << 10;
  rig_.start(client, timings_);
  auto first = connection(0);
  ASSERT_TRUE(first);
  first->push(connect_event("c1"));
  ASSERT_TRUE(server_.wait_for("POST", "/api/realtime", kSettle));
  const std::vector<std::size_t> taken = proxy.wait_scripted(64u << 20, 3s);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_LT(taken[0], 64u << 20);
  // Once the subscription is answered the stream goes on reading, and fails at the line limit.
  ASSERT_EQ(rig_.wait_for(1).size(), 1u);
  EXPECT_TRUE(is_subscribed(rig_.messages()[0]));
  ASSERT_TRUE(connection(1));
  EXPECT_GT(proxy.scripted_bytes().at(0), timings_.max_line_bytes);
}

TEST_F(PbRealtimeScripted, AConsumerThatFallsBehindHoldsTheStreamBackThenGetsEveryEventInOrder) {
  // A flood of small events while the consumer takes nothing (as one whose handler is slower than
  // the events come): the stream queues up to its bound, plus what one piece of the body brings,
  // and leaves the rest in the connection, where an unbounded hand-over would queue every event.
  timings_.max_unread_bytes = 16u << 10;
  timings_.max_queued_event_bytes = 32u << 10;
  rig_.start(client_, timings_, {}, /*held=*/true);
  auto feed = connection(0);
  ASSERT_TRUE(feed);
  feed->push(connect_event("c1"));
  constexpr std::size_t kEvents = 60'000;  // about 4 MiB
  std::string piece;
  for (std::size_t i = 0; i < kEvents; ++i) {
    piece += fmt::format("event: agent_runs\ndata: {{\"action\":\"update\",\"record\":{{\"id\":\"r{}\"}}}}\n\n", i);
    if (piece.size() >= (64u << 10) || i + 1 == kEvents) feed->push(std::exchange(piece, {}));
  }
  // The bound is reached first; then an unbounded stream would go on to take everything.
  const std::size_t bounded_most = (timings_.max_queued_event_bytes + (256u << 10)) / 50;
  ASSERT_GE(rig_.wait_queued(timings_.max_queued_event_bytes / 70, kSettle), timings_.max_queued_event_bytes / 70);
  const std::size_t queued = rig_.wait_queued(1 + kEvents, 2s);
  EXPECT_LT(queued, bounded_most) << "the stream went on reading while its consumer took nothing";

  // The consumer goes on: every event comes, in the order sent.
  rig_.release();
  auto messages = rig_.wait_for(1 + kEvents);
  ASSERT_EQ(messages.size(), 1 + kEvents);
  EXPECT_TRUE(is_subscribed(messages[0]));
  for (std::size_t i = 0; i < kEvents; ++i) {
    const RealtimeEvent* event = as_event(messages[1 + i]);
    ASSERT_NE(event, nullptr) << i;
    ASSERT_EQ(event->record.value("id", ""), fmt::format("r{}", i));
  }
}

TEST_F(PbRealtimeScripted, AHeldBackStreamStillStopsAtOnce) {
  // The consumer is far behind and the stream waits for room: aborting it still ends it promptly.
  timings_.max_queued_event_bytes = 1u << 10;
  rig_.start(client_, timings_, {}, /*held=*/true);
  auto feed = connection(0);
  ASSERT_TRUE(feed);
  std::string flood = connect_event("c1");
  for (int i = 0; i < 2'000; ++i) flood += fmt::format("event: agent_runs\ndata: {{\"record\":{{\"id\":\"r{}\"}}}}\n\n", i);
  feed->push(flood);
  ASSERT_GE(rig_.wait_queued(20, kSettle), 20u);
  rig_.abort();
  EXPECT_TRUE(task_released_client());
  // What was queued before the stop is still there, then the end.
  rig_.release();
  EXPECT_TRUE(rig_.wait_ended(kSettle));
}

TEST_F(PbRealtimeScripted, AFailedSubscriptionDropsTheRestOfThePieceAndTheConnection) {
  server_.once("POST", "/api/realtime", test::Reply::text(500, "{}"));
  rig_.start(client_, timings_);
  auto first = connection(0);
  ASSERT_TRUE(first);
  first->push(connect_event("c1") + "event: agent_runs\ndata: {\"action\":\"create\"}\n\n");
  auto second = connection(1);
  ASSERT_TRUE(second);
  second->push(connect_event("c2"));
  auto messages = rig_.wait_for(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(is_subscribed(messages[0]));
  auto times = connects();
  EXPECT_GE(times[1] - times[0], 40ms);
}

TEST_F(PbRealtimeScripted, PingsKeepTheStreamAlivePastTheSilenceLimit) {
  // Pings every 50 ms against a limit forty times longer: only a stall of the test of nearly two
  // seconds could drop the stream.
  timings_.silence_limit = 2s;
  rig_.start(client_, timings_);
  auto first = connection(0);
  ASSERT_TRUE(first);
  first->push(connect_event("c1"));
  ASSERT_EQ(rig_.wait_for(1).size(), 1u);
  auto start = Clock::now();
  while (Clock::now() - start < timings_.silence_limit + 500ms) {
    first->push(": ping\n\n");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(connects().size(), 1u);
  EXPECT_EQ(rig_.messages().size(), 1u);
}

TEST_F(PbRealtimeScripted, ASilentStreamIsDroppedByTheWatchdog) {
  timings_.silence_limit = 300ms;
  rig_.start(client_, timings_);
  auto first = connection(0);
  ASSERT_TRUE(first);
  // Silence counts from the last bytes, which can come no sooner than they are pushed.
  auto silent_from = Clock::now();
  first->push(connect_event("c1"));
  ASSERT_EQ(rig_.wait_for(1).size(), 1u);
  // Silence past the limit drops it; the next connection comes after the short wait.
  auto second = connection(1);
  ASSERT_TRUE(second);
  auto dropped_after = connects()[1] - silent_from;
  EXPECT_GE(dropped_after, timings_.silence_limit + timings_.first_delay);
  // Soon after the limit: nothing else would end this connection before the test does.
  EXPECT_LT(dropped_after, timings_.silence_limit + 3s);
  second->push(connect_event("c2"));
  auto messages = rig_.wait_for(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(is_subscribed(messages[1]));
}

TEST_F(PbRealtimeScripted, SilenceOfExactlyTheLimitIsStillAlive) {
  // The monotonic clock is the test's: it stands still unless moved.
  auto mono = std::make_shared<std::atomic<std::int64_t>>(0);
  RealtimeClocks clocks;
  clocks.monotonic = [mono] { return Clock::time_point(std::chrono::seconds(mono->load())); };
  timings_.silence_limit = 330s;
  rig_.start(client_, timings_, clocks);
  auto first = connection(0);
  ASSERT_TRUE(first);
  first->push(connect_event("c1"));
  ASSERT_EQ(rig_.wait_for(1).size(), 1u);
  *mono += 330;
  std::this_thread::sleep_for(200ms);  // several ticks
  EXPECT_EQ(connects().size(), 1u);
  *mono += 1;
  ASSERT_TRUE(connection(1));
}

TEST_F(PbRealtimeScripted, AWallClockRunningAheadDropsTheConnection) {
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  RealtimeClocks clocks;
  clocks.wall = [offset] { return std::chrono::system_clock::now() + std::chrono::milliseconds(offset->load()); };
  timings_.wall_lead_limit = 1s;
  rig_.start(client_, timings_, clocks);
  auto first = connection(0);
  ASSERT_TRUE(first);
  first->push(connect_event("c1"));
  ASSERT_EQ(rig_.wait_for(1).size(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(connects().size(), 1u);
  *offset += 5000;  // as after a sleep of the computer
  ASSERT_TRUE(connection(1));
}

TEST_F(PbRealtimeScripted, ARenewedTokenIsSubscribedAgainWithoutANewSubscribedMessage) {
  rig_.start(client_, timings_);
  auto first = connection(0);
  ASSERT_TRUE(first);
  first->push(connect_event("c1"));
  ASSERT_EQ(rig_.wait_for(1).size(), 1u);
  provider_->push(PbSession{"tok-2", "u1"});
  ASSERT_TRUE(test::run_async(refresh_pb_token(*client_, std::nullopt)));
  ASSERT_TRUE(server_.wait_for("POST", "/api/realtime", kSettle, 2));
  auto posts = subscriptions();
  EXPECT_EQ(posts[1].header("Authorization"), "tok-2");
  EXPECT_EQ(posts[1].json().at("clientId"), "c1");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(subscriptions().size(), 2u);  // once per new token
  EXPECT_EQ(rig_.messages().size(), 1u);
}

TEST_F(PbRealtimeScripted, AnOverlongLineFailsTheConnection) {
  timings_.max_line_bytes = 1024;
  rig_.start(client_, timings_);
  auto first = connection(0);
  ASSERT_TRUE(first);
  first->push("data: " + std::string(2000, 'x'));
  ASSERT_TRUE(connection(1));
  auto times = connects();
  EXPECT_GE(times[1] - times[0], 40ms);  // counted as a failure
}

TEST_F(PbRealtimeScripted, AbortingEndsTheChannelPromptly) {
  rig_.start(client_, timings_);
  auto first = connection(0);
  ASSERT_TRUE(first);
  first->push(connect_event("c1"));
  ASSERT_EQ(rig_.wait_for(1).size(), 1u);
  auto start = Clock::now();
  rig_.abort();
  EXPECT_TRUE(rig_.wait_ended(kSettle));
  // The open stream would otherwise stay until the test ends it.
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(task_released_client());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(connects().size(), 1u);
}

TEST_F(PbRealtimeScripted, AbortingDuringASubscriptionEndsThatRequestToo) {
  test::Reply slow = test::Reply::empty(204);
  slow.delay = 60s;  // stopping the server ends it
  server_.once("POST", "/api/realtime", slow);
  rig_.start(client_, timings_);
  auto first = connection(0);
  ASSERT_TRUE(first);
  first->push(connect_event("c1"));
  ASSERT_TRUE(server_.wait_for("POST", "/api/realtime", kSettle));
  auto start = Clock::now();
  rig_.abort();
  EXPECT_TRUE(rig_.wait_ended(kSettle));
  EXPECT_LT(Clock::now() - start, 3s);  // not the minute the subscription would take
  EXPECT_TRUE(task_released_client());
  EXPECT_TRUE(rig_.messages().empty());
}

TEST_F(PbRealtimeScripted, TheStreamEndsWhenItsConsumerIsGone) {
  rig_.start(client_, timings_);
  auto first = connection(0);
  ASSERT_TRUE(first);
  first->push(connect_event("c1"));
  ASSERT_EQ(rig_.wait_for(1).size(), 1u);
  rig_.drop_receiver();
  // The next tick notices and the task ends, letting go of the client; no connection follows.
  EXPECT_TRUE(task_released_client());
  first->push(": still there?\n\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(connects().size(), 1u);
}

}  // namespace
}  // namespace veltrane::host
