/*
 * Tests set_up_task_on_lane, which hands a claimed warm lane on to its holder's next task. The
 * handover asks the workspace for a lane_next preamble, switches a worktree lane to the task's
 * branch, sets the session's mode from the request's level, adds any replay, and returns a
 * LaneTaskSetup; when the lane cannot take the task, it retires the lane and returns nothing.
 * LaneTaskTest builds claimed lanes and drives the handover; SetupLaneTask runs it against a
 * shared test backend whose test routes register tasks and record the preambles sent, and
 * SetupLaneTaskScripted uses a recording HTTP server for the outcomes that backend does not
 * produce.
 */
#include <gmock/gmock.h>

#include "agent-host/src/agent/lane_worktree.hpp"
#include "agent-host/src/stream/worktree_preamble.hpp"
#include "tests/agent-host/setup/lanes_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pocketbase.hpp"

namespace veltrane::host {
namespace {

using ::testing::ElementsAre;
using Lines = std::vector<std::string>;

// The modes the fake adapter reports for a session, which the lane copies as its own.
const test::Json kCodexModes = test::Json::array({test::Json{{"id", "read-only"}}, test::Json{{"id", "agent"}}});

class LaneTaskTest : public SetupLanesTest {
 public:
  // The lane `name`, its session (with the agent's own modes) and its registry entry, held by
  // `card`. A worktree lane unless `folder` is given.
  WarmLane claimed_lane(const std::string& name, const std::string& card, std::optional<fs::path> folder = {}) {
    // Each lane has served 2 tasks and carries a cost of 0.75; these values show up as "after 2
    // task(s)" in the failure lines and as the carried cost.
    WarmLane lane;
    lane.key = "key-" + name;
    lane.brand = "codex";
    lane.model = "gpt-5";
    lane.effort = "high";
    lane.no_worktree = folder.has_value();
    if (folder) {
      lane.cwd = *folder;
    } else {
      auto record = create_lane_worktree(repo_, name);
      EXPECT_TRUE(record) << record.error();
      lane.cwd = record->path;
    }
    // The session starts in the agent mode, so any switch to read-only made by the handover can be
    // seen.
    lane.session_key = open(kCodex, test::Json{{"currentModeId", "agent"}, {"availableModes", kCodexModes}}, true);
    lane.holder = card;
    lane.tasks_served = 2;
    lane.last_cost = 0.75;
    for (const auto& mode : kCodexModes) lane.modes.push_back(mode);
    lane.current_mode = "agent";
    add_lane(lanes_, lane);
    return lane;
  }

  // The level is left empty, which the first test shows is handled as ask and maps to read-only.
  SetupRequest request_for(const std::string& card) {
    SetupRequest request;
    request.agent_id = "a1";
    request.card_id = card;
    request.kind = "task";
    return request;
  }

  // The log is cleared first so each handover's lines can be compared on their own; the language,
  // brand and model are fixed for every call.
  std::optional<LaneTaskSetup> hand_over(const WarmLane& lane, const SetupRequest& request, ReplayHistory history = {}) {
    test::clear_captured_agent_log_lines();
    return await(set_up_task_on_lane(setup(), lanes_, lane, request, "en", test::Json{{"brand", "codex"}},
                                     std::move(history), "gpt-5"));
  }

  // Every modeId sent with session/set_mode, in order, whether the adapter accepted it or not.
  std::vector<std::string> modes_set() {
    std::vector<std::string> ids;
    for (const auto& params : received(codex_, "session/set_mode")) ids.push_back(params.value("modeId", ""));
    return ids;
  }

  // A refused handover logs its reason, then the retirement with the lane's served count.
  static Lines failure_lines(const std::string& reason, std::uint32_t served) {
    return {"agent host: a warm lane could not take its next task (" + reason +
                "); it retires and the task opens its own session",
            fmt::format("agent host: a warm lane retires after {} task(s)", served)};
  }
};

class SetupLaneTask : public LaneTaskTest {
 public:
  static void SetUpTestSuite() { pb_ = new test::PocketBase(); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }
  void SetUp() override { use_backend(pb_->base_url(), pb_->user_token(), pb_->user_id()); }

