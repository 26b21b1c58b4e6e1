// The relay heartbeat of a held chat over a recording host backend and a test clock: what one
// update carries, which writes are saved, the back-off after failures, the vanished record, and
// requests folded while a heartbeat runs; the merge of the picks into a stored backend.
#include "agent-host/src/relay/publish.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/host/state.hpp"
#include "base/clock.hpp"
#include "tests/agent-host/host/testing.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/agent-host/turn/turn_testing.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/fake_host_backend.hpp"
#include "tests/support/json_parse.hpp"
#include "tests/support/pocketbase.hpp"

namespace veltrane::host {
namespace {

// What the agent host logged while `body` ran, each line followed by a line feed.
template <class Body>
std::string heartbeat_log_of(Body body) {
  // Clears earlier captured lines first, so only what `body` logged is returned.
  test::clear_captured_agent_log_lines();
  body();
  std::string text;
  for (const std::string& line : test::captured_agent_log_lines()) text += line + "\n";
  return text;
}


using base::Json;
using namespace std::chrono_literals;

// Runs `fn` on the held chat's relay book while holding relay_mutex.
template <class Fn>
void with_relay_book(HeldChat& chat, Fn fn) {
  std::lock_guard lock(chat.relay_mutex);
  fn(chat.relay_book);
}

// A host backend whose chat-session update can run a step of the test while the heartbeat waits.
class PausingHostBackend : public test::FakeHostBackend {
 public:
  std::function<boost::asio::awaitable<void>()> during_update;
  BackendResult<void> update_chat_session(std::string session_id, Json fields) override {
    auto answer = co_await test::FakeHostBackend::update_chat_session(std::move(session_id), std::move(fields));
    if (auto step = std::exchange(during_update, nullptr)) co_await step();
    co_return answer;
  }
};

// Built before the turn fixture, which keeps a pointer to it.
struct HeartbeatTestClock {
  base::TestClock clock_;
};

// Base classes are built in declaration order, so HeartbeatTestClock's clock_ exists before
// TurnFixture's constructor is given its address.
class RelayHeartbeatTest : public ::testing::Test, protected HeartbeatTestClock, public test::TurnFixture {
 protected:
  // Every update is answered with a null success. This device is "dev-1" named "Desk PC", the
  // agent cache lists agent1 as a local codex agent, and codex is linked. The chat is keyed by
  // card "card1", and the session picks model "opus", effort "high" and level "ask". The stored
  // record's backend already names agent1 on dev-1.
  RelayHeartbeatTest() : test::TurnFixture(heartbeat_turn_setup(clock_)) {
    backend_host_->answer("update_chat_session", Json(nullptr));
    auto context = std::make_shared<HostContext>();
    context->device_id = "dev-1";
    context->helper_name = "Desk PC";
    context->host_backend = backend_host_;
    context->clock = &clock_;
    context->agent_cache.set(CachedAgents{
        clock_.steady_now(),
        {test::parse(R"({"id":"agent1","name":"Ada Agent","agent_acp_brand":"codex","agent_local_access":true})")}});
    backend_host_->set_linked(test::parse(R"({"codex":true})"));
    held_ = make_held_chat(ChatKey{CardChatKey{"card1", "board1"}}, context, thread());
    held_->session = session_;
    held_->turn = turn_handle();
    // The model list cached for "claude" is what relay_state later reports under its brand.
    backend_host_->set_cached_list("claude", {"opus", "sonnet"});
    session().state.update([](SessionState& s) {
      s.model = "opus";
      s.effort = "high";
      s.level = "ask";
    });
    set_record_backend(test::parse(R"({"kind":"acp","agent":"agent1","device":"dev-1"})"));
  }

public:
  // Builds a TurnSetup that reads this test clock. It is static so RelayHeartbeatPb can reuse it.
  static test::TurnSetup heartbeat_turn_setup(const base::Clock& clock) {
    test::TurnSetup setup;
    setup.clock = &clock;
    return setup;
  }

