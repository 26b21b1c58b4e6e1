// Taking a user message of a held chat in: whether the chat is this computer's, the claims, the
// steering of a running turn, the intake's four outcomes and the relay start's device-order wait
// and task limit. Over a held chat whose agent calls and relay operations are recorded; the
// relay loop itself is replaced by a recorder.
#include "agent-host/src/relay/intake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent-host/src/relay/claims.hpp"
#include "agent-host/src/relay/controls.hpp"
#include "agent-host/src/relay/steer.hpp"
#include "base/time_format.hpp"
#include "tests/agent-host/relay/chat_fixture.hpp"
#include "tests/agent-host/turn/turn_testing.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
using base::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Builds a user row with content "hello". The fields overwrite keys or add them after cid, role
// and content, and the key-order checks depend on that order.
Json intake_row(std::string cid, Json fields = Json::object()) {
  Json row = {{"cid", std::move(cid)}, {"role", "user"}, {"content", "hello"}};
  for (auto& [key, value] : fields.items()) row[key] = value;
  return row;
}

// The agent a1, runnable here, in a cache read just now.
void fill_intake_agent_cache(const HostContext& context) {
  // The cache is stamped with the context clock's current time, so it counts as fresh and holds a1
  // as runnable.
  context.agent_cache.update([&](std::optional<CachedAgents>& cache) {
    cache = CachedAgents{context.clock->steady_now(), {Json{{"id", "a1"}, {"has_token", true}}}};
  });
}

// ---- whether the chat is this computer's ----

struct RelayCheckCase {
  std::string name;
  // When a backend is given, the case builds a session record with id sess1.
  std::optional<Json> backend;         // none: the thread has no session record
  // A negative value puts relay_seen in the future.
  std::optional<std::int64_t> seen_ago;  // ms before now; none: no relay_seen
  // Each device becomes a claim on a row named c1, c2 and so on, so the last device is the newest
  // claim.
  std::vector<std::string> claims;     // devices of the rows' claims, oldest first
  bool cache_filled = true;
  bool expected;
};

// A TestClock drives the fixture, so relay_seen ages are exact to the millisecond.
class RelayChecksTest : public ::testing::Test {
 protected:
  base::TestClock clock;
  test::RelayChatFixture chat{test::RelayChatSetup{.clock = &clock}};
};

