/*
 * Tests what happens to a warm lane around a task: its release after a turn (run_warm_lane), its
 * retirement (retire_lane), and opening a task's worktree on a lane (open_lane_task_worktree). The
 * SetupLaneRelease fixture points the backend at a local HTTP server whose run lookup answers per
 * card from a map, while the settings route answers 500 unless a test replaces it. Each test
 * builds lanes with held_lane or by hand, drives a release, a retirement or an open, and then
 * checks the lane registry, the session pool, the captured log lines, the recorded requests and
 * the folders on disk.
 */
#include <gmock/gmock.h>

#include <map>
#include <mutex>

#include "agent-host/src/agent/lane_worktree.hpp"
#include "tests/agent-host/setup/lanes_fixture.hpp"
#include "tests/support/http_server.hpp"

namespace veltrane::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

// Path of the run records; the tests match recorded requests against it and the constructor routes
// it to the per-card answers.
constexpr std::string_view kRuns = "/api/collections/agent_runs/records";
constexpr std::string_view kSettings = "/api/collections/settings/records";

class SetupLaneRelease : public SetupLanesTest {
 public:
  // The backend is set before any route is added, so every request the code under test makes
  // reaches this server.
  SetupLaneRelease() {
    use_backend(server_.base_url());
    // The run lookup answers per card; a card without an answer has no runs.
    server_.on("GET", std::string(kRuns), [this](const test::RecordedRequest& request) {
      // With no filter the value is empty, so find gives npos, start becomes 0 and the card is
      // empty, which has no answer.
      const std::string filter = request.param("filter").value_or("");
      // The card is the text between the first two single quotes: for "card = 'card-1' && agent =
      // 'agent-1'" start is 8, the closing quote is at 14, and the card is "card-1".
      const auto start = filter.find('\'') + 1;
      const std::string card = filter.substr(start, filter.find('\'', start) - start);
      // The answer is copied out under the lock and called after it is released, so an answer can
      // itself call runs_answer without deadlocking on the non-recursive mutex.
      std::function<test::Reply()> answer;
      {
        std::lock_guard lock(mutex_);
        if (auto found = runs_.find(card); found != runs_.end()) answer = found->second;
      }
      return answer ? answer() : test::Reply::json(200, test::Json{{"items", test::Json::array()}});
    });
    // By default settings are unreadable; AfterTheTurn checks that a release never asks for them,
    // and RetiringKeepsWhatHasNotLanded relies on the 500 to mean "unreadable".
    server_.on("GET", std::string(kSettings), test::Reply::json(500, test::Json{{"message", "No settings."}}));
  }

  // A later answer for the same card replaces the earlier one; the mutex guards runs_ against the
  // server's handler reading it at the same time.
  void runs_answer(const std::string& card, std::function<test::Reply()> answer) {
    std::lock_guard lock(mutex_);
    runs_[card] = std::move(answer);
  }
  // The fixed reply is captured by value and handed out again on each lookup.
  void runs_answer(const std::string& card, test::Reply reply) {
    runs_answer(card, [reply] { return reply; });
  }

  // A clean lane worktree named `name`, its session, and the lane held by `card`.
  WarmLane held_lane(const std::string& name, const std::string& card, std::uint32_t served = 0) {
    auto record = create_lane_worktree(repo_, name);
    EXPECT_TRUE(record) << record.error();
    WarmLane lane;
    lane.key = "key-" + name;
    lane.session_key = lane_session(record->path);
    lane.brand = "codex";
    lane.cwd = record->path;
    lane.holder = card;
    lane.tasks_served = served;
    // Registering the lane in lanes_ is what lets run_warm_lane find it and stored_lane read it
    // back afterwards.
    add_lane(lanes_, lane);
    return lane;
  }

  // The request matches the lane: its card is the lane's holder and its session key the lane's
  // session, so only what a case's arrange step changes can make the release fail; 1.25 is the
  // cost the checks expect stored on a released lane.
  SetupRequest request_of(const WarmLane& lane) {
    SetupRequest request;
    request.card_id = *lane.holder;
    request.agent_id = "agent-1";
    request.agent_session_key = lane.session_key;
    request.last_cost = 1.25;
    return request;
  }

  // Returns whether the lane was released to serve another task.
  bool run(SetupRequest request, bool end_turn) {
    return await(run_warm_lane(setup(), lanes_, std::move(request), end_turn));
  }

  test::HttpServer server_;
  std::mutex mutex_;
  std::map<std::string, std::function<test::Reply()>> runs_;
};

// A lookup answer with one run carrying the given status, the shape a one-row page of runs has.
test::Reply run_with_status(test::Json status) {
  return test::Reply::json(200, test::Json{{"items", test::Json::array({test::Json{{"status", std::move(status)}}})}});
}