 protected:
  void set_record_backend(Json backend) {
    // Sets session id "s1" and the stored record the heartbeat compares its picks against.
    runtime().edit(thread(), [&](ChatThreadState& state) {
      state.session_id = "s1";
      state.session_record = Json::object({{"id", "s1"}, {"backend", backend}});
    });
  }
  void set_modes(std::vector<Json> modes) {
    session().state.update([&](SessionState& s) {
      s.modes = std::move(modes);
      // With modes present, the current mode is "default", which relay_state reports as
      // mode_current.
      s.current_mode = s.modes.empty() ? "" : "default";
    });
  }
  void set_turn_running(bool running) {
    session().state.update([&](SessionState& s) { s.turn_running = running; });
  }

  // One heartbeat; what it logged.
  std::string beat() {
    return heartbeat_log_of([&] {
      runtime().call([&]() -> boost::asio::awaitable<void> { co_await run_relay_heartbeat(held_); });
    });
  }
  // The updates sent so far, as JSON, in order.
  std::vector<Json> updates() const {
    std::vector<Json> out;
    const std::string prefix = "update_chat_session s1 ";
    for (const std::string& call : backend_host_->calls()) {
      // The text after the prefix is the update's fields as JSON, parsed back so keys and values
      // can be checked.
      if (call.starts_with(prefix)) out.push_back(test::parse(call.substr(prefix.size())));
    }
    return out;
  }
  // Keys of the latest update in the order sent, or an empty list when nothing has been sent.
  std::vector<std::string> keys_of_last() const {
    const auto all = updates();
    return all.empty() ? std::vector<std::string>{} : test::keys_of(all.back());
  }
  template <class Fn>
  auto with_book(Fn fn) {
    std::lock_guard lock(held_->relay_mutex);
    return fn(held_->relay_book);
  }

