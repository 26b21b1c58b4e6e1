/*
 * Tests AgentSetupService's whole set-up sequence, with a fake ACP agent launched as the Codex
 * adapter and the workspace played either by a PocketBase test backend or by a scripted HTTP
 * server. SequenceTest wires the fake agent into the settings and reads back what it received: the
 * session's tool server headers and every session/set_mode id. SetupSequenceReal shares one
 * PocketBase across its suite and makes a fresh agent user per test. SetupSequenceFailures gives
 * each workspace route a default reply that a case overrides once. Each test calls set_up, then
 * checks the outcome, the kept token, the lane registry, the log and the agent's requests.
 */
#include <gmock/gmock.h>

#include "agent-host/src/setup/service.hpp"
#include "tests/agent-host/setup/lanes_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pocketbase.hpp"

namespace veltrane::host {
namespace {

// The three mode ids the fake session offers. The mode rows below rely on "agent" and
// "agent-full-access" being offered and "yolo" not.
const test::Json kSequenceModes = test::Json::array(
    {test::Json{{"id", "read-only"}}, test::Json{{"id", "agent"}}, test::Json{{"id", "agent-full-access"}}});

// A session/new answer with the Codex modes (current "read-only") and two models.
test::Json sequence_session_answer(std::string id = "sess-1") {
  // The models list is what reported_model_ids later returns, in order: {"gpt-5", "gpt-5-mini"}.
  return {{"result",
           {{"sessionId", std::move(id)},
            {"modes", {{"currentModeId", "read-only"}, {"availableModes", kSequenceModes}}},
            {"models",
             {{"currentModelId", "gpt-5"},
              {"availableModels", test::Json::array({test::Json{{"modelId", "gpt-5"}, {"name", "GPT-5"}},
                                                     test::Json{{"modelId", "gpt-5-mini"}, {"name", "mini"}}})}}}}}};
}

// Set-ups through the service, with the SDK fake agent as the Codex adapter the settings name.
class SequenceTest : public SetupLanesTest {
 public:
  // The fake agent answering session/new with `session_new`, at the settings' Codex adapter path.
  // `set_mode`, when given, is the agent's reply to session/set_mode.
  void use_agent(test::Json session_new = sequence_session_answer(), test::Json set_mode = nullptr) {
    // The fake agent's initialize reply reports these capabilities; what the service then puts in
    // session/new is read back by tools_of_last_session.
    test::Json capabilities = {{"loadSession", true}, {"mcpCapabilities", {{"http", true}}}};
    test::Json scenario = {{"initialize", initialize_with(capabilities)}, {"session/new", std::move(session_new)}};
    // A null set_mode leaves session/set_mode out of the scenario, so the fake agent's own default
    // answers it.
    if (!set_mode.is_null()) scenario["session/set_mode"] = std::move(set_mode);
    // Replaces codex_ on each call, so received() afterwards sees only this agent's requests.
    codex_ = test::make_fake_agent(scenario);
    // Pointing the settings' codex_acp program at the launcher makes the service start this fake
    // instead of a real adapter.
    host_->settings.programs.codex_acp = test::write_fake_agent_launcher(codex_, codex_.dir, "codex-adapter").string();
  }

  SetupOutcome set_up(SetupRequest request, ReplayHistory history = {}) {
    // Clearing the captured lines first means log_lines_starting sees only this set-up's log.
    test::clear_captured_agent_log_lines();
    return await(setup().set_up_agent(std::move(request), std::move(history)));
  }

  // Gives the url and every header of the "veltrane-session" server in the last session/new, keyed
  // by header name; an empty map when no session was opened. A later entry with that name
  // overwrites an earlier one.
  std::map<std::string, std::string> tools_of_last_session() {
    std::map<std::string, std::string> headers;
    auto opened = received(codex_, "session/new");
    if (opened.empty()) return headers;
    for (const auto& server : opened.back()["mcpServers"]) {
      if (server.value("name", "") != "veltrane-session") continue;
      headers["url"] = server.value("url", "");
      for (const auto& header : server["headers"]) headers[header.value("name", "")] = header.value("value", "");
    }
    return headers;
  }