  // Registers the card's task with the test backend; its key and branch come back as the task_key
  // and the lane's branch, as the first test shows.
  static void task_of(const std::string& card, const std::string& key, const std::string& branch) {
    test::Json task{{"card_id", card}, {"key", key}, {"branch", branch}};
    ASSERT_EQ(pb_->admin("POST", "/api/test/setup/tasks", &task).status, 204);
  }
  // Every preamble request the test backend has recorded, oldest first.
  static std::vector<test::Json> preambles_sent() {
    std::vector<test::Json> bodies;
    const test::PbReply sent = pb_->admin("GET", "/api/test/setup/requests");
    for (const auto& body : sent.body["preambles"]) bodies.push_back(body);
    return bodies;
  }

  static test::PocketBase* pb_;
};
test::PocketBase* SetupLaneTask::pb_ = nullptr;

TEST_F(SetupLaneTask, TheLaneTakesTheNextTask) {
  start_codex();
  task_of("card-1", "T-1", "T-1-fix");
  const WarmLane lane = claimed_lane("lane-1", "card-1");
  // One replayed row with 2 dropped, which the setup text reports as "replay of 1 rows, 2
  // dropped".
  ReplayHistory history{{test::Json{{"role", "user"}, {"content", "go"}}}, 2};

  auto setup = hand_over(lane, request_for("card-1"), history);
  ASSERT_TRUE(setup);
  const fs::path folder = fs::canonical(lane.cwd);
  const test::Json worktree{{"path", folder.string()}, {"branch", "T-1-fix"}, {"base", "main"},
                            {"main", repo_.string()}, {"created", false}};
  EXPECT_EQ(setup->worktree, worktree);
  // The setup text is the preamble, then the worktree section, then the replay after a blank line.
  EXPECT_EQ(setup->setup_text, "preamble for a1 on board  card card-1 in en as lane_next with codex" +
                                   build_worktree_preamble(worktree, "") +
                                   "\n\nreplay of 1 rows, 2 dropped, model gpt-5: user: go");
  EXPECT_NE(build_worktree_preamble(worktree, ""), "");
  EXPECT_EQ(setup->task_key, "T-1");
  EXPECT_EQ(setup->carried, 0.75);
  EXPECT_EQ(setup->session_key, lane.session_key);
  EXPECT_EQ((std::tuple{setup->brand, setup->model, setup->effort}), (std::tuple{"codex", "gpt-5", "high"}));
  EXPECT_EQ(setup->folder, lane.cwd.string());
  EXPECT_EQ(setup->folder_kind, "worktree");
  EXPECT_EQ(setup->modes, lane.modes);
  // With the mode switch accepted, the new mode is both what was set and what is now in force, and
  // the registry entry follows it.
  EXPECT_EQ(setup->mode_set, "read-only") << "an empty level counts as ask";
  EXPECT_EQ(setup->current_mode, "read-only") << "the mode in force, not the lane's old one";
  EXPECT_EQ(stored_lane(lane.key)->current_mode, "read-only");
  EXPECT_THAT(modes_set(), ElementsAre("read-only"));

  // The lane's worktree has left its detached state and is now on the task's branch.
  EXPECT_EQ(git_.git(lane.cwd, {"symbolic-ref", "--short", "HEAD"}), "T-1-fix");
  EXPECT_EQ(stored_lane(lane.key)->branch, "T-1-fix");
  EXPECT_EQ(stored_lane(lane.key)->holder, "card-1");
  EXPECT_TRUE(test::captured_agent_log_lines().empty());

  // The workspace heard that the lane moves on, with the lane's folder probed.
  const test::Json told = preambles_sent().back();
  // The preamble request says the lane moves on, names the card and carries a probe of the lane's
  // folder.
  EXPECT_EQ(told["purpose"], "lane_next");
  EXPECT_EQ(told["card_id"], "card-1");
  EXPECT_TRUE(told["probe"].is_object());
}

TEST_F(SetupLaneTask, ALaneThatCannotTakeTheTaskRetires) {
  start_codex();
  // The session is gone: the workspace is told all the same, without a probe.
  task_of("card-2", "T-2", "T-2");
  WarmLane gone = claimed_lane("lane-2", "card-2");
  // With its session already closed, the lane gets no preamble; the workspace is still told, but
  // without a probe, and the clean worktree goes with the retired lane.
  await(close_session(pool(), gone.session_key));
  const std::size_t told_before = preambles_sent().size();
  EXPECT_FALSE(hand_over(gone, request_for("card-2")));
  EXPECT_EQ(test::captured_agent_log_lines(), failure_lines("no preamble", 2));
  ASSERT_EQ(preambles_sent().size(), told_before + 1);
  EXPECT_TRUE(preambles_sent().back()["probe"].is_null());
  EXPECT_FALSE(stored_lane(gone.key));
  EXPECT_FALSE(fs::exists(gone.cwd)) << "its clean detached worktree goes with it";

  // Changed tracked files refuse the switch; the retirement keeps the work.
  task_of("card-3", "T-3", "T-3");
  const WarmLane dirty = claimed_lane("lane-3", "card-3");
  // An edit to a tracked file makes the switch refuse; the retired lane keeps the edit, and the
  // task branch is never created.
  test::write_text(dirty.cwd / "README", "edited\n");
  EXPECT_FALSE(hand_over(dirty, request_for("card-3")));
  EXPECT_EQ(test::captured_agent_log_lines(), failure_lines("the lane's worktree has uncommitted changes", 2));
  EXPECT_FALSE(stored_lane(dirty.key));
  EXPECT_FALSE(pool_holds(dirty.session_key));
  EXPECT_EQ(test::read_text(dirty.cwd / "README"), "edited\n");
  EXPECT_FALSE(has_branch("T-3"));

  // A lane already gone from the registry is not retired twice.
  task_of("card-4", "T-4", "T-4");
  const WarmLane removed = claimed_lane("lane-4", "card-4");
  // A lane already gone from the registry logs only the refusal, with no retirement line, and its
  // session stays in the pool.
  remove_lane(lanes_, removed.key);
  test::write_text(removed.cwd / "README", "edited\n");
  EXPECT_FALSE(hand_over(removed, request_for("card-4")));
  EXPECT_EQ(test::captured_agent_log_lines(),
            (Lines{failure_lines("the lane's worktree has uncommitted changes", 2)[0]}));
  EXPECT_TRUE(pool_holds(removed.session_key));
}

// Against a scripted backend: what is sent, and failures the test backend does not make.
class SetupLaneTaskScripted : public LaneTaskTest {
 public:
  void SetUp() override { use_backend(server_.base_url()); }
  test::HttpServer server_;
};

TEST_F(SetupLaneTaskScripted, AFolderLaneRunsNoGit) {
  // Every mode switch is refused with an error, so the handover must carry on in the lane's
  // current mode.
  start_codex({{"session/set_mode", {{"error", {{"code", -32602}, {"message", "no such mode"}}}}}});
  server_.on("POST", "/v1/ai/assistant/preamble",
             test::Reply::json(200, test::Json{{"preamble", "P."}, {"task", {{"key", "K-1"}, {"branch", "b"}}}}));
  const fs::path folder = git_.root() / "plain";
  fs::create_directories(folder);
  const WarmLane lane = claimed_lane("folder", "card-1", folder);
  SetupRequest request = request_for("card-1");
  // accept_edits maps to the agent mode here, which the adapter refuses.
  request.level = "accept_edits";

  auto setup = hand_over(lane, request);
  ASSERT_TRUE(setup);
  // A folder lane gets no worktree section, and with no history rows nothing is replayed.
  EXPECT_EQ(setup->setup_text, "P.") << "no worktree section, no replay without rows";
  EXPECT_TRUE(setup->worktree.is_null());
  EXPECT_EQ(setup->folder_kind, "folder");
  EXPECT_EQ(setup->task_key, "K-1");
  EXPECT_EQ(setup->mode_set, "") << "a refused mode is dropped";
  EXPECT_EQ(setup->current_mode, "agent") << "a refused mode leaves the lane's own in force";
  EXPECT_EQ(stored_lane(lane.key)->current_mode, "agent");
  EXPECT_THAT(modes_set(), ElementsAre("agent"));
  EXPECT_EQ(stored_lane(lane.key)->branch, "");
  // A folder lane reads no settings, asks for no replay and creates no worktrees folder.
  EXPECT_TRUE(server_.requests("GET", "/api/collections/settings/records").empty());
  EXPECT_TRUE(server_.requests("POST", "/v1/ai/assistant/replay").empty());
  EXPECT_FALSE(fs::exists(git_.root() / "plain.worktrees"));
  // (The folder probe's own git lines aside.)
  EXPECT_EQ(log_lines_starting("agent host:"), Lines{});
}

TEST_F(SetupLaneTaskScripted, AFailedPreambleRetiresTheLane) {
  start_codex();
  server_.on("POST", "/v1/ai/assistant/preamble", test::Reply::json(500, test::Json{{"message", "Down."}}));
  const WarmLane lane = claimed_lane("lane-1", "card-1");
  EXPECT_FALSE(hand_over(lane, request_for("card-1")));
  // The failed preamble is logged with its message and status, then the two failure lines follow.
  Lines expected{"agent host: a warm lane's next task could not be told: Down. (500)"};
  for (const auto& line : failure_lines("no preamble", 2)) expected.push_back(line);
  EXPECT_EQ(test::captured_agent_log_lines(), expected);
  EXPECT_FALSE(stored_lane(lane.key));
  EXPECT_FALSE(pool_holds(lane.session_key));
  // The handover itself reads no settings; the single read comes from the retirement.
  EXPECT_TRUE(server_.requests("GET", "/api/collections/settings/records").size() == 1u)
      << "read once, by the retirement";
}

TEST_F(SetupLaneTaskScripted, AFailedReplayStillHandsTheLaneOver) {
  start_codex();
  server_.on("POST", "/v1/ai/assistant/preamble",
             test::Reply::json(200, test::Json{{"task", {{"key", "T-9"}, {"branch", "T-9"}}}}));
  server_.on("POST", "/v1/ai/assistant/replay", test::Reply::json(502, test::Json{{"message", "Bad gateway."}}));
  server_.on("GET", "/api/collections/settings/records",
             test::Reply::json(200, test::Json{{"items", test::Json::array({{{"git_keep_task_branches", false}}})}}));
  const WarmLane lane = claimed_lane("lane-1", "card-1");
  // The history has one row, so a replay is requested and fails with 502.
  auto setup = hand_over(lane, request_for("card-1"), ReplayHistory{{test::Json{{"role", "user"}, {"content", "x"}}}, 0});
  ASSERT_TRUE(setup);
  // The preamble answer has no text and the replay failed, so only the worktree section remains,
  // yet the lane is still handed over on T-9.
  EXPECT_EQ(setup->setup_text, build_worktree_preamble(setup->worktree, "")) << "no preamble text, no replay";
  EXPECT_EQ(setup->worktree["branch"], "T-9");
  EXPECT_EQ(test::captured_agent_log_lines(), (Lines{"agent host: the thread could not be replayed: Bad gateway. (502)"}));
}

}  // namespace
}  // namespace veltrane::host
