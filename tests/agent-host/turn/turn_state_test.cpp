/*
 * Exercises the per-turn state helpers through TurnFixture, which supplies a turn, its chat thread
 * and a runtime for running coroutines. The tests cover how the change notifier and the agent
 * update channel are replaced and how thread wake-ups are throttled against a test clock. They
 * also cover what beginning a turn resets and what it keeps, how the participant and a new turn
 * message are built, and how chat messages are classified as open requests, pending waits, or a
 * failed start of the host's own server.
 */
#include "agent-host/src/turn/turn_state.hpp"

#include <gtest/gtest.h>

#include "agent-host/src/session/thread_session.hpp"
#include "tests/agent-host/turn/turn_testing.hpp"

namespace veltrane::test {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Installing a notifier replaces the previous one, so only the latest is called; notifying with
// none installed does nothing.
TEST(TurnStateOps, NotifierCallsOnlyTheInstalledCallback) {
  TurnFixture fixture;
  host::notify_turn_change(fixture.turn());  // none installed: nothing happens
  int first = 0;
  int second = 0;
  host::set_turn_notifier(fixture.turn(), [&] { ++first; });
  host::notify_turn_change(fixture.turn());
  host::set_turn_notifier(fixture.turn(), [&] { ++second; });
  host::notify_turn_change(fixture.turn());
  host::notify_turn_change(fixture.turn());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

// The turn keeps the update sender, so replacing it destroys the old one and ends the first
// receiver, which had no other sender; get_turn_handle gives a copy that still feeds the current
// channel.
TEST(TurnStateOps, UpdateChannelReplacementClosesTheOldSender) {
  TurnFixture fixture;
  EXPECT_FALSE(host::get_turn_handle(fixture.turn()));
  auto [first, first_rx] = base::async::make_channel<host::AgentEvent>();
  auto [second, second_rx] = base::async::make_channel<host::AgentEvent>();
  host::set_turn_handle(fixture.turn(), std::move(first));
  EXPECT_FALSE(first_rx.ended());
  host::set_turn_handle(fixture.turn(), std::move(second));
  EXPECT_TRUE(first_rx.ended());  // its only sender went with the replacement
  auto copy = host::get_turn_handle(fixture.turn());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->send(host::AgentUpdateEvent{Json{{"n", 1}}}));
  EXPECT_TRUE(second_rx.try_receive());
}

// Unforced wakes pass only when more than 800 ms have passed since the last wake that went
// through, forced ones included. At 400 ms the unforced wake is held; the forced wake passes and
// sets tool_call_finished; at 1200 ms, exactly 800 ms later, it is still held; 1 ns after that it
// passes.
TEST(TurnStateOps, WakeIsThrottledUnlessForced) {
  base::TestClock clock;
  TurnSetup setup;
  setup.clock = &clock;
  TurnFixture fixture(setup);
  auto& thread = *fixture.thread();
  // Takes the pending wake-up, if any: whether the store task would have woken.
  auto woke = [&] {
    const bool pending = thread.changed->has_pending();
    if (pending) {
      // Waiting on the signal consumes it, so the next check sees only new wake-ups.
      fixture.runtime().call([&]() -> boost::asio::awaitable<void> { co_await thread.changed->async_wait(); });
    }
    return pending;
  };

  host::wake_thread_sync(fixture.turn(), false);
  EXPECT_TRUE(woke()) << "the first wake of a new turn state goes through";
  clock.advance(400ms);
  host::wake_thread_sync(fixture.turn(), false);
  EXPECT_FALSE(woke());
  EXPECT_FALSE(thread.tool_call_finished.load());
  host::wake_thread_sync(fixture.turn(), true);
  EXPECT_TRUE(woke());
  EXPECT_TRUE(thread.tool_call_finished.load());
  // Cleared so that the later unforced wake can be shown not to set it again.
  thread.tool_call_finished = false;
  clock.advance(800ms);  // exactly the throttle after the forced wake: still held back
  host::wake_thread_sync(fixture.turn(), false);
  EXPECT_FALSE(woke());
  clock.advance(1ns);
  host::wake_thread_sync(fixture.turn(), false);
  EXPECT_TRUE(woke());
  EXPECT_FALSE(thread.tool_call_finished.load()) << "an unforced wake leaves the dirty flag";
}

TEST(TurnStateOps, BeginTurnResetsTheTurnAndKeepsWhatOutlivesIt) {
  TurnFixture fixture;
  EXPECT_FALSE(host::read_turn_flag(fixture.turn()));
  EXPECT_EQ(host::current_turn_cid(fixture.turn()), "");
  auto [sender, receiver] = base::async::make_channel<Json>();
  fixture.with_data([&](host::TurnData& data) {
    data.usage.model = "m";
    data.usage.context = std::pair<std::int64_t, std::int64_t>{1, 2};
    data.usage.model_totals = {{"m", 5}};
    data.usage.total_tokens = 9;
    data.usage.cost_known = true;
    data.usage.prompt_usage_seen = true;
    data.label_cache = {"session-model", "agent-model"};
    data.billing = "api";
    data.permission_records.emplace_back().request_id = "r1";
    data.questions_posted = 2;
    data.asked_summaries = {"ls"};
    data.subagents.ids = {"s1"};
    data.subagent_tool_ids = {"t1"};
    data.reported_model = "m";
    data.failed_own_server = "veltrane-session";
    data.deferred_usage = Json::object();
    data.final_usage_sent = true;
    data.cancel_requested = true;
    data.ended_with_end_turn = true;
    // The usage queue holds the only sender of the channel, so dropping the queue when the turn
    // begins ends the receiver.
    data.usage_queue.emplace(std::move(sender));
  });
  // Beginning "h1" at 1234 sets the current cid, makes the message list just "h1", sets start,
  // activity and input times to 1234, and raises turn_serial from 0 to 1.
  fixture.begin("h1", 1234);
  EXPECT_TRUE(receiver.ended()) << "dropping the queue closes the usage channel";
  fixture.with_data([&](host::TurnData& data) {
    EXPECT_EQ(data.message_cid, "h1");
    EXPECT_EQ(data.message_cids, std::vector<std::string>{"h1"});
    EXPECT_EQ(data.started_ms, 1234);
    EXPECT_EQ(data.last_activity_ms, 1234);
    EXPECT_EQ(data.last_input_ms, 1234u);
    EXPECT_EQ(data.usage.model, "");
    EXPECT_FALSE(data.usage.context);
    EXPECT_TRUE(data.usage.model_totals.empty());
    EXPECT_EQ(data.usage.total_tokens, 0u);
    EXPECT_FALSE(data.usage.cost_known);
    EXPECT_FALSE(data.usage.prompt_usage_seen);
    EXPECT_EQ(data.questions_posted, 0u);
    EXPECT_TRUE(data.asked_summaries.empty());
    EXPECT_TRUE(data.subagents.ids.empty());
    EXPECT_TRUE(data.subagent_tool_ids.empty());
    EXPECT_EQ(data.reported_model, "");
    EXPECT_FALSE(data.failed_own_server);
    EXPECT_FALSE(data.deferred_usage);
    EXPECT_FALSE(data.final_usage_sent);
    EXPECT_FALSE(data.cancel_requested);
    EXPECT_FALSE(data.ended_with_end_turn);
    EXPECT_FALSE(data.usage_queue);
    EXPECT_EQ(data.turn_serial, 1u);
    // What outlives a turn.
    EXPECT_EQ(data.label_cache.label_cache_key, "session-model");
    EXPECT_EQ(data.label_cache.label_cache_model, "agent-model");
    EXPECT_EQ(data.billing, "api");
    ASSERT_EQ(data.permission_records.size(), 1u);
  });
  EXPECT_EQ(host::current_turn_cid(fixture.turn()), "h1");
}

TEST(TurnStateOps, AgentParticipantAndTurnMessage) {
  TurnFixture with_device;
  // With a device the participant carries a machine key; without one the key is left out, while an
  // empty agent id still appears as "".
  EXPECT_EQ(host::build_agent_participant(with_device.turn()),
            Json::parse(R"({"kind":"acp","agent":"agent1","name":"Ada","machine":"desk"})"));
  TurnSetup setup;
  setup.device = "";
  setup.agent_id = "";
  TurnFixture without(setup);
  const Json bare = host::build_agent_participant(without.turn());
  EXPECT_EQ(keys_of(bare), (std::vector<std::string>{"kind", "agent", "name"}));
  EXPECT_EQ(bare["agent"], "");

  // Each new turn message gets a fresh cid starting with "h" and embeds the participant under by.
  const Json first = host::new_turn_message(with_device.turn());
  const Json second = host::new_turn_message(with_device.turn());
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"role", "streaming", "acp", "content", "thinking",
                                                      "acp_tools", "acp_plan", "cid", "by"}));
  EXPECT_EQ(first["by"]["machine"], "desk");
  EXPECT_TRUE(first["cid"].get<std::string>().starts_with("h"));
  EXPECT_NE(first["cid"], second["cid"]);
}

