// One relay run of a held chat: who may answer (the session's agent, the kickoff claim, the
// stored message's marks), the batch's claim and prompt, the session brought in line with the
// message, the agent session opened (or the setup-failure notice), the turn, and what follows it.
// Over a held chat whose agent calls, agent setup and relay operations are recorded.
#include "agent-host/src/relay/loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/chat/storing.hpp"
#include "agent-host/src/relay/claims.hpp"
#include "agent-host/src/relay/hold.hpp"
#include "agent-host/src/relay/intake.hpp"
#include "agent-host/src/relay/notices.hpp"
#include "agent-host/src/setup/agent_setup.hpp"
#include "tests/agent-host/host/testing.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/agent-host/relay/chat_fixture.hpp"
#include "tests/support/pocketbase.hpp"
#include "tests/support/stderr_capture.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
using base::Json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Opens agent session "k-new" each time, or fails with `failure`.
class RelayLoopSetup final : public AgentSetup {
 public:
  // Each call is counted under the mutex, so a test can compare `opened` before and after a run.
  // While `failure` is set, every call returns that failure in place of a setup, which sends the
  // loop down its setup-failure path. Otherwise each call hands back agent session "k-new".
  asio::awaitable<SetupOutcome> set_up_agent(SetupRequest, ReplayHistory) override {
    std::lock_guard lock(mutex_);
    ++opened;
    if (failure) co_return std::unexpected(*failure);
    LaneTaskSetup setup;
    setup.session_key = "k-new";
    setup.brand = "claude";
    co_return setup;
  }
  // No warm lane is ever run here. These tests look only at how agent sessions are opened.
  asio::awaitable<bool> run_warm_lane(SetupRequest, bool) override { co_return false; }

  // Tests read this counter to tell a kept agent session (the count is unchanged) from a newly
  // opened one (the count rises by one).
  int opened = 0;
  std::optional<SetupFailure> failure;

 private:
  std::mutex mutex_;
};

// Builds a user thread row keyed by `cid` with content "hello". Each key in `fields` overwrites or
// adds to those defaults. For example, loop_row("a", {{"content", " a "}}) gives cid "a", role
// "user" and content " a ".
Json loop_row(std::string cid, Json fields = Json::object()) {
  Json row = {{"cid", std::move(cid)}, {"role", "user"}, {"content", "hello"}};
  for (auto& [key, value] : fields.items()) row[key] = value;
  return row;
}

class RelayLoopTest : public ::testing::Test {
 protected:
  // Every test starts from the same chat. Its session holds agent "a1" with agent session "k1",
  // the agent cache lists "a1" with a token, and get_session_relay names agent "a1". So a run that
  // changes nothing keeps "k1" and opens no new agent session.
  RelayLoopTest() {
    chat.session->setup = setup;
    chat.context->agent_cache.set(CachedAgents{std::chrono::steady_clock::now(),
                                               {Json{{"id", "a1"}, {"has_token", true}}}});
    chat.session->state.update([](SessionState& s) {
      s.agent_id = "a1";
      s.agent_session_key = "k1";
    });
    chat.backend->answer("get_session_relay", Json{{"id", "sess1"}, {"backend", {{"kind", "acp"}, {"agent", "a1"}}}});
  }
  // Replaces the thread's rows and sets which cids wait for relay. The relay book is written under
  // relay_mutex, the same lock every other reader of the book in these tests takes.
  void set_rows(std::vector<Json> rows, std::vector<std::string> relay_cids) {
    chat.set_thread(std::move(rows), Json{{"id", "sess1"}});
    std::lock_guard lock(chat.held->relay_mutex);
    chat.held->relay_book.relay_cids = {relay_cids.begin(), relay_cids.end()};
  }
  // The stored record id of a row, as a store would have left it.
  void stored(std::string cid, std::string id) {
    // Writes the stored entry while holding the chat thread lock. The loop then finds a record id
    // for `cid`, as it would after a store, and can read that message's marks from the backend.
    chat.run([](std::shared_ptr<ChatThread> t, std::string c, std::string i) -> asio::awaitable<void> {
      auto guard = co_await lock_chat_thread(*t);
      guard->stored[c] = StoredRow{i, text_digest(""), 0};
    }(chat.thread, std::move(cid), std::move(id)));
  }
  // Runs run_relay_loop to completion for `record`. When `batch` is given, it is the whole set of
  // rows to be answered by one prompt.
  void run(Json record, std::optional<std::vector<Json>> batch = std::nullopt) {
    chat.run(run_relay_loop(std::move(record), std::move(batch), chat.held));
  }
  // Recorded backend calls are strings that begin with the operation name, such as "claim_kickoff
  // kick1 dev1". A prefix match therefore keeps the calls of one operation.
  std::vector<std::string> backend_calls(std::string_view op) {
    std::vector<std::string> out;
    for (const auto& call : chat.backend->calls())
      if (call.starts_with(op)) out.push_back(call);
    return out;
  }
  bool prompted() { return !chat.sessions->prompt_texts().empty(); }