  std::shared_ptr<PausingHostBackend> backend_host_ = std::make_shared<PausingHostBackend>();
  std::shared_ptr<HeldChat> held_;
};

// The first beat sends relay_seen, backend, origin_machine and relay_state, in that order. Later
// beats write only what changed, and nothing at all within 20 s of the last write.
TEST_F(RelayHeartbeatTest, FirstPublicationThenSavedWrites) {
  set_modes({test::parse(R"({"id":"default","name":"Default"})")});
  beat();
  ASSERT_EQ(updates().size(), 1u);
  const Json first = updates()[0];
  EXPECT_THAT(test::keys_of(first), ::testing::ElementsAre("relay_seen", "backend", "origin_machine", "relay_state"));
  EXPECT_TRUE(first["relay_seen"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(first["backend"].dump(),
            R"({"kind":"acp","card":"card1","brand":"codex","agent":"agent1","agent_name":"Ada Agent","device":"dev-1",)"
            R"("model":"opus","effort":"high","level":"ask"})");
  EXPECT_EQ(first["origin_machine"], "Desk PC");
  EXPECT_EQ(first["relay_state"].dump(),
            R"({"modes":[{"id":"default","name":"Default"}],"mode_current":"default","brand":"claude",)"
            R"("models":["opus","sonnet"],"turn":null})");

  // The workspace stores the backend with its keys in another order: not rewritten for that.
  Json reordered = Json::object();
  for (const char* key : {"level", "effort", "model", "device", "agent_name", "agent", "brand", "card", "kind"}) {
    reordered[key] = first["backend"][key];
  }
  set_record_backend(reordered);
  // After 19 s nothing is due. At 20 s only relay_seen goes out, because the reordered backend
  // compares equal to the picks.
  clock_.advance(19s);
  beat();
  EXPECT_EQ(updates().size(), 1u) << "nothing new within 20 s";
  clock_.advance(1s);
  beat();
  ASSERT_EQ(updates().size(), 2u);
  EXPECT_THAT(keys_of_last(), ::testing::ElementsAre("relay_seen"));

  // A value of another type is a change: the stored level as a number is written again.
  reordered["level"] = 1;
  // Level 1 differs from "ask" in type, so backend and origin_machine are sent again along with
  // relay_seen.
  set_record_backend(reordered);
  beat();
  EXPECT_THAT(keys_of_last(), ::testing::ElementsAre("relay_seen", "backend", "origin_machine"));
}

// The loop runs twice, with and without modes. Each time, a running turn shows as a turn object.
// The next beat after it ends sends turn null with the brand, and the beat after that omits
// relay_state.
TEST_F(RelayHeartbeatTest, RunningTurnThenItsEndOnce) {
  for (const bool with_modes : {true, false}) {
    SCOPED_TRACE(with_modes ? "with modes" : "without modes");
    set_modes(with_modes ? std::vector<Json>{test::parse(R"({"id":"default"})")} : std::vector<Json>{});
    const std::size_t before = updates().size();
    set_turn_running(true);
    // Starts a turn in the fixture, so the heartbeat has a running turn to report.
    begin("a1");
    clock_.advance(30s);
    beat();
    ASSERT_EQ(updates().size(), before + 1);
    EXPECT_TRUE(updates().back()["relay_state"]["turn"].is_object());

    // Without modes too, the turn's end goes out at the next heartbeat, before the workspace's
    // record echoes the turn back.
    set_turn_running(false);
    clock_.advance(30s);
    beat();
    ASSERT_EQ(updates().size(), before + 2);
    ASSERT_TRUE(updates().back().contains("relay_state"));
    EXPECT_TRUE(updates().back()["relay_state"]["turn"].is_null());
    EXPECT_EQ(updates().back()["relay_state"]["brand"], "claude");

    clock_.advance(30s);
    beat();
    ASSERT_EQ(updates().size(), before + 3);
    EXPECT_FALSE(updates().back().contains("relay_state")) << "the finished turn goes out once";
  }
}

// Every update fails with a connection error. The back-off after the n-th failure runs 25, 50,
// 100, 200, 300 and then stays at 300 s. A beat one second early sends nothing and logs nothing,
// and every try carries relay_control because clear_relay_control stays set.
TEST_F(RelayHeartbeatTest, FailuresBackOffAndWhatTheyCarriedGoesOutLater) {
  backend_host_->answer("update_chat_session", std::unexpected(PbError{0, "connection refused", nullptr}));
  with_book([](RelayBook& book) {
    book.clear_relay_control = true;
    book.pending_relay_state = test::parse(R"({"modes":[],"turn":{"id":"t"}})");
  });
  const std::vector<int> delays = {25, 50, 100, 200, 300, 300};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const std::size_t sent = updates().size();
    const std::string log = beat();
    ASSERT_EQ(updates().size(), sent + 1) << i;
    EXPECT_TRUE(updates().back().contains("relay_control")) << "each try carries the taken control";
    EXPECT_EQ(log, fmt::format("agent host: relay heartbeat failed for thread s1, next try in {}s: connection refused\n",
                               delays[i]));
    clock_.advance(std::chrono::seconds(delays[i] - 1));
    EXPECT_EQ(beat(), "");
    EXPECT_EQ(updates().size(), sent + 1) << "no try before the delay";
    clock_.advance(1s);
  }

  // The first success sends relay_control null and relay_state with turn null. It then resets the
  // failure count, the control flag, the pending state and the next-try time in the book.
  backend_host_->answer("update_chat_session", Json(nullptr));
  beat();
  const Json back = updates().back();
  EXPECT_TRUE(back["relay_control"].is_null());
  EXPECT_EQ(back["relay_state"].dump(), R"({"modes":[],"turn":null})");
  with_book([](RelayBook& book) {
    EXPECT_EQ(book.heartbeat_failures, 0u);
    EXPECT_FALSE(book.clear_relay_control);
    EXPECT_FALSE(book.pending_relay_state);
    EXPECT_FALSE(book.next_heartbeat_at);
  });

  // After a success the next failure waits 25 s again; a newer pending state is not replaced.
  backend_host_->answer("update_chat_session", std::unexpected(PbError{0, "connection refused", nullptr}));
  // The failure count was reset, so the first new failure waits 25 s. The pending state written
  // during the update is newer, and the failed pass leaves it in place instead of putting the old
  // one back.
  clock_.advance(25s);
  with_book([](RelayBook& book) { book.pending_relay_state = test::parse(R"({"modes":[],"turn":{"id":"old"}})"); });
  backend_host_->during_update = [this]() -> boost::asio::awaitable<void> {
    with_book([](RelayBook& book) { book.pending_relay_state = test::parse(R"({"modes":[],"turn":{"id":"new"}})"); });
    co_return;
  };
  EXPECT_THAT(beat(), ::testing::HasSubstr("next try in 25s"));
  with_book([](RelayBook& book) { EXPECT_EQ(book.pending_relay_state->dump(), R"({"modes":[],"turn":{"id":"new"}})"); });
}

// A 404 on update counts as an ordinary failure while get_session_relay still reads the record.
// Only a second 404 from that read marks the thread gone. A gone thread logs one line, sets
// gone_thread_id and then beats every 300 s in silence.
TEST_F(RelayHeartbeatTest, AVanishedRecordSlowsDownWithOneLine) {
  backend_host_->answer("update_chat_session", std::unexpected(PbError{404, "not found", nullptr}));
  backend_host_->answer("get_session_relay", Json::object({{"id", "s1"}}));
  EXPECT_THAT(beat(), ::testing::HasSubstr("relay heartbeat failed for thread s1, next try in 25s: not found (404)"))
      << "a record that still reads is an ordinary failure";

  backend_host_->answer("get_session_relay", std::unexpected(PbError{404, "not found", nullptr}));
  clock_.advance(25s);
  EXPECT_EQ(beat(), "agent host: the workspace no longer has thread s1, its heartbeat slows to one every 300s (not found (404))\n");
  // Within the 300 s, no update is sent. One second later the third update goes out, with no new
  // log line.
  clock_.advance(299s);
  beat();
  EXPECT_EQ(updates().size(), 2u);
  clock_.advance(1s);
  EXPECT_EQ(beat(), "") << "said once per session";
  EXPECT_EQ(updates().size(), 3u);
  with_book([](RelayBook& book) { EXPECT_EQ(book.gone_thread_id, "s1"); });
}

// Each case advances 30 s, so a missing update cannot come from back-off. The record may pin
// another computer, use a non-acp kind, name an agent absent from the cache, or have its newest
// row claimed by another device.
TEST_F(RelayHeartbeatTest, NoHeartbeatForAChatThatIsNotHeldHere) {
  struct Case {
    const char* name;
    const char* backend;
    const char* claim_device;  // the newest row's claim, or none
  };
  const std::vector<Case> cases = {
      {"pinned to another computer", R"({"kind":"acp","agent":"agent1","computer":"dev-2"})", nullptr},
      {"the workspace's own assistant", R"({"kind":"server"})", nullptr},
      {"a parked model session", R"({"kind":"model","parked":true})", nullptr},
      {"an agent that does not run here", R"({"kind":"acp","agent":"agent2"})", nullptr},
      {"claimed by another device", R"({"kind":"acp","agent":"agent1"})", "dev-2"},
  };
  for (const Case& c : cases) {
    set_record_backend(test::parse(c.backend));
    runtime().edit(thread(), [&](ChatThreadState& state) {
      state.messages.clear();
      if (c.claim_device) state.messages.push_back(Json::object({{"relay_claim", {{"device", c.claim_device}}}}));
    });
    clock_.advance(30s);
    beat();
    EXPECT_TRUE(updates().empty()) << c.name;
  }
  // Without a session id there is no record to update yet.
  runtime().edit(thread(), [](ChatThreadState& state) {
    state.messages.clear();
    state.session_id.clear();
  });
  beat();
  EXPECT_TRUE(updates().empty()) << "no record yet";
}

// While the first pass waits on its update, ten publish requests arrive. They fold into exactly
// one extra pass, and advancing 21 s gives that pass something to write. publish_wanted ends
// false, and publisher_lock is free again.
TEST_F(RelayHeartbeatTest, RequestsDuringAPassCauseExactlyOneMore) {
  backend_host_->during_update = [this]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) co_await publish_relay_now(held_);
    clock_.advance(21s);  // so that the extra pass has something to write
  };
  runtime().call([&]() -> boost::asio::awaitable<void> { co_await publish_relay_now(held_); });
  EXPECT_EQ(updates().size(), 2u);
  EXPECT_FALSE(held_->publish_wanted.load());
  EXPECT_TRUE(held_->publisher_lock.try_lock()) << "let go afterwards";
}

// ---- Against the real test backend ----

class RelayHeartbeatPb : public ::testing::Test, protected HeartbeatTestClock, public test::TurnFixture {
 protected:
  // Uses the test clock over a real backend. Each test builds its own host context.
  RelayHeartbeatPb() : test::TurnFixture(RelayHeartbeatTest::heartbeat_turn_setup(clock_)) {}

