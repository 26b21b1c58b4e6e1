// The built helper running agents against a backend whose realtime stream misbehaves: a proxy
// between them replaces the stream's answers. Whatever the stream does, the helper's memory stays
// bounded, it connects again with growing delays and says so once, and a chat written meanwhile
// is still answered (found by the catch-up, since the stream carries nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "tests/support/agents_at_work.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/tamper_proxy.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using base::Json;
using test::eventually;
using test::Tamper;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// How many times `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The helper at work behind the proxy, its agent answering every prompt.
class HostileBackend : public ::testing::Test {
 protected:
  HostileBackend() { proxy.set_upstream(at_work.backend.base_url()); }

  static Json scenario() {
    const Json chunk = {{"sessionId", "sess-1"},
                        {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "Answered."}}}}}};
    return {{"session/new", {{"result", {{"sessionId", "sess-1"}}}}},
            {"session/prompt", {{"updates", {chunk}}, {"result", {{"stopReason", "end_turn"}}}}}};
  }

  // A chat of the user's agent with one message written; its id.
  std::string write_chat() {
    const std::string session = at_work.open_chat("Beside the attack");
    EXPECT_FALSE(session.empty());
    EXPECT_EQ(at_work.write_message(session, "Still there?", 1).status, 200);
    return session;
  }
  bool answered(const std::string& session) {
    for (const Json& row : at_work.messages(session)) {
      if (base::text_at(row, "role") == "assistant" && base::text_at(row, "content") == "Answered.") return true;
    }
    return false;
  }
  std::string output() { return at_work.helper ? at_work.helper->output() : std::string(); }

  test::TamperProxy proxy;
  test::AgentsAtWork at_work{scenario(), proxy.base_url()};
};

TEST_F(HostileBackend, AnEndlessEventDuringASlowSubscriptionIsNotReadAhead) {
  proxy.tamper("GET", "/api/realtime",
               Tamper{.stream = Tamper::Stream::endless_event, .endless_cap_bytes = 128 * kMiB});
  proxy.tamper("POST", "/api/realtime", Tamper{.delay = 10s});
  ASSERT_EQ(at_work.start(), "");
  const std::string session = write_chat();

  // While the subscription is held, the stream's reader stops once the helper is that far behind:
  // the backend can hand over little more than the sockets hold.
  ASSERT_TRUE(proxy.wait_for("POST", "/api/realtime", 1, 60s));
  const std::vector<std::size_t> taken = proxy.wait_scripted(64 * kMiB, 8s);
  ASSERT_FALSE(taken.empty());
  EXPECT_LT(taken.front(), 64 * kMiB) << "bytes the helper took while its subscription was held";

  EXPECT_TRUE(eventually([&] { return answered(session); }, 60s)) << output();
}

TEST_F(HostileBackend, AnEndlessEventFailsTheStreamWithinItsLimitAndIsLoggedOnce) {
  proxy.tamper("GET", "/api/realtime",
               Tamper{.stream = Tamper::Stream::endless_event, .endless_line_bytes = 64, .endless_cap_bytes = 128 * kMiB});
  ASSERT_EQ(at_work.start(), "");
  const std::string session = write_chat();
  EXPECT_TRUE(eventually([&] { return answered(session); }, 60s)) << output();

  // Three streams, each dropped at the event limit (8 MiB of data, a little more on the wire), not
  // read far beyond it.
  ASSERT_TRUE(proxy.wait_for("GET", "/api/realtime", 3, 60s));
  const std::vector<std::size_t> taken = proxy.scripted_bytes();
  ASSERT_GE(taken.size(), 2u);
  for (std::size_t i = 0; i + 1 < taken.size(); ++i) {
    EXPECT_GT(taken[i], 8 * kMiB) << "stream " << i;
    EXPECT_LT(taken[i], 48 * kMiB) << "stream " << i;
  }
  const std::string out = output();
  EXPECT_EQ(occurrences(out, "the realtime stream failed (an event longer than 8388608 bytes)"), 1u) << out;
  EXPECT_EQ(occurrences(out, "the realtime stream failed"), 1u) << out;
}

TEST_F(HostileBackend, AStreamThatClosesAtOnceIsMetWithGrowingDelays) {
  proxy.tamper("GET", "/api/realtime", Tamper{.stream = Tamper::Stream::close_after_connect});
  ASSERT_EQ(at_work.start(), "");
  const std::string session = write_chat();
  ASSERT_TRUE(proxy.wait_for("GET", "/api/realtime", 1, 60s));
  const std::size_t first = proxy.count("GET", "/api/realtime");
  const std::size_t subscriptions = proxy.count("POST", "/api/realtime");

  // Waits of 2, 4, 8 s after each closed stream: two or three more streams in the next 12 s, where
  // a reconnect a second would make ten and a stream never opened again none; each wait longer
  // than the one before.
  const auto opened = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> arrivals;
  for (std::size_t seen = first; std::chrono::steady_clock::now() - opened < 12s;) {
    std::this_thread::sleep_for(20ms);
    for (const std::size_t now = proxy.count("GET", "/api/realtime"); seen < now; ++seen) {
      arrivals.push_back(std::chrono::steady_clock::now() - opened);
    }
  }
  const std::size_t streams = proxy.count("GET", "/api/realtime") - first;
  EXPECT_GE(streams, 2u);
  EXPECT_LE(streams, 3u);
  EXPECT_LE(proxy.count("POST", "/api/realtime") - subscriptions, 3u);
  if (arrivals.size() >= 2) {
    EXPECT_GE(arrivals[0], 1s) << "the first stream again at once";
    EXPECT_GT(arrivals[1] - arrivals[0], arrivals[0] + 500ms) << "a wait that did not grow";
  }

  EXPECT_TRUE(eventually([&] { return answered(session); }, 60s)) << output();
  const std::string out = output();
  EXPECT_EQ(occurrences(out, "the realtime stream failed (the backend ended the stream, "), 1u) << out;
  EXPECT_EQ(occurrences(out, "the realtime stream failed"), 1u) << out;
}

}  // namespace
}  // namespace veltrane::helper