  std::shared_ptr<RelayLoopSetup> setup = std::make_shared<RelayLoopSetup>();
  test::RelayChatFixture chat;
};

// Row "m" is queued and "later" is also listed for relay. The run answers only "m". The claim
// names this device "dev1", the queued and placement marks are dropped, "m" is recorded as taken
// and relay_busy falls back to false.
TEST_F(RelayLoopTest, ARunClaimsTheMessageRunsOneTurnAndHandsTheQueueBack) {
  set_rows({loop_row("m", {{"queued", true}}), loop_row("later")}, {"m", "later"});
  run(loop_row("m"));
  ASSERT_EQ(chat.sessions->prompt_texts().size(), 1u);
  EXPECT_THAT(chat.sessions->prompt_texts()[0], HasSubstr("hello"));
  const auto rows = chat.rows();
  EXPECT_EQ(rows[0]["relay_claim"]["device"], "dev1");
  EXPECT_FALSE(rows[0].contains("queued"));
  EXPECT_FALSE(rows[0].contains("placement"));
  // relay_busy is cleared once the run ends, so a later run of this chat is not turned away.
  EXPECT_FALSE(chat.held->relay_busy.load());
  EXPECT_TRUE(chat.book().taken_cids.contains("m"));
  // The relay state is published after the turn, then the row queued meanwhile goes to the intake.
  const auto entries = chat.log.entries();
  EXPECT_THAT(entries, Contains("publish"));
  EXPECT_EQ(entries.back(), "intake later [later,]");
  EXPECT_EQ(setup->opened, 0);  // the held agent session was kept
}

// relay_busy is already set, which stands for another run of this chat in progress. This run
// returns before any backend call, and "m" stays listed for relay for that other run.
TEST_F(RelayLoopTest, ASecondRunForTheChatEndsAtOnce) {
  set_rows({loop_row("m")}, {"m"});
  chat.held->relay_busy = true;
  run(loop_row("m"));
  EXPECT_THAT(chat.backend->calls(), IsEmpty());
  EXPECT_EQ(chat.book().relay_cids, std::set<std::string>{"m"});
  EXPECT_FALSE(prompted());
}

// The backend now names agent "zz", not the session's "a1". Nothing is prompted, and "m" leaves
// the relay list. Only "n" is passed on, to the intake, as a batch of itself.
TEST_F(RelayLoopTest, ASessionOfAnotherComputersAgentIsRefused) {
  chat.backend->answer("get_session_relay", Json{{"id", "sess1"}, {"backend", {{"kind", "acp"}, {"agent", "zz"}}}});
  set_rows({loop_row("m"), loop_row("n")}, {"m", "n"});
  run(loop_row("m"));
  EXPECT_FALSE(prompted());
  EXPECT_EQ(chat.book().relay_cids, std::set<std::string>{"n"});
  EXPECT_FALSE(chat.held->relay_busy.load());
  EXPECT_THAT(chat.log.entries(), ElementsAre("intake n [n,]"));
}