  // The modeId of each session/set_mode the agent got, in arrival order; empty when none was sent.
  std::vector<std::string> modes_sent() {
    std::vector<std::string> ids;
    for (const auto& params : received(codex_, "session/set_mode")) ids.push_back(params.value("modeId", ""));
    return ids;
  }
};

// ---- against the PocketBase test backend ----

class SetupSequenceReal : public SequenceTest {
 public:
  // One backend serves the whole suite; it lives from SetUpTestSuite to TearDownTestSuite, so each
  // test creates its own agent user rather than sharing one.
  static void SetUpTestSuite() { pb_ = new test::PocketBase(); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }
  void SetUp() override {
    use_backend(pb_->base_url(), pb_->user_token(), pb_->user_id());
    host_->settings.workspace = pb_->base_url();
    host_->settings.app_name = "Veltrane Helper";
    host_->settings.linked.codex = true;
    // The unix time plus the static counter keeps each email distinct on the shared backend, also
    // across repeated runs. The agent belongs to the test user and has the codex brand.
    agent_ = pb_->create_user(fmt::format("seq-agent-{}-{}@veltrane.test", test::unix_now(), counter_++),
                              test::Json{{"owner", pb_->user_id()}, {"agent_acp_brand", "codex"}});
    // Uses the default answer: session "sess-1", current mode "read-only", and no scripted
    // set_mode.
    use_agent();
  }

  SetupRequest chat_request() {
    SetupRequest request;
    request.agent_id = agent_;
    request.board_id = "board1";
    request.brand = "codex";
    request.kind = "chat";
    return request;
  }

  // Kept tokens are keyed by the workspace url, "/" and the agent id. An empty string means none
  // was kept, which the tests treat as "not minted".
  std::string kept_token() {
    auto tokens = host_->kept_tokens();
    auto found = tokens.find(pb_->base_url() + "/" + agent_);
    return found == tokens.end() ? std::string() : found->second;
  }