TEST_F(RelayChecksTest, MayPublishFollowsTheAgentTheComputerAndTheNewestClaim) {
  const Json other = {{"kind", "acp"}, {"agent", "a1"}, {"device", "other"}};
  // The cutoff sits at 75 s: another computer seen 74.999 s ago still holds the chat unless the
  // newest claim is here, and one seen 75 s ago counts as quiet. A computer pin to dev1 wins over
  // another relaying device. An empty agent cache accepts any agent.
  const std::vector<RelayCheckCase> cases = {
      {"no session record", std::nullopt, std::nullopt, {}, true, true},
      {"the workspace's own assistant", Json{{"kind", "server"}}, std::nullopt, {}, true, false},
      {"a parked model session", Json{{"kind", "model"}, {"parked", true}}, std::nullopt, {}, true, false},
      {"an unparked model session", Json{{"kind", "model"}, {"parked", false}}, std::nullopt, {}, true, true},
      {"no agent named", Json{{"kind", "acp"}, {"agent", ""}}, std::nullopt, {}, true, true},
      {"an agent of another computer", Json{{"kind", "acp"}, {"agent", "zz"}}, std::nullopt, {}, true, false},
      {"any agent before the first read", Json{{"kind", "acp"}, {"agent", "zz"}}, std::nullopt, {}, false, true},
      {"pinned here while another relays", Json{{"kind", "acp"}, {"agent", "a1"}, {"device", "other"}, {"computer", "dev1"}},
       1'000, {"other"}, true, true},
      {"pinned to another computer", Json{{"kind", "acp"}, {"agent", "a1"}, {"computer", "other"}}, std::nullopt, {},
       true, false},
      {"another relays, seen 74.999 s ago, no claim", other, 74'999, {}, true, false},
      {"another relays, seen 74.999 s ago, newest claim here", other, 74'999, {"other", "dev1"}, true, true},
      {"another relays, seen 74.999 s ago, newest claim there", other, 74'999, {"dev1", "other"}, true, false},
      {"another went quiet 75 s ago", other, 75'000, {}, true, true},
      {"another seen in the future", other, -10'000, {}, true, false},
      {"another relays, no relay_seen", other, std::nullopt, {}, true, true},
  };
  for (const RelayCheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so each one sets or empties the cache again.
    if (c.cache_filled) {
      fill_intake_agent_cache(*chat.context);
    } else {
      chat.context->agent_cache.set(std::nullopt);
    }
    std::optional<Json> record;
    if (c.backend) {
      record = Json{{"id", "sess1"}, {"backend", *c.backend}};
      // relay_seen is the clock's current Unix time minus seen_ago, formatted. For example, 75'000
      // gives a time exactly 75 s back.
      if (c.seen_ago) (*record)["relay_seen"] = base::format_unix_ms(base::unix_ms_now(clock) - *c.seen_ago);
    }
    std::vector<Json> rows;
    int n = 0;
    for (const std::string& device : c.claims) {
      rows.push_back(intake_row("c" + std::to_string(++n), {{"relay_claim", {{"device", device}}}}));
    }
    // Without a record the thread keeps none: a fresh fixture thread.
    if (record) {
      chat.set_thread(rows, record);
    } else {
      test::RelayChatFixture fresh{test::RelayChatSetup{.clock = &clock}};
      fresh.set_thread(rows);
      EXPECT_EQ(fresh.run(may_publish_relay(*fresh.held)), c.expected);
      continue;
    }
    EXPECT_EQ(chat.run(may_publish_relay(*chat.held)), c.expected);
  }
}

// The list holds a9, but the cache only has a1. A cache 3 s old is trusted, which gives false. One
// 5 s old is read again once, which finds a9 and gives true.
TEST_F(RelayChecksTest, AFreshKickoffRefreshesAnAgentListOlderThanFourSecondsOnly) {
  chat.backend->answer_agents(std::vector<Json>{Json{{"id", "a9"}, {"has_token", true}}});
  chat.set_thread({}, Json{{"id", "sess1"}, {"backend", {{"kind", "acp"}, {"agent", "a9"}}}});
  auto cache_read_ago = [&](std::chrono::seconds age) {
    chat.context->agent_cache.set(CachedAgents{clock.steady_now() - age, {Json{{"id", "a1"}, {"has_token", true}}}});
  };
  cache_read_ago(3s);
  EXPECT_FALSE(chat.run(should_take_message(*chat.held, true, false)));
  EXPECT_EQ(chat.backend->agent_list_calls(), 0);
  cache_read_ago(5s);
  EXPECT_TRUE(chat.run(should_take_message(*chat.held, true, false)));
  EXPECT_EQ(chat.backend->agent_list_calls(), 1);
}

// ---- claims ----

class RelayClaimsTest : public ::testing::Test {
 protected:
  test::RelayChatFixture chat;
};

// Four cids are claimed in one batch, one of them with no row. Every row gets the same claim with
// device dev1 and a single timestamp, so all of them are checked against the timestamp read from
// the first row.
TEST_F(RelayClaimsTest, ABatchIsClaimedWithOneTimeAndEveryCidMovesToTaken) {
  chat.set_thread({
      intake_row("a", {{"queued", true}, {"when_busy", "follow_up"}, {"relay_context", {{"screen", "x"}}}}),
      intake_row("b", {{"relay_claim", {{"device", "other"}, {"at", "old"}}}, {"extra_key", 1}}),
      intake_row("c"),
  });
  {
    // relay_book is guarded by relay_mutex, so the test takes it before writing.
    std::lock_guard lock(chat.held->relay_mutex);
    chat.held->relay_book.relay_cids = {"a", "b", "c", "gone"};
  }
  chat.run(claim_messages(chat.held, {intake_row("a"), intake_row("b"), intake_row("c"), intake_row("gone")}, false));

  const auto rows = chat.rows();
  const std::string at = rows[0]["relay_claim"]["at"];
  EXPECT_FALSE(at.empty());
  for (const Json& row : rows) {
    EXPECT_EQ(row["relay_claim"], (Json{{"device", "dev1"}, {"at", at}}));
    // Claiming clears queued, relay_context and any placement. Row b's claim from another device
    // is overwritten in place.
    EXPECT_FALSE(row.contains("placement"));
  }
  // The last key moves into a removed key's place; a replaced claim keeps its place.
  EXPECT_THAT(test::keys_of(rows[0]), ElementsAre("cid", "role", "content", "relay_claim", "when_busy"));
  EXPECT_THAT(test::keys_of(rows[1]), ElementsAre("cid", "role", "content", "relay_claim", "extra_key"));
  // Every claimed cid leaves relay_cids and enters taken_cids, "gone" included, and the batch
  // publishes once.
  EXPECT_THAT(chat.book().relay_cids, IsEmpty());
  EXPECT_EQ(chat.book().taken_cids, (std::set<std::string>{"a", "b", "c", "gone"}));
  EXPECT_THAT(chat.log.entries(), ElementsAre("publisher"));
}

// With the last argument true, the claimed row gets placement "placed".
TEST_F(RelayClaimsTest, AnIntakeClaimIsPlacedAndEvenAMissingRowAsksForOnePublication) {
  chat.set_thread({intake_row("a")});
  chat.run(claim_messages(chat.held, {intake_row("a")}, true));
  EXPECT_EQ(chat.rows()[0]["placement"], "placed");
  chat.log.clear();
  // No row has this cid, yet the claim still publishes once and marks the cid taken.
  chat.run(claim_messages(chat.held, {intake_row("nowhere")}, true));
  EXPECT_THAT(chat.log.entries(), ElementsAre("publisher"));
  EXPECT_TRUE(chat.book().taken_cids.contains("nowhere"));
}

TEST_F(RelayClaimsTest, QueuedFollowUpsGoAsOneBatchUpToTheFirstKickoff) {
  const Json kickoff = {{"kickoff", true}, {"kickoff_push", "k"}};
  struct Case {
    std::string name;
    std::vector<Json> rows;
    // The format is "intake <cid of the last row taken> [<batch cids, each followed by a comma>]".
    std::string expected;  // the intake started, "" for none
  };
  const std::vector<Case> cases = {
      {"three follow-ups", {intake_row("A"), intake_row("B"), intake_row("C")}, "intake C [A,B,C,]"},
      {"the second a kickoff", {intake_row("A"), intake_row("B", kickoff), intake_row("C")}, "intake A [A,]"},
      {"the first a kickoff", {intake_row("A", kickoff), intake_row("B"), intake_row("C")}, "intake A [A,]"},
      {"claimed and withdrawn rows left out",
       {intake_row("A", {{"relay_claim", {{"device", "x"}}}}), intake_row("B", {{"relay_withdrawn", true}}),
        intake_row("C")},
       "intake C [C,]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chat.log.clear();
    chat.set_thread(c.rows);
    {
      std::lock_guard lock(chat.held->relay_mutex);
      // All three cids wait to be relayed before each case.
      chat.held->relay_book.relay_cids = {"A", "B", "C"};
    }
    chat.run(take_queued_followups(chat.held));
    if (c.expected.empty()) {
      EXPECT_THAT(chat.log.entries(), IsEmpty());
    } else {
      EXPECT_THAT(chat.log.entries(), ElementsAre(c.expected));
    }
  }
  // Rows being relayed or claimed here stay out; nothing left starts nothing.
  chat.log.clear();
  chat.set_thread({intake_row("A"), intake_row("B")});
  {
    std::lock_guard lock(chat.held->relay_mutex);
    chat.held->relay_book.relay_cids = {"A", "B"};
    // A is already running and B is taken here, so no row is left to batch.
    chat.held->relay_book.running_relay_keys = {"A"};
    chat.held->relay_book.taken_cids = {"B"};
  }
  chat.run(take_queued_followups(chat.held));
  EXPECT_THAT(chat.log.entries(), IsEmpty());
}

// ---- steering a running turn ----

Json open_ask_row(std::string cid, std::string request, Json ask) {
  return {{"cid", std::move(cid)}, {"role", "assistant"}, {"kind", "ask"},       {"acp", true},
          {"ask", std::move(ask)},  {"state", {{"request_id", std::move(request)}}}};
}
// One free-text question; kChoiceAsk below has only a choice question, which cannot take the
// redirect text as its answer.
const Json kFreeTextAsk = {{"questions", {{{"id", "q1"}, {"kind", "text"}, {"question", "Why?"}}}}};
const Json kChoiceAsk = {
    {"questions", {{{"id", "q1"}, {"kind", "choice"}, {"options", {{{"value", "x"}, {"label", "X"}}}}}}}};

class RelaySteerTest : public ::testing::Test {
 protected:
  // Gives the session agent key k1 and a running turn, so steering has a turn to go into.
  RelaySteerTest() {
    chat.session->state.update([](SessionState& s) { s.agent_session_key = "k1"; });
    mark_turn_running(*chat.session);
  }
  bool steer(std::string text) { return chat.run(steer_running_turn(chat.turn, std::move(text))); }
  struct SteerMarks {
    bool continue_requested;
    std::uint64_t last_input_ms;
  };
  // Reads both marks in one pass under the turn data's guard.
  SteerMarks turn_data() {
    return chat.turn->data.read([](const TurnData& d) { return SteerMarks{d.continue_requested, d.last_input_ms}; });
  }
  std::vector<std::string> agent_calls_of(std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& call : chat.sessions->calls())
      if (call.starts_with(kind)) out.push_back(call);
    return out;
  }

  test::RelayChatFixture chat;
};

TEST_F(RelaySteerTest, WithoutQuestionsTheTextIsWrappedAndSteeredIn) {
  chat.sessions->steer_outcome = "injected";
  // The text is trimmed at both ends before it is wrapped in the steer block.
  EXPECT_TRUE(steer("  fix the tests too \n"));
  EXPECT_THAT(chat.sessions->steer_texts(),
              ElementsAre("<steer>\nThe person you are working with added this while you work. Fold it into the task "
                          "you are on. Do not start over, and do not treat it as a new task.\n</steer>\n\nfix the "
                          "tests too"));
  // The agent's "injected" outcome sets continue_requested and stamps last_input_ms.
  EXPECT_TRUE(turn_data().continue_requested);
  EXPECT_GT(turn_data().last_input_ms, 0u);
}

TEST_F(RelaySteerTest, RefusedStatesSendNothingOrReportNotSteered) {
  // Text that is only whitespace is refused before anything is sent.
  EXPECT_FALSE(steer(" \n\t "));
  EXPECT_FALSE(turn_data().continue_requested);

  // A turn that is being cancelled, and one that is not running, are refused with nothing sent.
  chat.turn->data.update([](TurnData& d) { d.cancel_requested = true; });
  EXPECT_FALSE(steer("more"));
  chat.turn->data.update([](TurnData& d) { d.cancel_requested = false; });
  clear_turn_running(*chat.session);
  EXPECT_FALSE(steer("more"));
  EXPECT_THAT(chat.sessions->steer_texts(), IsEmpty());
  EXPECT_FALSE(turn_data().continue_requested);

  // The agent does not take it in: not steered, but the turn was asked to go on.
  mark_turn_running(*chat.session);
  chat.sessions->steer_outcome = "queued";
  EXPECT_FALSE(steer("more"));
  EXPECT_EQ(chat.sessions->steer_texts().size(), 1u);
  EXPECT_TRUE(turn_data().continue_requested);
  // The "queued" outcome still asks the turn to go on, but records no input time.
  EXPECT_EQ(turn_data().last_input_ms, 0u);
}

TEST_F(RelaySteerTest, OpenQuestionsAreAnsweredTheLastWithTheRedirectText) {
  chat.set_thread({open_ask_row("q-a", "7", kChoiceAsk), open_ask_row("q-b", "8", kFreeTextAsk)});
  // Open questions are answered instead of steered: the earlier ask is declined, and the last one,
  // which takes free text, is accepted with the text wrapped in a redirect block.
  EXPECT_TRUE(steer(" do it differently "));
  EXPECT_THAT(chat.sessions->steer_texts(), IsEmpty());
  const auto answers = agent_calls_of("answer_question");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], R"(answer_question k1 7 {"action":"decline"})");
  EXPECT_THAT(answers[1], ::testing::StartsWith(R"(answer_question k1 8 {"action":"accept","content":)"));
  EXPECT_THAT(answers[1], ::testing::HasSubstr("<redirect>"));
  EXPECT_THAT(answers[1], ::testing::HasSubstr("do it differently"));
  for (const Json& row : chat.rows()) {
    EXPECT_EQ(row["decided"], "steer");
    // Both rows are marked decided "steer" and their state is cleared.
    EXPECT_TRUE(row["state"].is_null());
  }
}

TEST_F(RelaySteerTest, QuestionsWithoutFreeTextTakeTheRedirectAsASteer) {
  chat.set_thread({open_ask_row("q-a", "7", kChoiceAsk), open_ask_row("q-b", "8", kChoiceAsk)});
  // No question takes free text, so the redirect goes in as a steer. With outcome "other" it
  // fails, and no question is answered or marked.
  chat.sessions->steer_outcome = "other";
  EXPECT_FALSE(steer("stop asking"));
  EXPECT_THAT(agent_calls_of("answer_question"), IsEmpty());
  EXPECT_FALSE(chat.rows()[0].contains("decided"));

  chat.sessions->steer_outcome = "injected";
  // Answering request 7 fails, so its row is marked "expired" instead of "steer".
  chat.sessions->fail_question = "7";
  EXPECT_TRUE(steer("stop asking"));
  EXPECT_THAT(chat.sessions->steer_texts().back(),
              ::testing::StartsWith("<redirect>\nThe person wrote this instead of answering your questions. They did "
                                    "not skip them: do what it says, then ask again what is still open, unless it "
                                    "tells you to stop asking.\n</redirect>\n\nstop asking"));
  EXPECT_THAT(agent_calls_of("answer_question"),
              ElementsAre(R"(answer_question k1 7 {"action":"decline"})", R"(answer_question k1 8 {"action":"decline"})"));
  const auto rows = chat.rows();
  EXPECT_EQ(rows[0]["decided"], "expired");
  EXPECT_EQ(rows[1]["decided"], "steer");
}

// ---- the intake ----

class RelayIntakeTest : public ::testing::Test {
 protected:
  // Gives every intake a fresh agent cache holding a1 and the agent session key k1.
  RelayIntakeTest() {
    fill_intake_agent_cache(*chat.context);
    chat.session->state.update([](SessionState& s) { s.agent_session_key = "k1"; });
  }
  RelayIntakeOptions options() {
    RelayIntakeOptions o;
    // This computer waits 30 ms for a device ahead of it, longer than the 5 ms edits that
    // intake_while makes.
    o.timings.device_wait = 30ms;
    // The relay loop is replaced by a recorder that logs "<cid> <message cid>", adding "batch
    // <size>" when a batch is passed.
    o.start_loop = [this](Json message, std::optional<std::vector<Json>> batch, std::string cid,
                          std::shared_ptr<HeldChat>) {
      std::string entry = cid + " " + std::string(base::text_at(message, "cid"));
      if (batch) entry += " batch " + std::to_string(batch->size());
      loops.push_back(std::move(entry));
    };
    return o;
  }
  void intake(Json message) { chat.run(run_message_intake(chat.held, std::move(message), std::nullopt, options())); }
  // Runs the intake while `change` edits the thread `after` into its wait.
  void intake_while(Json message, std::chrono::milliseconds after, std::function<void(ChatThreadState&)> change) {
    // The coroutine and the intake share chat.io. The change is made under the thread lock once
    // the timer fires inside the intake's device wait.
    auto thread = chat.thread;
    asio::co_spawn(chat.io,
                   [thread, after, change]() -> asio::awaitable<void> {
                     asio::steady_timer timer(co_await asio::this_coro::executor, after);
                     co_await timer.async_wait(asio::use_awaitable);
                     auto guard = co_await lock_chat_thread(*thread);
                     change(*guard);
                   },
                   asio::detached);
    intake(std::move(message));
  }
  void with_book(std::function<void(RelayBook&)> fn) {
    std::lock_guard lock(chat.held->relay_mutex);
    fn(chat.held->relay_book);
  }
  // Every listed device is present with an empty away object. Order among devices decides which
  // one waits.
  void presence(std::vector<std::string> devices) {
    Json list = Json::array();
    for (auto& d : devices) list.push_back(Json{{"device", d}, {"away", Json::object()}});
    chat.backend->answer("presence_snapshot", list);
  }
  std::vector<std::string> defers() {
    std::vector<std::string> out;
    for (const auto& call : chat.backend->calls())
      if (call.starts_with("defer_kickoff")) out.push_back(call);
    return out;
  }

  std::vector<std::string> loops;
  test::RelayChatFixture chat;
};

// Each case checks the row, the book, the steer texts and the loop recorder against one outcome.
// Claimed, withdrawn, empty, non-text and assistant rows are ignored. Busy messages are steered,
// or queued when steering is refused or not possible. Messages in an idle chat start a loop.
TEST_F(RelayIntakeTest, EachMessageEndsInOneOfFourOutcomes) {
  enum class Busy { idle, relay_loop, turn };
  struct Case {
    std::string name;
    Json row;
    Busy busy;
    std::string steer_outcome;
    std::string outcome;  // "ignored", "steered", "queued", "started"
  };
  const Json steer = {{"steer", true}};
  const std::vector<Case> cases = {
      {"claimed", intake_row("m", {{"relay_claim", {{"device", "x"}}}}), Busy::idle, "", "ignored"},
      {"withdrawn", intake_row("m", {{"relay_withdrawn", true}}), Busy::idle, "", "ignored"},
      {"empty content", intake_row("m", {{"content", ""}}), Busy::idle, "", "ignored"},
      {"content false", intake_row("m", {{"content", false}}), Busy::relay_loop, "", "ignored"},
      {"content 0", intake_row("m", {{"content", 0}}), Busy::turn, "", "ignored"},
      {"no content", Json{{"cid", "m"}, {"role", "user"}}, Busy::idle, "", "ignored"},
      {"an assistant row", intake_row("m", {{"role", "assistant"}}), Busy::idle, "", "ignored"},
      {"withdrawn while busy", intake_row("m", {{"relay_withdrawn", "yes"}, {"steer", true}}), Busy::turn, "injected",
       "ignored"},
      {"steered into a turn", intake_row("m", steer), Busy::turn, "injected", "steered"},
      // A relay run whose turn has not started yet has nothing to steer into.
      {"a relay run before its turn", intake_row("m", steer), Busy::relay_loop, "injected", "queued"},
      {"not taken in by the agent", intake_row("m", steer), Busy::turn, "queued", "queued"},
      {"refuse while busy", intake_row("m", {{"when_busy", "refuse"}}), Busy::relay_loop, "injected", "queued"},
      {"write while busy", intake_row("m", {{"when_busy", "write"}}), Busy::turn, "", "queued"},
      {"steer with context files", intake_row("m", {{"steer", true}, {"context_refs", {{{"kind", "file"}}}}}),
       Busy::turn, "injected", "queued"},
      {"idle", intake_row("m"), Busy::idle, "", "started"},
      {"idle steer", intake_row("m", steer), Busy::idle, "injected", "started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loops.clear();
    chat.log.clear();
    chat.set_thread({c.row});
    // The book is reset with only m waiting to be relayed, so what happened in earlier cases
    // cannot leak into this one.
    with_book([](RelayBook& book) { book = RelayBook{}; book.relay_cids = {"m"}; });
    chat.held->relay_busy = c.busy == Busy::relay_loop;
    if (c.busy == Busy::turn) {
      mark_turn_running(*chat.session);
    } else {
      clear_turn_running(*chat.session);
    }
    chat.sessions->steer_outcome = c.steer_outcome;
    // Only steer texts sent during this case count.
    const std::size_t steers_before = chat.sessions->steer_texts().size();

    intake(c.row);

    Json row = chat.rows().front();
    const RelayBook book = chat.book();
    const bool steered = chat.sessions->steer_texts().size() > steers_before;
    if (c.outcome == "ignored") {
      EXPECT_EQ(row, c.row);
      EXPECT_FALSE(steered);
      EXPECT_THAT(loops, IsEmpty());
      // An ignored row changes nothing at all.
      EXPECT_THAT(book.running_relay_keys, IsEmpty());
    } else if (c.outcome == "steered") {
      EXPECT_EQ(row["placement"], "placed");
      EXPECT_EQ(row["relay_claim"]["device"], "dev1");
      EXPECT_TRUE(book.taken_cids.contains("m"));
      EXPECT_FALSE(book.relay_cids.contains("m"));
      EXPECT_THAT(loops, IsEmpty());
    } else if (c.outcome == "queued") {
      // A queued row is marked as a follow-up and stays in relay_cids, so a running loop can take
      // it later.
      EXPECT_EQ(row["when_busy"], "follow_up");
      EXPECT_EQ(row["queued"], true);
      EXPECT_FALSE(row.contains("relay_claim"));
      EXPECT_TRUE(book.relay_cids.contains("m"));
      EXPECT_THAT(book.running_relay_keys, IsEmpty());
      EXPECT_THAT(loops, IsEmpty());
    } else {
      EXPECT_FALSE(steered);
      EXPECT_THAT(loops, ElementsAre("m m"));
      EXPECT_TRUE(book.running_relay_keys.contains("m"));
      // A started message leaves its row as it was; the loop claims it later.
      EXPECT_EQ(row, c.row);
    }
  }
}

TEST_F(RelayIntakeTest, AnIdleChatAdmitsAMessageOnceAndNeverAClaimedOne) {
  chat.set_thread({intake_row("m")});
  // A cid that is already running, or already taken, does not start a second loop.
  with_book([](RelayBook& book) { book.running_relay_keys = {"m"}; });
  intake(intake_row("m"));
  with_book([](RelayBook& book) { book.running_relay_keys.clear(); book.taken_cids = {"m"}; });
  intake(intake_row("m"));
  EXPECT_THAT(loops, IsEmpty());
  EXPECT_THAT(chat.book().running_relay_keys, IsEmpty());

  // A batch goes to the loop unchanged.
  with_book([](RelayBook& book) { book.taken_cids.clear(); });
  // A batch passed to the intake reaches the loop with its size.
  chat.run(run_message_intake(chat.held, intake_row("m"), std::vector<Json>{intake_row("l"), intake_row("m")},
                              options()));
  EXPECT_THAT(loops, ElementsAre("m m batch 2"));
}

TEST_F(RelayIntakeTest, AFollowUpMarkedAlreadyIsLeftAsItIs) {
  const Json marked = intake_row("m", {{"when_busy", "follow_up"}, {"queued", true}, {"z", 1}});
  chat.set_thread({marked});
  chat.held->relay_busy = true;
  intake(marked);
  EXPECT_EQ(chat.rows().front(), marked);
  // A row already marked as a follow-up is not written again, so even its key order stays the
  // same.
  EXPECT_THAT(test::keys_of(chat.rows().front()), ElementsAre("cid", "role", "content", "when_busy", "queued", "z"));
}

TEST_F(RelayIntakeTest, AnotherComputersChatIsLeftAlone) {
  // Another device relayed this chat 1 s ago, well inside the 75 s cutoff.
  const std::string recent = base::format_unix_ms(base::unix_ms_now(base::system_clock()) - 1'000);
  chat.set_thread({intake_row("m")}, Json{{"id", "sess1"},
                                          {"backend", {{"kind", "acp"}, {"agent", "a1"}, {"device", "other"}}},
                                          {"relay_seen", recent}});
  intake(intake_row("m"));
  EXPECT_THAT(loops, IsEmpty());
  EXPECT_THAT(chat.book().running_relay_keys, IsEmpty());
}

TEST_F(RelayIntakeTest, TheTargetDeviceStartsAtOnceAndALaterOneWaitsAndLooksAgain) {
  // dev0 sorts before dev1: dev1 waits one place, then finds the message claimed and gives up.
  presence({"dev0", "dev1"});
  chat.set_thread({intake_row("m")});
  // dev0 claims the message 5 ms into dev1's 30 ms wait, so dev1 drops it.
  intake_while(intake_row("m"), 5ms, [](ChatThreadState& s) { s.messages[0]["relay_claim"] = {{"device", "dev0"}}; });
  EXPECT_THAT(loops, IsEmpty());
  EXPECT_THAT(chat.book().running_relay_keys, IsEmpty());

  // Withdrawn during the wait: the same.
  chat.set_thread({intake_row("m")});
  intake_while(intake_row("m"), 5ms, [](ChatThreadState& s) { s.messages[0]["relay_withdrawn"] = true; });
  EXPECT_THAT(loops, IsEmpty());

  // Untouched during the wait: this computer starts after it.
  chat.set_thread({intake_row("m")});
  intake(intake_row("m"));
  EXPECT_THAT(loops, ElementsAre("m m"));

  // Folders naming this computer make it the target: no wait, even with a ready device ahead.
  loops.clear();
  with_book([](RelayBook& book) { book.running_relay_keys.clear(); });
  chat.backend->answer("presence_snapshot",
                       Json::array({Json{{"device", "dev0"},
                                         {"away", {{"autostart", true}, {"keeps_running", true}, {"keep_awake", true}}}},
                                    Json{{"device", "dev1"}}}));
  const Json here = intake_row("m", {{"folders", {{{"path", "/w"}, {"computer", "desktop:dev1"}}}}});
  chat.set_thread({here});
  intake_while(here, 5ms, [](ChatThreadState& s) { s.messages[0]["relay_claim"] = {{"device", "dev0"}}; });
  EXPECT_THAT(loops, ElementsAre("m m"));
}

TEST_F(RelayIntakeTest, AChatPinnedHereStartsAtOnce) {
  presence({"dev0", "dev1"});
  // A backend pinned to computer dev1 skips the device wait, so dev0's later claim does not stop
  // the start.
  chat.set_thread({intake_row("m")}, Json{{"id", "sess1"}, {"backend", {{"kind", "acp"}, {"computer", "dev1"}}}});
  intake_while(intake_row("m"), 5ms, [](ChatThreadState& s) { s.messages[0]["relay_claim"] = {{"device", "dev0"}}; });
  EXPECT_THAT(loops, ElementsAre("m m"));
}

TEST_F(RelayIntakeTest, AChatTurnedBusyDuringTheWaitLeavesTheMessageForTheHandBack) {
  presence({"dev0", "dev1"});
  chat.set_thread({intake_row("m")});
  with_book([](RelayBook& book) { book.relay_cids = {"m"}; });
  auto held = chat.held;
  asio::co_spawn(chat.io,
                 [held]() -> asio::awaitable<void> {
                   asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
                   co_await timer.async_wait(asio::use_awaitable);
                   // The chat turns busy 5 ms into the 30 ms wait, so the intake leaves m in
                   // relay_cids and starts nothing.
                   held->relay_busy = true;
                 },
                 asio::detached);
  intake(intake_row("m"));
  EXPECT_THAT(loops, IsEmpty());
  EXPECT_THAT(chat.book().running_relay_keys, IsEmpty());
  EXPECT_EQ(chat.book().relay_cids, std::set<std::string>{"m"});
  // The running loop's hand-back then finds it.
  chat.run(take_queued_followups(chat.held));
  EXPECT_THAT(chat.log.entries(), ElementsAre("intake m [m,]"));
}

TEST_F(RelayIntakeTest, KickoffsAreAdmittedUpToTheTaskLimit) {
  const Json kickoff = intake_row("k1", {{"kickoff", true}, {"kickoff_push", "kick1"}});
  chat.set_thread({kickoff});
  // Deferring a kickoff is answered with null by the backend.
  chat.backend->answer("defer_kickoff", Json(nullptr));

  // No limit: admitted without a look at the count.
  intake(kickoff);
  EXPECT_THAT(loops, ElementsAre("k1 k1"));
  // An admitted kickoff is recorded among the computer's relayed cids.
  EXPECT_TRUE(chat.context->relay->relayed.get().contains("k1"));

  // Limit 2, running 1, one admitted: max(1, 1) < 2, admitted.
  loops.clear();
  // Replaces the relayed set, so k1 no longer counts toward the limit.
  chat.context->relay->relayed.set({"other"});
  with_book([](RelayBook& book) { book.running_relay_keys.clear(); });
  {
    std::lock_guard lock(chat.capacity_mutex);
    chat.capacity = CapacityReport{2, 1, 0};
  }
  intake(kickoff);
  EXPECT_THAT(loops, ElementsAre("k1 k1"));

  // Two admitted: at the limit; offered twice, handed back twice, no loop.
  loops.clear();
  chat.context->relay->relayed.set({"other", "other2"});
  for (int i = 0; i < 2; ++i) {
    // The running key from the previous try is cleared, so the second intake reaches the limit
    // check again.
    with_book([](RelayBook& book) { book.running_relay_keys.clear(); });
    intake(kickoff);
  }
  EXPECT_THAT(loops, IsEmpty());
  // max(1, 2) = 2 is not below 2, so each try defers the kickoff with reason computer_cap.
  EXPECT_THAT(defers(), ElementsAre("defer_kickoff kick1 computer_cap", "defer_kickoff kick1 computer_cap"));
  EXPECT_THAT(chat.book().running_relay_keys, IsEmpty());
  // A deferral does not mark the kickoff as handed back.
  EXPECT_FALSE(chat.book().handed_back_cids.contains("k1"));

  // A kickoff settled here starts without the check.
  with_book([](RelayBook& book) { book.handed_back_cids = {"k1"}; });
  intake(kickoff);
  EXPECT_THAT(loops, ElementsAre("k1 k1"));
  // No further deferral: the handed-back kickoff bypassed the limit.
  EXPECT_EQ(defers().size(), 2u);
}

TEST_F(RelayIntakeTest, EarlierExchangeIsAnyOtherRowThatIsNoOpenUserRow) {
  // An earlier exchange is any row other than the kickoff itself that is not an open user row: an
  // assistant row, a row with no role, or a claimed user row. The kickoff's own claim does not
  // count.
  EXPECT_FALSE(has_earlier_exchange({intake_row("a"), intake_row("k")}, "k"));
  EXPECT_TRUE(has_earlier_exchange({intake_row("a", {{"role", "assistant"}}), intake_row("k")}, "k"));
  EXPECT_TRUE(has_earlier_exchange({Json{{"cid", "a"}}, intake_row("k")}, "k"));
  EXPECT_TRUE(has_earlier_exchange({intake_row("a", {{"relay_claim", {{"device", "x"}}}}), intake_row("k")}, "k"));
  EXPECT_FALSE(has_earlier_exchange({intake_row("k", {{"relay_claim", {{"device", "x"}}}})}, "k"));
}

}  // namespace
}  // namespace veltrane::host