// A kickoff row asks claim_kickoff first. A definite "claimed": false stops the run, and the row
// copies the refusing device as its claim when the answer names one. A true answer, a missing
// "claimed" member or a failed call lets the run go on. Only the last two fall through to reading
// the stored message's marks, whose empty extra then lets the row be answered.
TEST_F(RelayLoopTest, TheKickoffClaimDecidesBeforeTheStoredMarks) {
  const Json kickoff = loop_row("m", {{"kickoff", true}, {"kickoff_push", "kick1"}});
  struct Case {
    std::string name;
    std::optional<Json> answer;  // none: the claim call fails
    bool answered;
    Json claim;  // the row's relay_claim afterwards (null: none)
    bool reads_extra;
  };
  const std::vector<Case> cases = {
      {"claimed here", Json{{"claimed", true}, {"device", "dev1"}}, true, nullptr, false},
      {"claimed by another", Json{{"claimed", false}, {"device", "dev0"}}, false, Json{{"device", "dev0"}}, false},
      {"refused naming this device", Json{{"claimed", false}, {"device", "dev1"}}, false, Json{{"device", "dev1"}},
       false},
      {"refused without a device", Json{{"claimed", false}}, false, nullptr, false},
      {"no claimed member", Json::object(), true, nullptr, true},
      {"the call fails", std::nullopt, true, nullptr, true},
  };
  // The fixture is shared by all cases, so each case counts prompts and extra reads just before
  // its run and checks only the increase.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chat.backend->answer("claim_kickoff", c.answer ? test::FakeHostBackend::Answer(*c.answer)
                                                   : test::FakeHostBackend::Answer(
                                                         std::unexpected(PbError{500, "down", nullptr})));
    chat.backend->answer("get_message_extra", Json{{"id", "rec-m"}, {"extra", Json::object()}});
    set_rows({kickoff}, {"m"});
    stored("m", "rec-m");
    const std::size_t prompts = chat.sessions->prompt_texts().size();
    const std::size_t extras = backend_calls("get_message_extra").size();
    run(kickoff);
    EXPECT_EQ(chat.sessions->prompt_texts().size() > prompts, c.answered);
    EXPECT_EQ(backend_calls("get_message_extra").size() > extras, c.reads_extra);
    // Only refused cases have their claim checked. A refusal without a device leaves no
    // relay_claim, and value() then returns null.
    if (!c.answered) {
      EXPECT_EQ(chat.rows()[0].value("relay_claim", Json()), c.claim);
    }
  }
  // The first claim call carries the row's kickoff_push id and this device's id.
  EXPECT_EQ(backend_calls("claim_kickoff").front(), "claim_kickoff kick1 dev1");
}