  static test::PocketBase* pb_;
  static inline int counter_ = 0;
  std::string agent_;
};
// Out-of-class definition of the static suite backend pointer.
test::PocketBase* SetupSequenceReal::pb_ = nullptr;

TEST_F(SetupSequenceReal, AChatThreadIsSetUpOnceAndTheSecondSetUpMintsNothing) {
  // Two rows plus a count of 3: the setup text below then reads "replay of 2 rows, 3 dropped", so
  // the number is the count of rows left out.
  ReplayHistory history{{test::Json{{"role", "user"}, {"content", "hi"}}, test::Json{{"role", "assistant"}, {"content", "yo"}}}, 3};
  auto outcome = set_up(chat_request(), history);
  ASSERT_TRUE(outcome) << outcome.error().code << ": " << outcome.error().message;
  EXPECT_EQ(outcome->session_key, "sess-1");
  EXPECT_EQ(outcome->brand, "codex");
  EXPECT_EQ(outcome->folder_kind, "scratch");
  EXPECT_FALSE(outcome->carried);
  EXPECT_EQ(outcome->current_mode, "read-only");
  EXPECT_EQ(outcome->mode_set, "");  // "ask" is read-only, already current
  EXPECT_TRUE(modes_sent().empty());
  EXPECT_EQ(outcome->modes.size(), 3u);
  EXPECT_TRUE(outcome->worktree.is_null());
  EXPECT_EQ(outcome->task_key, "");
  const std::string preamble =
      fmt::format("preamble for {} on board board1 card  in en as chat with codex", agent_);
  EXPECT_THAT(outcome->setup_text, ::testing::StartsWith(preamble + "\n\nreplay of 2 rows, 3 dropped, model "));
  EXPECT_THAT(outcome->setup_text, ::testing::EndsWith(" user: hi assistant: yo"));
  EXPECT_EQ(setup().reported_model_ids("codex"), (std::vector<std::string>{"gpt-5", "gpt-5-mini"}));

  // The token was minted and kept, and the session carries it to the workspace's tools.
  const std::string token = kept_token();
  ASSERT_FALSE(token.empty());
  auto tools = tools_of_last_session();
  EXPECT_EQ(tools["url"], pb_->base_url() + "/mcp");
  EXPECT_EQ(tools["Authorization"], "Bearer " + token);
  // A chat session gets the board's tools and, as the next line checks, no session header.
  EXPECT_EQ(tools["X-Veltrane-Tools"], "board");
  EXPECT_FALSE(tools.contains("X-Veltrane-Session"));

  // Again: the kept token is checked, nothing minted, the board not asked for again.
  auto again = set_up(chat_request());
  ASSERT_TRUE(again) << again.error().message;
  // Still one call after both set-ups: the second one reused the kept token instead of minting.
  EXPECT_EQ(host_->count_calls("set_agent_token"), 1u);
  EXPECT_EQ(kept_token(), token);
  // The test backend records board requests from every test, so only this agent's entries are
  // counted.
  auto seen = pb_->admin("GET", "/api/test/setup/requests");
  std::size_t boards = 0;
  for (const auto& pair : seen.body.at("boards")) boards += pair.at("agent") == agent_ ? 1 : 0;
  EXPECT_EQ(boards, 1u);
}

// The permission level's mode: the one the session offers for the user's remote choice, else the
// level's; once set_mode is accepted the session's current mode is the one asked for, even when
// the agent confirms it with a config option update and never names a mode. A refused set_mode
// keeps the agent's own and says so in the log.
struct SequenceModeRow {
  // Row label, printed by PrintTo as the parameter's name.
  const char* name;
  // level and remote_level go into the request; refuse picks the error reply to set_mode.
  std::string level;
  std::string remote_level;
  bool refuse = false;
  // Expected set_mode ids, the outcome's current_mode and mode_set, and the expected "permission
  // level" log lines.
  std::vector<std::string> sent;
  std::string current_mode;
  std::string mode_set;
  std::vector<std::string> log;
};

// Lets gtest show a row by its name instead of dumping its bytes.
void PrintTo(const SequenceModeRow& row, std::ostream* out) { *out << row.name; }

class SetupSequenceModes : public SetupSequenceReal, public ::testing::WithParamInterface<SequenceModeRow> {};

TEST_P(SetupSequenceModes, TheCurrentModeIsTheOneInForce) {
  const SequenceModeRow& row = GetParam();
  // The agent confirms with a config_option_update whose value is "x" and an empty result. The
  // first row still expects "agent-full-access" as current, so the outcome takes the asked-for
  // mode and not "x".
  const test::Json confirmed = {
      {"updates", test::Json::array({test::Json{
                      {"sessionId", "sess-1"},
                      {"update", {{"sessionUpdate", "config_option_update"},
                                  {"configOptions", test::Json::array({test::Json{{"id", "mode"}, {"currentValue", "x"}}})}}}}})},
      {"result", test::Json::object()}};
  // With this error the set_mode is still sent, but current_mode stays "read-only", mode_set is
  // empty and the error text is logged.
  const test::Json refused = {{"error", {{"code", -32603}, {"message", "mode locked"}}}};
  use_agent(sequence_session_answer(), row.refuse ? refused : confirmed);
  SetupRequest request = chat_request();
  request.level = row.level;
  request.remote_level = row.remote_level;
  auto outcome = set_up(request);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(modes_sent(), row.sent);
  EXPECT_EQ(outcome->current_mode, row.current_mode);
  EXPECT_EQ(outcome->mode_set, row.mode_set);
  EXPECT_EQ(log_lines_starting("agent host: permission level"), row.log);
}

// Traces: "ask" with remote "agent" sends "agent" because the session offers it. "autonomous" with
// remote "yolo" falls back to the level's "agent-full-access" because "yolo" is not among the
// offered modes.
INSTANTIATE_TEST_SUITE_P(
    Rows, SetupSequenceModes,
    ::testing::Values(
        SequenceModeRow{"a level, confirmed by a config option update", "autonomous", "", false,
                        {"agent-full-access"}, "agent-full-access", "agent-full-access", {}},
        SequenceModeRow{"a remote level the session offers", "ask", "agent", false, {"agent"}, "agent", "agent", {}},
        SequenceModeRow{"a remote level the session does not offer", "autonomous", "yolo", false,
                        {"agent-full-access"}, "agent-full-access", "agent-full-access", {}},
        SequenceModeRow{"refused", "autonomous", "", true, {"agent-full-access"}, "read-only", "",
                        {"agent host: permission level could not be applied: agent error -32603: mode locked"}}));

// An agent allowed several brands whose asked-for brand is not linked here runs on the next
// linked one, without the model and effort that were meant for the other brand.
TEST_F(SetupSequenceReal, AnUnlinkedBrandFallsBackToAnotherLinkedOneWithoutItsModel) {
  // This agent lists the brands claude and codex, and SetUp links only codex, so asking for claude
  // has to fall back.
  const std::string agent = pb_->create_user(
      fmt::format("seq-multi-{}-{}@veltrane.test", test::unix_now(), counter_++),
      test::Json{{"owner", pb_->user_id()}, {"agent_acp_brands", test::Json::array({"claude", "codex"})}});
  SetupRequest request = chat_request();
  request.agent_id = agent;
  request.brand = "claude";
  request.model = "gpt-5-mini";
  request.effort = "high";
  auto outcome = set_up(request);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->brand, "codex");
  EXPECT_EQ(outcome->effort, "");
  EXPECT_EQ(outcome->model, "");
}

TEST_F(SetupSequenceReal, ATaskGetsItsWorktreeAndItsLaneWhichAnotherCardThenWaitsFor) {
  // A task row for card1 on the test backend; its non-empty branch makes the set-up a worktree
  // task.
  test::Json task{{"card_id", "card1"}, {"key", "VEL-9"}, {"branch", "vel-9-work"}};
  ASSERT_EQ(pb_->admin("POST", "/api/test/setup/tasks", &task).status, 204);
  // A service with short lane timings, so the second card below reaches lane_busy quickly.
  setup_ = std::make_unique<AgentSetupService>(pool(), client_, host_,
                                               SetupTimings{.lane_claim_pause = 20ms, .lane_busy_limit = 400ms});
  SetupRequest request = chat_request();
  request.kind = "task";
  request.card_id = "card1";
  request.folder = repo_.string();
  request.lane = "lane-a";
  request.level = "autonomous";
  auto outcome = set_up(request);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->folder_kind, "worktree");
  EXPECT_EQ(outcome->task_key, "VEL-9");
  EXPECT_EQ(outcome->worktree.value("branch", ""), "vel-9-work");
  // The lane key is built from the lane name, the brand and the repository, and the worktree
  // folder is named by make_lane_id of that key.
  const std::string lane_key = make_lane_key("lane-a", "codex", repo_);
  EXPECT_EQ(fs::path(outcome->folder).filename(), make_lane_id(lane_key));
  EXPECT_EQ(outcome->mode_set, "agent-full-access");
  EXPECT_EQ(modes_sent(), (std::vector<std::string>{"agent-full-access"}));
  EXPECT_THAT(outcome->setup_text, ::testing::HasSubstr("vel-9-work"));
  EXPECT_EQ(tools_of_last_session()["X-Veltrane-Tools"], "task");
  EXPECT_THAT(log_lines_starting("agent host: the task runs on the warm lane"),
              ::testing::ElementsAre("agent host: the task runs on the warm lane " + lane_key));