// One lane per case, each with its own card, so one case's run answers and registry changes cannot
// reach another.
TEST_F(SetupLaneRelease, AfterTheTurn) {
  start_codex();
  enum class Session { kept_by_lane, kept_unmarked, closed };
  struct Case {
    const char* name;
    std::function<void(SetupLaneRelease&, const WarmLane&, SetupRequest&, bool& end_turn)> arrange;
    bool answer;
    bool lane_stays;
    Session session;
    Lines log;
  };
  // A status case either releases the lane, which then stays with its session marked as the
  // lane's, or refuses, which removes the lane but leaves its session in the pool unmarked.
  auto status_case = [](const char* name, test::Json status, bool released) {
    return Case{name,
                [status](SetupLaneRelease& t, const WarmLane& lane, SetupRequest&, bool&) {
                  t.runs_answer(*lane.holder, run_with_status(status));
                },
                released, released, released ? Session::kept_by_lane : Session::kept_unmarked, {}};
  };
  // Statuses are matched as exact strings: "Failed" and the number 5 release the lane like
  // "running", while only the lower-case failed, blocked, cancelled and needs_input keep it from
  // being released.
  const Case cases[] = {
      {"released: no run recorded", [](auto&, auto&, auto&, bool&) {}, true, true, Session::kept_by_lane, {}},
      status_case("a running run", "running", true),
      status_case("Failed is not failed", "Failed", true),
      status_case("a number", 5, true),
      status_case("failed", "failed", false),
      status_case("blocked", "blocked", false),
      status_case("cancelled", "cancelled", false),
      status_case("needs_input", "needs_input", false),
      {"a cancelled turn", [](auto&, auto&, auto&, bool& end_turn) { end_turn = false; }, false, false,
       Session::kept_unmarked, {}},
      {"the session was replaced",
       [](auto&, auto&, SetupRequest& request, bool&) { request.agent_session_key = "another"; }, false, false,
       Session::closed, {"agent host: a warm lane's task lost its session in the turn; the lane retires"}},
      {"the worktree is not reusable",
       [](auto&, const WarmLane& lane, auto&, bool&) { test::write_text(lane.cwd / "README", "edited\n"); }, false,
       false, Session::kept_unmarked, {}},
      {"the run lookup fails",
       [](SetupLaneRelease& t, const WarmLane& lane, auto&, bool&) {
         // A failing lookup refuses the release and logs the backend's message together with its
         // status code.
         t.runs_answer(*lane.holder, test::Reply::json(500, test::Json{{"message", "Broken."}}));
       },
       false, false, Session::kept_unmarked, {"agent host: a warm lane could not read its task's run: Broken. (500)"}},
      {"the lane vanished before the release",
       [](SetupLaneRelease& t, const WarmLane& lane, auto&, bool&) {
         // The lane is removed from the registry while the lookup is still in flight, so by the
         // time the release writes back, the lane is already gone.
         t.runs_answer(*lane.holder, [&t, key = lane.key] {
           remove_lane(t.lanes_, key);
           return test::Reply::json(200, test::Json{{"items", test::Json::array()}});
         });
       },
       false, false, Session::kept_unmarked, {}},
  };
  // Numbering starts at 1, so the first case uses card-1 and agent-1, which the filter check after
  // the loop relies on.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared for each case, so c.log holds only that case's lines.
    test::clear_captured_agent_log_lines();
    const std::string card = fmt::format("card-{}", ++n);
    const WarmLane lane = held_lane(fmt::format("lane-{}", n), card);
    SetupRequest request = request_of(lane);
    bool end_turn = true;
    // end_turn starts true; only the cancelled-turn case sets it to false.
    c.arrange(*this, lane, request, end_turn);

    EXPECT_EQ(run(request, end_turn), c.answer);
    std::optional<WarmLane> stored = stored_lane(lane.key);
    EXPECT_EQ(stored.has_value(), c.lane_stays);
    if (stored) {
      EXPECT_FALSE(stored->holder);
      // A released lane counts the finished task (0 becomes 1), drops its holder and keeps the
      // request's last cost.
      EXPECT_EQ(stored->tasks_served, 1u);
      EXPECT_EQ(stored->last_cost, 1.25);
    }
    // Only the replaced-session case closes the session; every other refused case keeps it in the
    // pool, just unmarked.
    EXPECT_EQ(pool_holds(lane.session_key), c.session != Session::closed);
    EXPECT_EQ(lane_marked(lane.session_key), c.session == Session::kept_by_lane);
    EXPECT_EQ(test::captured_agent_log_lines(), c.log);
    // Neither a release nor a refusal removes the lane's folder; only a retirement does.
    EXPECT_TRUE(fs::exists(lane.cwd)) << "the lane's folder stays";
  }
  // The lookup asks for the newest run of the card and agent, its status only.
  auto asked = server_.requests("GET", std::string(kRuns));
  // asked[0] comes from the first case, so its filter names card-1.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].param("filter"), "card = 'card-1' && agent = 'agent-1'");
  EXPECT_EQ(asked[0].param("sort"), "-created");
  EXPECT_EQ(asked[0].param("fields"), "status");
  EXPECT_EQ(asked[0].param("page"), "1");
  EXPECT_EQ(asked[0].param("perPage"), "1");
  // The cancelled turn, the replaced session and the dirty worktree never asked.
  EXPECT_EQ(asked.size(), std::size(cases) - 3);
  // The settings route still answers 500, and nothing in the loop asked for it.
  EXPECT_TRUE(server_.requests("GET", std::string(kSettings)).empty());
}