// A claim by this device, or a relay_withdrawn of 0, false or "", lets the row be answered. A
// claim by another device, a 404, or a relay_withdrawn of "0", an empty array or an empty object
// stops it.
TEST_F(RelayLoopTest, TheStoredMessagesMarksRefuseAClaimElsewhereAWithdrawalOrAGoneMessage) {
  struct Case {
    std::string name;
    std::optional<Json> extra;  // none: 404
    bool answered;
  };
  const std::vector<Case> cases = {
      {"claimed by this device", Json{{"relay_claim", {{"device", "dev1"}}}}, true},
      {"claimed by another", Json{{"relay_claim", {{"device", "dev0"}, {"at", "t"}}}}, false},
      {"withdrawn 0", Json{{"relay_withdrawn", 0}}, true},
      {"withdrawn false", Json{{"relay_withdrawn", false}}, true},
      {"withdrawn empty text", Json{{"relay_withdrawn", ""}}, true},
      {"withdrawn text 0", Json{{"relay_withdrawn", "0"}}, false},
      {"withdrawn empty array", Json{{"relay_withdrawn", Json::array()}}, false},
      {"withdrawn empty object", Json{{"relay_withdrawn", Json::object()}}, false},
      {"gone", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.extra) {
      chat.backend->answer("get_message_extra", Json{{"id", "rec-m"}, {"extra", *c.extra}});
    } else {
      chat.backend->answer("get_message_extra", std::unexpected(PbError{404, "not found", nullptr}));
    }
    set_rows({loop_row("m")}, {"m"});
    stored("m", "rec-m");
    const std::size_t prompts = chat.sessions->prompt_texts().size();
    run(loop_row("m"));
    EXPECT_EQ(chat.sessions->prompt_texts().size() > prompts, c.answered);
  }
  // The row takes over the other device's claim.
  chat.backend->answer("get_message_extra",
                       Json{{"id", "rec-m"}, {"extra", {{"relay_claim", {{"device", "dev0"}, {"at", "t"}}}}}});
  set_rows({loop_row("m")}, {"m"});
  stored("m", "rec-m");
  run(loop_row("m"));
  // The refused row copies the other device's whole claim object, "at" included.
  EXPECT_EQ(chat.rows()[0]["relay_claim"], (Json{{"device", "dev0"}, {"at", "t"}}));
  // Another failure than 404 answers; a message without a stored record is answered unread.
  chat.backend->answer("get_message_extra", std::unexpected(PbError{500, "down", nullptr}));
  set_rows({loop_row("m")}, {"m"});
  stored("m", "rec-m");
  const std::size_t prompts = chat.sessions->prompt_texts().size();
  run(loop_row("m"));
  // Row "n" has no entry in `stored`, so its run reads no marks at all.
  set_rows({loop_row("n")}, {"n"});
  const std::size_t extras = backend_calls("get_message_extra").size();
  run(loop_row("n"));
  // Both runs prompted. The 500 on "m" did not stop it, and "n" was answered without a backend
  // read.
  EXPECT_EQ(chat.sessions->prompt_texts().size(), prompts + 2);
  EXPECT_EQ(backend_calls("get_message_extra").size(), extras);
}