  // Reads the service's lane registry: the lane keeps the session, the holding card, the branch
  // and the mode set on it.
  auto lanes = setup().lanes().lanes.get();
  ASSERT_TRUE(lanes.contains(lane_key));
  const WarmLane& lane = lanes.at(lane_key);
  EXPECT_EQ(lane.session_key, "sess-1");
  EXPECT_EQ(lane.holder, std::optional<std::string>("card1"));
  EXPECT_EQ(lane.branch, "vel-9-work");
  EXPECT_EQ(lane.current_mode, "agent-full-access");
  EXPECT_TRUE(lane_marked("sess-1"));

  // Another card's task on that lane waits for it and gives up.
  SetupRequest other = request;
  other.card_id = "card2";
  // Same lane and folder but another card, while card1 still holds the lane.
  auto busy = set_up(other);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), (SetupFailure{"lane_busy", "the warm session is working on the task before this one"}));
  // The busy set-up opened no second session.
  EXPECT_EQ(received(codex_, "session/new").size(), 1u);

  // The service settles the lane in its own registry: a turn that did not end gives it up.
  request.agent_session_key = "sess-1";
  // false for a turn that did not end. The lane is dropped from the registry and unmarked, yet the
  // pool keeps the session.
  EXPECT_FALSE(await(setup().run_warm_lane(request, false)));
  EXPECT_FALSE(setup().lanes().lanes.get().contains(lane_key));
  EXPECT_FALSE(lane_marked("sess-1"));
  EXPECT_TRUE(pool_holds("sess-1"));
}