// A request whose card is empty, or is not the lane's holder, finds no lane, so the lane stays
// held and marked and no request is made.
TEST_F(SetupLaneRelease, NoLaneNoAnswer) {
  start_codex();
  const WarmLane lane = held_lane("lane-1", "card-1");
  SetupRequest request = request_of(lane);
  request.card_id = "";
  EXPECT_FALSE(run(request, true));
  request.card_id = "card-2";
  EXPECT_FALSE(run(request, true));
  EXPECT_EQ(stored_lane(lane.key)->holder, "card-1");
  EXPECT_TRUE(lane_marked(lane.session_key));
  EXPECT_TRUE(server_.requests().empty());
}

// Seven tasks served before this one makes eight, which retires the lane right after its release:
// the session is closed in the adapter and the clean worktree is removed.
TEST_F(SetupLaneRelease, TheEighthTaskRetiresTheLane) {
  start_codex();
  const WarmLane lane = held_lane("lane-1", "card-1", 7);
  EXPECT_TRUE(run(request_of(lane), true));
  EXPECT_FALSE(stored_lane(lane.key));
  EXPECT_FALSE(pool_holds(lane.session_key));
  EXPECT_THAT(received(codex_, "session/close"), ElementsAre(test::Json{{"sessionId", lane.session_key}}));
  EXPECT_THAT(test::captured_agent_log_lines(), ElementsAre("agent host: a warm lane retires after 8 task(s)"));
  EXPECT_FALSE(fs::exists(lane.cwd)) << "a clean detached lane worktree goes";
}

// Retirement decides what to delete from what has landed and from the keep-branches setting, and
// it never deletes work that is not merged.
TEST_F(SetupLaneRelease, RetiringKeepsWhatHasNotLanded) {
  start_codex();
  // A folder lane: no settings read and no git.
  WarmLane folder_lane;
  folder_lane.key = "folder";
  folder_lane.no_worktree = true;
  folder_lane.cwd = git_.root() / "not-a-repo";
  fs::create_directories(folder_lane.cwd);
  folder_lane.session_key = lane_session(folder_lane.cwd);
  folder_lane.tasks_served = 3;
  // A folder lane only has its session closed; its folder stays and the backend is never asked.
  await(retire_lane(setup(), folder_lane));
  EXPECT_FALSE(pool_holds(folder_lane.session_key));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(fs::exists(folder_lane.cwd));

  // A landed branch, the setting unreadable: the worktree goes, the branch stays.
  auto make_landed_lane = [&](const std::string& name, const std::string& branch) {
    WarmLane lane;
    lane.key = name;
    lane.cwd = create_lane_worktree(repo_, name)->path;
    EXPECT_TRUE(switch_lane_to_task_branch(lane.cwd, branch, branch, "", true));
    git_.commit(lane.cwd, branch + ".txt", "work\n");
    git_.git(repo_, {"merge", "--quiet", "--ff-only", branch});
    lane.branch = branch;
    lane.session_key = lane_session(lane.cwd);
    return lane;
  };
  const WarmLane kept = make_landed_lane("lane-a", "T-1");
  // The settings route answers 500, so the keep-branches setting is unknown and the branch is
  // kept.
  await(retire_lane(setup(), kept));
  EXPECT_FALSE(fs::exists(kept.cwd));
  EXPECT_TRUE(has_branch("T-1"));

  // The setting false: the branch goes with the worktree.
  server_.on("GET", std::string(kSettings),
             test::Reply::json(200, test::Json{{"items", test::Json::array({{{"git_keep_task_branches", false}}})}}));
  // The route now answers false, so retiring deletes the landed branch along with the worktree.
  const WarmLane deleted = make_landed_lane("lane-b", "T-2");
  await(retire_lane(setup(), deleted));
  EXPECT_FALSE(fs::exists(deleted.cwd));
  EXPECT_FALSE(has_branch("T-2"));

  // Work that has not landed stays, worktree and branch.
  WarmLane unmerged;
  // This commit is never merged, so retirement closes the session but keeps both the worktree and
  // the branch.
  unmerged.key = "lane-c";
  unmerged.cwd = create_lane_worktree(repo_, "lane-c")->path;
  ASSERT_TRUE(switch_lane_to_task_branch(unmerged.cwd, "T-3", "T-3", "", true));
  git_.commit(unmerged.cwd, "t3.txt", "work\n");
  unmerged.session_key = lane_session(unmerged.cwd);
  await(retire_lane(setup(), unmerged));
  EXPECT_TRUE(fs::exists(unmerged.cwd / "t3.txt"));
  EXPECT_TRUE(has_branch("T-3"));
  EXPECT_FALSE(pool_holds(unmerged.session_key));
  // The log is not cleared in this test, so all four retirements appear in order: the folder lane
  // served 3 tasks and the others left tasks_served at its default of 0.
  EXPECT_EQ(test::captured_agent_log_lines(),
            (Lines{"agent host: a warm lane retires after 3 task(s)", "agent host: a warm lane retires after 0 task(s)",
                   "agent host: a warm lane retires after 0 task(s)", "agent host: a warm lane retires after 0 task(s)"}));
}