TEST(TurnStateOps, PostTurnNoticeAppendsANotice) {
  TurnFixture fixture;
  fixture.add_messages({Json{{"cid", "a"}, {"role", "user"}}});
  fixture.runtime().call([&]() -> boost::asio::awaitable<void> {
    co_await host::post_turn_notice("Stopped.", fixture.turn());
  });
  const auto messages = fixture.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(base::dump_json_compact(messages[1]), R"({"role":"notice","content":"Stopped."})");
  EXPECT_FALSE(fixture.thread()->changed->has_pending()) << "callers wake the store task";
}

// A request is open when kind is the text "approval" or "ask", acp is present and is not the empty
// text, and decided is missing, null or not a text; so decided 0 still counts as open.
TEST(TurnStateOps, OpenRequests) {
  struct Case {
    const char* name;
    const char* message;
    bool open;
  };
  const Case cases[] = {
      {"approval with empty acp and decided 0", R"({"kind":"approval","acp":{},"decided":0})", true},
      {"open ask", R"({"kind":"ask","acp":true})", true},
      {"decided with a text", R"({"kind":"approval","acp":{},"decided":"apply"})", false},
      {"acp the empty text", R"({"kind":"approval","acp":""})", false},
      {"acp missing", R"({"kind":"approval"})", false},
      {"notice", R"({"kind":"notice","acp":{}})", false},
      {"kind not a text", R"({"kind":1,"acp":{}})", false},
      {"decided null", R"({"kind":"ask","acp":[],"decided":null})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::is_open_request(Json::parse(c.message)), c.open) << c.name;
  }
}

// Among the open requests, the last one's kind decides: an ask gives "ask" and an approval gives
// "permission". An approval whose sending is true or an object is skipped, but sending 0 is not,
// and an empty list or one with only notices gives nullopt.
TEST(TurnStateOps, PendingWaitKind) {
  const auto ask = Json::parse(R"({"kind":"ask","acp":{}})");
  const auto approval = Json::parse(R"({"kind":"approval","acp":{}})");
  auto sending = approval;
  sending["sending"] = true;
  auto sending_object = approval;
  sending_object["sending"] = Json::object();
  auto sending_zero = approval;
  sending_zero["sending"] = 0;
  const auto notice = Json::parse(R"({"role":"notice"})");

  EXPECT_EQ(host::pending_wait_kind({ask, sending}), "ask");
  EXPECT_EQ(host::pending_wait_kind({ask, sending_object}), "ask");
  EXPECT_EQ(host::pending_wait_kind({ask, sending_zero}), "permission");
  EXPECT_EQ(host::pending_wait_kind({approval, ask, notice}), "ask");
  EXPECT_EQ(host::pending_wait_kind({notice}), std::nullopt);
  EXPECT_EQ(host::pending_wait_kind({}), std::nullopt);
}

// A name is given only for status "failed" and a text toolCallId starting with "mcp_startup.". The
// rest, with "%2D" read as a hyphen and a trailing ".3" dropped, must be "veltrane-session"; the
// "%5F" form and other servers give nullopt.
TEST(TurnStateOps, FailedOwnServerName) {
  struct Case {
    const char* name;
    Json update;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"escaped hyphen and a suffix",
       Json{{"toolCallId", "mcp_startup.veltrane%2Dsession.3"}, {"status", "failed"}}, "veltrane-session"},
      {"plain name, no suffix", Json{{"toolCallId", "mcp_startup.veltrane-session"}, {"status", "failed"}},
       "veltrane-session"},
      {"completed", Json{{"toolCallId", "mcp_startup.veltrane%2Dsession.3"}, {"status", "completed"}},
       std::nullopt},
      {"another server", Json{{"toolCallId", "mcp_startup.github.1"}, {"status", "failed"}}, std::nullopt},
      {"prefix only", Json{{"toolCallId", "mcp_startup."}, {"status", "failed"}}, std::nullopt},
      {"other prefix", Json{{"toolCallId", "mcp_start.veltrane-session"}, {"status", "failed"}}, std::nullopt},
      {"id not a text", Json{{"toolCallId", 5}, {"status", "failed"}}, std::nullopt},
      {"escaped underscore elsewhere", Json{{"toolCallId", "mcp_startup.veltrane%5Fsession"}, {"status", "failed"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::failed_own_server_name(c.update), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::test