// Both tasks share one backend task key and branch, so only the lane decides which card gets it.
TEST_F(SetupSequenceReal, TwoSetUpsOfOneLaneAtOnceNeverBothOpenIt) {
  for (const char* card : {"card-a", "card-b"}) {
    test::Json task{{"card_id", card}, {"key", "VEL-10"}, {"branch", "vel-10-work"}};
    ASSERT_EQ(pb_->admin("POST", "/api/test/setup/tasks", &task).status, 204);
  }
  setup_ = std::make_unique<AgentSetupService>(pool(), client_, host_,
                                               SetupTimings{.lane_claim_pause = 20ms, .lane_busy_limit = 400ms});
  SetupRequest first = chat_request();
  first.kind = "task";
  first.card_id = "card-a";
  first.folder = repo_.string();
  first.lane = "lane-b";
  SetupRequest second = first;
  second.card_id = "card-b";
  // Both set-ups run on io_ at the same time; the futures are each waited on for up to 60 s.
  auto one = asio::co_spawn(io_, setup().set_up_agent(first, {}), asio::use_future);
  auto two = asio::co_spawn(io_, setup().set_up_agent(second, {}), asio::use_future);
  ASSERT_EQ(one.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(two.wait_for(60s), std::future_status::ready);
  std::vector<SetupOutcome> outcomes{one.get(), two.get()};
  std::size_t opened = 0;
  std::size_t busy = 0;
  for (const auto& outcome : outcomes) {
    if (outcome) ++opened;
    if (!outcome && outcome.error().code == "lane_busy") ++busy;
  }
  // Exactly one opens the lane and the other gives up busy, and the agent saw a single
  // session/new.
  EXPECT_EQ(opened, 1u);
  EXPECT_EQ(busy, 1u);
  EXPECT_EQ(received(codex_, "session/new").size(), 1u);
}

// ---- every failure, against a scripted workspace ----

class SetupSequenceFailures : public SequenceTest {
 public:
  // Default replies for every route the sequence calls; a case replaces one reply for a single
  // request with once().
  SetupSequenceFailures() {
    use_backend(server_.base_url());
    host_->settings.workspace = server_.base_url();
    host_->settings.linked.codex = true;
    server_.on("GET", "/api/user/agents",
               test::Reply::json(200, {{"agents", test::Json::array({{{"id", "a1"}, {"agent_acp_brand", "codex"}}})}}));
    server_.on("POST", "/api/user/tokens", test::Reply::json(200, {{"raw_token", "minted-1"}}));
    server_.on("GET", "/v1/users/me", test::Reply::json(200, {{"id", "a1"}}));
    server_.on("POST", "/v1/boards/b1/agents", test::Reply::json(200, test::Json::object()));
    server_.on("POST", "/v1/ai/assistant/preamble", test::Reply::json(200, {{"preamble", "P"}}));
    server_.on("POST", "/mcp", test::Reply::json(200, test::Json::object()));
  }

  SetupRequest request() {
    SetupRequest out;
    out.agent_id = "a1";
    out.board_id = "b1";
    out.brand = "codex";
    out.kind = "chat";
    return out;
  }

  // A new service per case, so lanes and timing state from an earlier case do not carry over; the
  // tools probe is bounded at 2 s with 20 ms pauses.
  void fresh_service() {
    setup_ = std::make_unique<AgentSetupService>(
        pool(), client_, host_,
        SetupTimings{.lane_claim_pause = 20ms, .lane_busy_limit = 300ms, .tools_probe = 2s, .tools_probe_pause = 20ms});
  }

  test::HttpServer server_;
};

// The preamble's task is a task only with a branch text that is not empty: otherwise the session
// gets the board's tools and the folder itself, without a worktree or a task key.
TEST_F(SetupSequenceFailures, OnlyANonEmptyBranchTextMakesATask) {
  struct Row {
    const char* name;
    test::Json task;
    std::string tools;
    bool worktree;
  };
  use_agent();
  // A branch of "", the number 5, or no branch at all each leave a board session; only the text
  // "vel-5-work" makes a task with a worktree.
  for (const Row& row : {Row{"an empty branch", {{"key", "VEL-5"}, {"branch", ""}}, "board", false},
                         Row{"a branch that is not a text", {{"key", "VEL-5"}, {"branch", 5}}, "board", false},
                         Row{"no branch", {{"key", "VEL-5"}}, "board", false},
                         Row{"a branch", {{"key", "VEL-5"}, {"branch", "vel-5-work"}}, "task", true}}) {
    SCOPED_TRACE(row.name);
    // Each row re-registers the preamble reply with its own task object.
    server_.on("POST", "/v1/ai/assistant/preamble", test::Reply::json(200, {{"preamble", "P"}, {"task", row.task}}));
    SetupRequest task = request();
    task.kind = "task";
    task.card_id = "card1";
    task.folder = repo_.string();
    auto outcome = set_up(task);
    ASSERT_TRUE(outcome) << row.name << ": " << outcome.error().message;
    EXPECT_EQ(tools_of_last_session()["X-Veltrane-Tools"], row.tools) << row.name;
    EXPECT_EQ(outcome->folder_kind == "worktree", row.worktree) << row.name;
    EXPECT_EQ(outcome->worktree.is_object(), row.worktree) << row.name;
  }
}

TEST_F(SetupSequenceFailures, EachFailureHasItsCodeAndMessage) {
  use_agent();
  struct Case {
    std::string name;
    std::function<void(SetupRequest&)> arrange;
    SetupFailure failure;
  };
  const std::vector<Case> cases = {
      {"no agent", [](SetupRequest& r) { r.agent_id.clear(); }, {"no_identity", "no agent identity"}},
      {"agent list fails",
       [&](SetupRequest&) { server_.once("GET", "/api/user/agents", test::Reply::json(500, {{"message", "down"}})); },
       {"setup", "agent list failed: down (500)"}},
      {"not the user's", [](SetupRequest& r) { r.agent_id = "a2"; }, {"setup", "this agent is not one of yours"}},
      {"nothing linked", [&](SetupRequest&) { host_->settings.linked.codex = false; },
       {"unlinked", "codex is not linked on this computer"}},
      {"kept token refused",
       [&](SetupRequest&) {
         // With a token already kept, the set-up checks it against /v1/users/me. The 403's
         // "detail" text becomes the failure message.
         host_->keep_token(server_.base_url(), "a1", "old");
         server_.once("GET", "/v1/users/me", test::Reply::json(403, {{"detail", "agent suspended"}}));
       },
       {"setup", "agent suspended"}},
      {"mint refused",
       [&](SetupRequest&) { server_.once("POST", "/api/user/tokens", test::Reply::json(400, {{"message", "no mint"}})); },
       {"setup", "no mint"}},
      {"mint without token",
       [&](SetupRequest&) { server_.once("POST", "/api/user/tokens", test::Reply::json(200, test::Json::object())); },
       {"setup", "workspace did not return a token"}},
      {"token not kept", [&](SetupRequest&) { host_->token_write_failure = "disk full"; }, {"setup", "disk full"}},
      {"board id unfit", [](SetupRequest& r) { r.board_id = "b/1"; }, {"setup", "invalid id"}},
      {"board refused",
       [&](SetupRequest&) {
         server_.once("POST", "/v1/boards/b1/agents", test::Reply::json(403, {{"message", "not your board"}}));
       },
       {"setup", "not your board"}},
      {"preamble fails",
       [&](SetupRequest&) {
         server_.once("POST", "/v1/ai/assistant/preamble", test::Reply::json(500, {{"message", "no words"}}));
       },
       {"setup", "no words (500)"}},
      {"tools unreachable",
       [&](SetupRequest&) {
         // Two /mcp requests answer 502, and the failure names that status.
         server_.once("POST", "/mcp", test::Reply::empty(502));
         server_.once("POST", "/mcp", test::Reply::empty(502));
       },
       {"tools_unreachable", "veltrane tools unreachable: the workspace answered 502"}},
      {"lane held throughout",
       [&](SetupRequest& r) {
         // A held lane is needed for lane_busy: card1 holds lane-x in this repository, and card2
         // asks for the same lane.
         r.card_id = "card2";
         r.lane = "lane-x";
         r.folder = repo_.string();
         WarmLane held;
         held.key = make_lane_key("lane-x", "codex", repo_);
         held.holder = "card1";
         // Goes into the service that fresh_service just made, because arrange runs after it.
         add_lane(setup().lanes(), held);
       },
       {"lane_busy", "the warm session is working on the task before this one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same state: a new service, codex linked, token writes working and
    // no kept token, so minting runs again. This comes before arrange, which may undo one of
    // these.
    fresh_service();
    host_->settings.linked.codex = true;
    host_->token_write_failure.reset();
    host_->delete_agent_token(server_.base_url(), "a1");
    SetupRequest r = request();
    c.arrange(r);
    auto outcome = set_up(r);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.failure);
  }
}

TEST_F(SetupSequenceFailures, AgentRunFailuresAreSortedBySignInAndOther) {
  struct Case {
    std::string name;
    test::Json session_new;
    std::string code;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"signed out", {{"error", {{"code", -32000}, {"message", "Authentication required"}}}}, "signed_out", "codex: "},
      {"another error", {{"error", {{"code", -32603}, {"message", "internal trouble"}}}}, "setup", ""},
      {"no session id", {{"result", {{"modes", test::Json::object()}}}}, "setup", ""},
  };
  // One adapter answers the cases' session/new requests in order.
  test::Json answers = test::Json::array();
  // One fake adapter with the three session/new answers, given out in order to the three set-ups
  // below.
  for (const auto& c : cases) answers.push_back(c.session_new);
  use_agent(answers);

  // First, an adapter that cannot start: its own error text.
  const std::string launcher = host_->settings.programs.codex_acp;
  // A path to no program: the adapter cannot start, so the agent gets no session/new.
  host_->settings.programs.codex_acp = (git_.root() / "no-such-adapter").string();
  fresh_service();
  auto unstarted = set_up(request());
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error().code, "setup");
  EXPECT_FALSE(unstarted.error().message.empty());
  EXPECT_TRUE(received(codex_, "session/new").empty());
  // Restores the working launcher before the cases that reach session/new.
  host_->settings.programs.codex_acp = launcher;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service per case, so each set-up starts the adapter again and takes the next
    // scripted answer.
    fresh_service();
    auto outcome = set_up(request());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code) << outcome.error().message;
    EXPECT_THAT(outcome.error().message, ::testing::StartsWith(c.message_start));
    EXPECT_FALSE(outcome.error().message.empty());
  }
}

}  // namespace
}  // namespace veltrane::host