// Rows a, b and c go out as one prompt. Contents are trimmed, empty ones are left out, and the
// rest are joined by a blank line, so " a ", "" and "b" become "a\n\nb". All three rows then carry
// the same claim object, and all three cids are recorded as taken.
TEST_F(RelayLoopTest, ABatchBecomesOnePromptWithItsFilesAndOneClaimTime) {
  const Json a = loop_row("a", {{"content", " a "}, {"context_refs", {"x"}}, {"queued", true}});
  const Json b = loop_row("b", {{"content", ""}, {"context_refs", {"y", "z"}}});
  const Json c = loop_row("c", {{"content", "b"}});
  set_rows({a, b, c}, {"a", "b", "c"});
  run(c, std::vector<Json>{a, b, c});
  ASSERT_EQ(chat.sessions->prompt_texts().size(), 1u);
  EXPECT_THAT(chat.sessions->prompt_texts()[0], HasSubstr("a\n\nb"));
  const auto rows = chat.rows();
  EXPECT_EQ(rows[0]["relay_claim"], rows[2]["relay_claim"]);
  EXPECT_EQ(rows[1]["relay_claim"], rows[2]["relay_claim"]);
  EXPECT_EQ(chat.book().taken_cids, (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(RelayLoopTest, FoldersAndBoardsBringTheSessionInLine) {
  // Makes "h1" this computer's helper label. A folder entry whose computer is "helper:h1" then
  // counts as a folder of this computer.
  chat.backend->set_helper_label("h1");
  set_rows({loop_row("m")}, {"m"});
  chat.session->state.update([](SessionState& s) { s.folder = "/old"; });
  // Folders naming no folder of this computer clear the folder and drop the agent session.
  run(loop_row("m", {{"folders", Json::array()}}));
  EXPECT_EQ(snapshot_session(*chat.session).folder, "");
  // Dropping the folder closes the held agent session "k1", and the run opens one new session
  // before answering.
  EXPECT_THAT(chat.sessions->calls(), Contains("close k1"));
  EXPECT_EQ(setup->opened, 1);

  // No folders: kept; this computer's folder: taken.
  set_rows({loop_row("n")}, {"n"});
  // A row without a folders member changes neither the folder nor the agent session, so the count
  // of opened sessions stays at 1.
  run(loop_row("n"));
  EXPECT_EQ(setup->opened, 1);
  set_rows({loop_row("o")}, {"o"});
  // Of the two entries, only the one on "helper:h1" belongs to this computer. Its path " /here "
  // is trimmed to "/here" before it becomes the session's folder.
  run(loop_row("o", {{"folders", {{{"path", " /elsewhere "}, {"computer", "desktop:dev9"}},
                                  {{"path", " /here "}, {"computer", "helper:h1"}}}}}));
  EXPECT_EQ(snapshot_session(*chat.session).folder, "/here");

  // The same board makes no call; a new one stores its repository and drops the agent session.
  chat.session->state.update([](SessionState& s) { s.board_id = "b1"; });
  // The repository lookup answers an empty text, so after the board change repository_urls is
  // stored as "".
  chat.backend->answer("board_repository_url", Json(""));
  set_rows({loop_row("p")}, {"p"});
  run(loop_row("p", {{"relay_scope", {{"board", "b1"}}}}));
  EXPECT_THAT(backend_calls("board_repository_url"), IsEmpty());
  // Counts opened sessions before the board change, so the check below can expect exactly one
  // more.
  const int opened = setup->opened;
  set_rows({loop_row("q")}, {"q"});
  run(loop_row("q", {{"relay_scope", {{"board", "b2"}}}}));
  EXPECT_THAT(backend_calls("board_repository_url"), ElementsAre("board_repository_url b2"));
  EXPECT_EQ(snapshot_session(*chat.session).board_id, "b2");
  EXPECT_EQ(snapshot_session(*chat.session).repository_urls, "");
  EXPECT_EQ(setup->opened, opened + 1);
}

// Only a row marked automation applies its model and effort, which shows in the log as a choice
// entry naming "opus". The same model on an ordinary row logs no choice at all.
TEST_F(RelayLoopTest, AnAutomationAppliesItsModelAndEffort) {
  set_rows({loop_row("m")}, {"m"});
  run(loop_row("m", {{"automation", true}, {"model", "opus"}, {"effort", ""}}));
  EXPECT_THAT(chat.log.entries(), Contains("choice -|opus|-"));
  chat.log.clear();
  set_rows({loop_row("n")}, {"n"});
  run(loop_row("n", {{"model", "opus"}}));
  for (const auto& entry : chat.log.entries()) EXPECT_FALSE(entry.starts_with("choice"));
}

// The session has no agent session key, so this run must open one, and every setup attempt fails.
// The run adds a notice row built by setup_failure_notice for "en", writes a stderr line naming
// chat "chat-7" and the failure, still publishes, and clears relay_busy without prompting.
TEST_F(RelayLoopTest, ASessionThatWillNotOpenShowsTheNoticeAndStillPublishes) {
  chat.session->state.update([](SessionState& s) {
    s.agent_session_key.clear();
    s.chat_session_id = "chat-7";
  });
  setup->failure = SetupFailure{"setup", "the tool is missing"};
  set_rows({loop_row("m")}, {"m"});
  // Captures stderr around the run so the setup-failure line can be checked word for word.
  const std::string log = test::capture_stderr([&] { run(loop_row("m")); });
  EXPECT_FALSE(prompted());
  const auto rows = chat.rows();
  EXPECT_EQ(rows.back()["role"], "notice");
  EXPECT_EQ(rows.back()["content"], setup_failure_notice("en", "setup", "the tool is missing"));
  EXPECT_THAT(chat.log.entries(), Contains("publish"));
  EXPECT_THAT(log, HasSubstr("agent host: the agent session of chat chat-7 would not open (setup): the tool is "
                             "missing\n"));
  EXPECT_FALSE(chat.held->relay_busy.load());
}

// relay_loop_task runs the loop under admission key "m". When the task ends, it removes that key
// from running_relay_keys and clears the relay's relayed set, both of which the test filled
// beforehand.
TEST_F(RelayLoopTest, TheLoopTaskReleasesItsAdmission) {
  set_rows({loop_row("m")}, {"m"});
  {
    std::lock_guard lock(chat.held->relay_mutex);
    chat.held->relay_book.running_relay_keys = {"m"};
  }
  chat.context->relay->relayed.set({"m"});
  chat.run(relay_loop_task(loop_row("m"), std::nullopt, "m", chat.held));
  EXPECT_THAT(chat.book().running_relay_keys, IsEmpty());
  EXPECT_THAT(chat.context->relay->relayed.get(), IsEmpty());
}

// ---- against the real backend ----

class RelayLoopReal : public ::testing::Test {
 protected:
  // Creates a real session record whose backend is an acp agent "a1". The chat fixture is built
  // over the real chat store, with the same counting setup and an agent cache listing "a1".
  RelayLoopReal() {
    parts.host->settings.linked.claude = true;  // the agent's tool is linked on this computer
    Json session = {{"user", pb.user_id()}, {"title", "Relay"}, {"backend", {{"kind", "acp"}, {"agent", "a1"}}}};
    test::PbReply created = pb.admin("POST", "/api/collections/ai_chat_sessions/records", &session);
    EXPECT_EQ(created.status, 200) << created.text;
    session_id = created.body.value("id", "");
    chat = std::make_unique<test::RelayChatFixture>(test::RelayChatSetup{.user = pb.user_id(),
                                                                          .key = ChatKey{SessionChatKey{session_id}},
                                                                          .chat_store = make_pb_chat_store(client),
                                                                          .host_backend = parts.backend});
    chat->session->setup = setup;
    chat->context->agent_cache.set(
        CachedAgents{std::chrono::steady_clock::now(), {Json{{"id", "a1"}, {"has_token", true}}}});
    chat->session->state.update([](SessionState& s) { s.agent_id = "a1"; });
  }
  // A user message of the web application; its record id.
  std::string write_message(int seq, std::string content, Json extra = Json::object()) {
    // Each message comes from device "web". Its seq orders it in the thread.
    Json message = {{"session", session_id}, {"seq", seq},   {"role", "user"},
                    {"device", "web"},       {"content", std::move(content)}, {"extra", std::move(extra)}};
    test::PbReply stored = pb.admin("POST", "/api/collections/ai_chat_messages/records", &message);
    EXPECT_EQ(stored.status, 200) << stored.text;
    return stored.body.value("id", "");
  }
  // Reads the record's extra straight from the backend, or an empty object when it has none.
  Json stored_extra(const std::string& id) {
    return pb.admin("GET", "/api/collections/ai_chat_messages/records/" + id).body.value("extra", Json::object());
  }
  // Takes the stored records in again, as the realtime events would bring them.
  void resync() { chat->run(resync_held_chat(chat->held)); }
  // Held rows carry cid "r_" followed by the record id. Returns null when the thread has no such
  // row.
  Json row(const std::string& id) {
    for (const Json& r : chat->rows())
      if (r.value("cid", "") == "r_" + id) return r;
    return nullptr;
  }
  // Lists the row's cid for relay under relay_mutex, then runs the intake on the row as currently
  // held. `batch`, when given, is the set of rows to answer together.
  void intake(const std::string& id, std::optional<std::vector<Json>> batch = std::nullopt) {
    {
      std::lock_guard lock(chat->held->relay_mutex);
      chat->held->relay_book.relay_cids.insert("r_" + id);
    }
    chat->run(run_message_intake(chat->held, row(id), std::move(batch)));
  }
  // Writes the held thread back to the backend. A failure stops the test and shows the error's
  // display text.
  void store() {
    auto thread = chat->thread;
    auto stored = chat->run([](std::shared_ptr<ChatThread> t) -> asio::awaitable<std::expected<bool, PbError>> {
      co_return co_await store_chat_thread(t);
    }(thread));
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
  }

  test::PocketBase pb;
  std::shared_ptr<PbClient> client = std::make_shared<PbClient>(
      pb.base_url(), build_pb_http_client(), std::make_shared<test::ScriptedTokenProvider>(),
      PbSession{pb.user_token(), pb.user_id()});
  test::HostServicesParts parts = test::make_host_services(client);
  std::shared_ptr<RelayLoopSetup> setup = std::make_shared<RelayLoopSetup>();
  std::string session_id;
  std::unique_ptr<test::RelayChatFixture> chat;
};

TEST_F(RelayLoopReal, AMessageIsClaimedAndAnsweredOnceAndFollowUpsGoOutAsOneBatch) {
  const std::string first = write_message(1, "please look", {{"queued", true}, {"relay_context", {{"screen", "s"}}}});
  // The chat must be held before any intake; this also brings in the record written above.
  ASSERT_TRUE(chat->run(hold_session_chat(chat->held)));
  intake(first);
  store();
  ASSERT_EQ(chat->sessions->prompt_texts().size(), 1u);
  EXPECT_THAT(chat->sessions->prompt_texts()[0], HasSubstr("please look"));
  // After the store, the record's extra carries this device's claim with a non-empty "at". Both
  // the queued mark and relay_context are gone.
  const Json extra = stored_extra(first);
  EXPECT_EQ(extra["relay_claim"]["device"], "dev1");
  EXPECT_FALSE(extra["relay_claim"].value("at", "").empty());
  EXPECT_FALSE(extra.contains("queued"));
  EXPECT_FALSE(extra.contains("relay_context"));

  // Two follow-ups written while a turn runs are queued, then go out as one prompt.
  const std::string second = write_message(3, "and the tests");
  const std::string third = write_message(4, "and the docs");
  resync();
  // While a turn is marked running, the intake stores each new message as a follow-up (when_busy
  // "follow_up", queued true, no claim) instead of prompting.
  mark_turn_running(*chat->session);
  intake(second);
  intake(third);
  store();
  for (const std::string& id : {second, third}) {
    const Json queued = stored_extra(id);
    EXPECT_EQ(queued["when_busy"], "follow_up");
    EXPECT_EQ(queued["queued"], true);
    EXPECT_FALSE(queued.contains("relay_claim"));
  }
  EXPECT_EQ(chat->sessions->prompt_texts().size(), 1u);
  clear_turn_running(*chat->session);
  // Once the turn is cleared, collect_queued_followups returns both queued rows. The intake on the
  // last row, with that batch, sends a single prompt that joins them in seq order.
  std::vector<Json> batch = chat->run(collect_queued_followups(*chat->held));
  ASSERT_EQ(batch.size(), 2u);
  intake(third, batch);
  store();
  ASSERT_EQ(chat->sessions->prompt_texts().size(), 2u);
  EXPECT_THAT(chat->sessions->prompt_texts()[1], HasSubstr("and the tests\n\nand the docs"));
  const Json a = stored_extra(second);
  const Json b = stored_extra(third);
  EXPECT_EQ(a["relay_claim"], b["relay_claim"]);
  EXPECT_FALSE(a.contains("queued"));
}

TEST_F(RelayLoopReal, AMessageClaimedElsewhereOrWithdrawnGetsNoAnswer) {
  const std::string claimed = write_message(1, "one");
  const std::string withdrawn = write_message(2, "two");
  ASSERT_TRUE(chat->run(hold_session_chat(chat->held)));
  // Marked in the backend after this computer read them.
  Json claim = {{"extra", {{"relay_claim", {{"device", "dev0"}, {"at", "2026-01-01 00:00:00.000Z"}}}}}};
  // The marks are written after the chat was held, so the held rows do not show them. Only the
  // intake's read of the stored extra can see them.
  EXPECT_EQ(pb.admin("PATCH", "/api/collections/ai_chat_messages/records/" + claimed, &claim).status, 200);
  Json withdraw = {{"extra", {{"relay_withdrawn", true}}}};
  EXPECT_EQ(pb.admin("PATCH", "/api/collections/ai_chat_messages/records/" + withdrawn, &withdraw).status, 200);
  intake(claimed);
  intake(withdrawn);
  // Neither message is prompted. The claimed row copies device "dev0", and the withdrawn record
  // gets no claim of this device.
  EXPECT_THAT(chat->sessions->prompt_texts(), IsEmpty());
  EXPECT_EQ(row(claimed)["relay_claim"]["device"], "dev0");
  EXPECT_FALSE(stored_extra(withdrawn).contains("relay_claim"));
}

}  // namespace
}  // namespace veltrane::host