// Lane and task worktrees are expected side by side under app.worktrees next to the repository.
TEST_F(SetupLaneRelease, OpeningATasksWorktree) {
  const fs::path lanes = git_.root() / "app.worktrees";
  // Each open clears the log first, and a failed open yields an empty record so the path checks
  // still run.
  auto opened = [&](const std::string& key, const std::string& branch, const std::string& lane_id) {
    test::clear_captured_agent_log_lines();
    auto record = open_lane_task_worktree(repo_, key, branch, lane_id);
    EXPECT_TRUE(record) << record.error();
    return record.value_or(WorktreeRecord{});
  };

  // Without a lane id: the task's own worktree, no lane touched, nothing logged.
  EXPECT_EQ(opened("T-1", "T-1", "").path, lanes / "T-1");
  EXPECT_THAT(test::captured_agent_log_lines(), IsEmpty());

  // The lane's worktree, switched to the task's branch.
  const WorktreeRecord on_lane = opened("T-2", "T-2", "lane-a");
  // On a lane the record holds the lane's canonical path and the task's branch, based on main,
  // with created false.
  EXPECT_EQ(on_lane, (WorktreeRecord{fs::canonical(lanes / "lane-a"), "T-2", "main", repo_, false}));
  EXPECT_THAT(test::captured_agent_log_lines(), IsEmpty());

  // A lane folder that is not the lane's worktree: the task works in its own.
  test::write_text(lanes / "lane-b" / "mine.txt", "mine\n");
  // lane-b exists only as a plain folder with a file in it, so the task falls back to its own
  // worktree and the folder's content is left alone.
  EXPECT_EQ(opened("T-3", "T-3", "lane-b").path, lanes / "T-3");
  EXPECT_THAT(test::captured_agent_log_lines(),
              ElementsAre("agent host: the warm lane's worktree would not open (" + (lanes / "lane-b").string() +
                          " exists and is not this lane's worktree); the task works in its own"));
  EXPECT_TRUE(fs::exists(lanes / "lane-b" / "mine.txt"));

  // Made now, the lane cannot take a branch checked out elsewhere: it goes again, and the task
  // gets the worktree that has its branch.
  const WorktreeRecord own = opened("T-1", "T-1", "lane-c");
  EXPECT_EQ(own.path, lanes / "T-1");
  EXPECT_FALSE(own.created);
  EXPECT_THAT(test::captured_agent_log_lines(),
              ElementsAre("agent host: the warm lane's worktree could not take the task (the task's branch T-1 is "
                          "checked out in another worktree); it works in its own"));
  EXPECT_FALSE(fs::exists(lanes / "lane-c"));

  // Found there, a lane that cannot take the task keeps its work.
  test::write_text(lanes / "lane-a" / "README", "edited\n");
  // lane-a now has an uncommitted edit, so it refuses the switch; the task gets T-4 and the edit
  // survives.
  EXPECT_EQ(opened("T-4", "T-4", "lane-a").path, lanes / "T-4");
  EXPECT_THAT(test::captured_agent_log_lines(),
              ElementsAre("agent host: the warm lane's worktree could not take the task (the lane's worktree has "
                          "uncommitted changes); it works in its own"));
  EXPECT_EQ(test::read_text(lanes / "lane-a" / "README"), "edited\n");
}

}  // namespace
}  // namespace veltrane::host