  Json record(const std::string& id) {
    return pb_.admin("GET", "/api/collections/ai_chat_sessions/records/" + id).body;
  }

  test::PocketBase pb_;
};

TEST_F(RelayHeartbeatPb, PublishesSavesBacksOffAndCatchesUp) {
  auto client = std::make_shared<PbClient>(pb_.base_url(), build_pb_http_client(),
                                           std::make_shared<test::ScriptedTokenProvider>(),
                                           PbSession{pb_.user_token(), pb_.user_id()});
  test::HostServicesParts parts = test::make_host_services(client);
  auto context = std::make_shared<HostContext>();
  context->device_id = "dev-1";
  context->helper_name = "Desk PC";
  context->host_backend = parts.backend;
  context->clock = &clock_;
  auto held = make_held_chat(ChatKey{SessionChatKey{"s"}}, context, thread());
  held->session = session_;
  held->turn = turn_handle();
  session().state.update([](SessionState& s) {
    s.modes = {Json::object({{"id", "default"}})};
    s.current_mode = "default";
  });

  // The record starts with relay_control {"at": "x"}, so the test can see when the heartbeat
  // clears it.
  nlohmann::ordered_json fields = {{"user", pb_.user_id()}, {"title", "t"}, {"relay_control", {{"at", "x"}}}};
  const auto created = pb_.admin("POST", "/api/collections/ai_chat_sessions/records", &fields);
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id = created.body["id"];
  runtime().edit(thread(), [&](ChatThreadState& state) {
    state.session_id = id;
    state.session_record = Json::object({{"id", id}});
  });
  const auto beat = [&] {
    return heartbeat_log_of([&] {
      runtime().call([&]() -> boost::asio::awaitable<void> { co_await publish_relay_now(held); });
    });
  };

  beat();
  Json stored = record(id);
  EXPECT_FALSE(stored["relay_seen"].get<std::string>().empty());
  // The backend keeps its keys sorted, whatever order they were sent in.
  EXPECT_TRUE(base::json_equal_strict(
      stored["backend"],
      test::parse(R"({"kind":"acp","brand":"claude","agent":"agent1","agent_name":"","device":"dev-1","model":"","effort":"","level":"ask"})")))
      << stored["backend"].dump();
  EXPECT_EQ(stored["origin_machine"], "Desk PC");
  EXPECT_EQ(stored["relay_state"]["turn"], nullptr);
  EXPECT_EQ(stored["relay_state"]["mode_current"], "default");
  // The stored record becomes the comparison base, so the next beat sees nothing new.
  runtime().edit(thread(), [&](ChatThreadState& state) { state.session_record = stored; });

  clock_.advance(10s);
  beat();
  // An unchanged "updated" time shows that no write reached the backend.
  EXPECT_EQ(record(id)["updated"], stored["updated"]) << "nothing new within 20 s";

  // The workspace's control request is taken while the server is down.
  pb_.stop();
  with_relay_book(*held, [](RelayBook& book) { book.clear_relay_control = true; });
  clock_.advance(20s);
  EXPECT_THAT(beat(), ::testing::HasSubstr("next try in 25s"));
  pb_.start();
  // The server is back, but the 25 s back-off has not passed, so relay_control is still stored.
  // One more second lets the retry clear it to null.
  clock_.advance(24s);
  beat();
  EXPECT_EQ(record(id)["relay_control"], (Json{{"at", "x"}})) << "not before the back-off";
  clock_.advance(1s);
  beat();
  EXPECT_EQ(record(id)["relay_control"], nullptr);

  // The record deleted: a 404 confirmed by a 404.
  pb_.admin("DELETE", "/api/collections/ai_chat_sessions/records/" + id);
  // The delete makes the update fail with 404, and get_session_relay confirms it with another 404.
  // The thread is logged as gone, with the backend's own 404 text.
  clock_.advance(30s);
  EXPECT_EQ(beat(), fmt::format("agent host: the workspace no longer has thread {}, its heartbeat slows to one every "
                                "300s (The requested resource wasn't found. (404))\n",
                                id));
}

// With the first argument false, failure counts 0 and 1 both give 25 s, and each further failure
// doubles the wait up to a cap of 300 s, so 5, 17 and UINT32_MAX all give 300. With it true, every
// count gives 300.
TEST(RelayHeartbeatBackoff, DoublesFromTwentyFiveUpToThreeHundred) {
  const std::vector<std::pair<std::uint32_t, int>> table = {{0, 25}, {1, 25}, {2, 50}, {3, 100}, {4, 200},
                                                            {5, 300}, {17, 300}, {UINT32_MAX, 300}};
  for (const auto& [failures, seconds] : table) {
    EXPECT_EQ(heartbeat_backoff(false, failures).count(), seconds) << failures;
    EXPECT_EQ(heartbeat_backoff(true, failures).count(), 300) << failures;
  }
}

// A stored value that is not an object, or that names the same agent, gives the picks unchanged,
// dropping the stored model and empty computer. A "server" backend is kept as stored. Another
// agent keeps kind, card and device from the picks. Its brand and agent_name are kept when
// non-empty, its model, effort and level when they are strings, even empty ones. A null effort
// takes the pick. Extra stored keys such as computer and picked are appended.
TEST(RelayBackendMerge, KeepsTheWorkspacesChoices) {
  const Json picks = test::parse(
      R"({"kind":"acp","card":"c1","brand":"claude","agent":"B","agent_name":"Bea","device":"dev-1","model":"opus","effort":"high","level":"ask"})");
  struct Case {
    const char* name;
    const char* stored;
    const char* merged;
  };
  const std::vector<Case> cases = {
      {"no stored object", "null", nullptr},
      {"a list", "[1]", nullptr},
      {"the workspace's assistant", R"({"kind":"server","x":1})", R"({"kind":"server","x":1})"},
      {"the same agent", R"({"agent":"B","model":"other","computer":""})", nullptr},
      {"a pinned computer and the picked agents",
       R"({"computer":"dev-9","picked":{"B":true},"agent":"B"})",
       R"({"kind":"acp","card":"c1","brand":"claude","agent":"B","agent_name":"Bea","device":"dev-1","model":"opus","effort":"high","level":"ask","computer":"dev-9","picked":{"B":true}})"},
      {"another agent with empty texts",
       R"({"kind":"acp","agent":"A","agent_name":"","brand":"","model":"","effort":"","level":""})",
       R"({"kind":"acp","card":"c1","brand":"claude","agent":"A","agent_name":"Bea","device":"dev-1","model":"","effort":"","level":""})"},
      {"another agent with its own values",
       R"({"agent":"A","agent_name":"Ann","brand":"codex","model":"gpt","effort":null,"device":"dev-2","card":"c0"})",
       R"({"kind":"acp","card":"c1","brand":"codex","agent":"A","agent_name":"Ann","device":"dev-1","model":"gpt","effort":"high","level":"ask"})"},
  };
  for (const Case& c : cases) {
    // Results are compared as dumps, so key order counts as well as content.
    const Json merged = merge_backend_picks(test::parse(c.stored), picks);
    EXPECT_EQ(merged.dump(), c.merged ? test::parse(c.merged).dump() : picks.dump()) << c.name;
  }
  Json without_agent = picks;
  without_agent.erase("agent");
  // The picks lack "agent", so the stored "A" is appended at the end, while "auto" replaces level
  // in its existing place.
  EXPECT_EQ(merge_backend_picks(test::parse(R"({"agent":"A","level":"auto"})"), without_agent).dump(),
            R"({"kind":"acp","card":"c1","brand":"claude","agent_name":"Bea","device":"dev-1","model":"opus","effort":"high","level":"auto","agent":"A"})")
      << "a new key goes at the end, a present one keeps its place";
}

}  // namespace
}  // namespace veltrane::host
