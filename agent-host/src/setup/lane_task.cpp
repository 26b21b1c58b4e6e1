/*
 * Moves a warm lane's kept session onto the next task of its card. set_up_task_on_lane checks that
 * the session still lives, probes its folder and asks the backend for the preamble as a
 * "lane_next" request. For a worktree lane it then switches the worktree to the task's branch
 * through move_lane_to_task. After that it records the new branch, requests the thread replay and
 * sets the session's mode for the task's level. A failure before the replay takes the lane out of
 * the registry and retires it, and the caller opens a fresh session.
 */
#include <fmt/format.h>

#include <exception>

#include "agent-host/src/agent/lane_worktree.hpp"
#include "agent-host/src/agent/probe.hpp"
#include "agent-host/src/agent/sessions.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/setup/lane_setup.hpp"
#include "agent-host/src/setup/preamble.hpp"
#include "agent-host/src/setup/service.hpp"
#include "agent-host/src/setup/settings.hpp"
#include "agent-host/src/stream/worktree_preamble.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "base/async/blocking.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace {

// The branch switch of a worktree lane: the worktree record as JSON, or why the lane cannot take
// the task.
boost::asio::awaitable<std::expected<base::Json, std::string>> move_lane_to_task(const PbClient& backend,
                                                                                const WarmLane& lane,
                                                                                const base::Json& task) {
  const std::string key = base::json_text(base::json_member(task, "key"));
  const std::string branch = base::json_text(base::json_member(task, "branch"));
  // An unreadable setting counts as keeping branches, so the previous branch is not deleted on a
  // guess.
  const bool keep_branches = (co_await read_workspace_settings(backend)).value_or(true);
  // Starts as an error with empty text and is overwritten by the blocking job's result.
  std::expected<WorktreeRecord, std::string> switched = std::unexpected(std::string());
  try {
    auto job = [folder = lane.cwd, key, branch, previous = lane.branch, keep_branches] {
      return switch_lane_to_task_branch(folder, key, branch, previous, keep_branches);
    };
    switched = co_await base::async::run_blocking(std::move(job));
  } catch (const std::exception& failure) {
    co_return std::unexpected(std::string(failure.what()));
  }
  if (!switched) co_return std::unexpected(switched.error());
  co_return worktree_record_json(*switched);
}

}  // namespace

boost::asio::awaitable<std::optional<LaneTaskSetup>> set_up_task_on_lane(
    AgentSetupService& setup, LaneRegistry& lanes, WarmLane lane, SetupRequest request,
    std::string language, base::Json runtime, ReplayHistory history, std::string model) {
  // A dead session still has the workspace told, but it gets no probe and no preamble, so it
  // reaches the retire path below.
  const bool session_lives = co_await holds_session(setup.pool(), lane.session_key);
  const std::string folder_kind = lane.no_worktree ? "folder" : "worktree";
  const std::string folder_text = base::to_valid_utf8(lane.cwd.native());

  SetupRequest told = request;
  told.kind = "lane_next";
  std::optional<base::Json> probe;
  if (session_lives) probe = co_await probe_tools_and_folder(folder_text, folder_kind);
  PreambleRequest body = build_preamble_request(told, language, probe, runtime);
  // Sent even for a session that is gone: the workspace learns that the lane moves on.
  auto answer = co_await request_preamble(setup.backend(), std::move(body));
  std::optional<PreambleAnswer> preamble;
  if (!answer) {
    log_agent_line(fmt::format("agent host: a warm lane's next task could not be told: {}", answer.error().display()));
  } else if (session_lives) {
    // The answer is kept only for a live session; otherwise `worktree` stays at "no preamble" and
    // the lane retires.
    preamble = std::move(*answer);
  }

  std::expected<base::Json, std::string> worktree = std::unexpected(std::string("no preamble"));
  if (preamble) {
    if (lane.no_worktree) {
      // A folder lane has no branch to switch, and its worktree record is null.
      worktree = base::Json(nullptr);
    } else {
      worktree = co_await move_lane_to_task(setup.backend(), lane, base::json_member(*preamble, "task"));
    }
  }
  if (!worktree) {
    log_agent_line(fmt::format(
        "agent host: a warm lane could not take its next task ({}); it retires and the task opens its own session",
        worktree.error()));
    // The lane is retired here only if it is still registered; a lane that has already left the
    // registry is not retired again.
    if (std::optional<WarmLane> removed = remove_lane(lanes, lane.key)) {
      co_await retire_lane(setup, std::move(*removed));
    }
    co_return std::nullopt;
  }

  // Only a text branch is stored, so the registry's branch follows the worktree and is the
  // "previous" branch at the lane's next hand-over.
  if (const base::Json& branch = base::json_member(*worktree, "branch"); branch.is_string()) {
    set_lane_branch(lanes, lane.key, branch.get_ref<const std::string&>());
  }
  const std::string replay = co_await request_thread_replay(setup.backend(), std::move(history), std::move(model));

  // A task without a level is treated as "ask".
  const std::string level = request.level.empty() ? std::string("ask") : request.level;
  base::Json available = base::Json::array();
  // The lane's modes are copied into the JSON array that modes_for_level takes; only the first of
  // its pair is used.
  for (const base::Json& mode : lane.modes) available.push_back(mode);
  const std::string mode = modes_for_level(lane.brand, level, available).first;
  std::string mode_set;
  if (!mode.empty()) {
    // A refused mode leaves the session as it was; the task still runs on the lane.
    if (co_await set_session_mode(setup.pool(), lane.session_key, mode)) mode_set = mode;
  }
  // The mode in force from here on, for the task's record and the lane's next hand-over.
  if (!mode_set.empty()) set_lane_mode(lanes, lane.key, mode_set);

  LaneTaskSetup result;
  result.carried = lane.last_cost;
  result.session_key = lane.session_key;
  result.brand = lane.brand;
  result.model = lane.model;
  result.effort = lane.effort;
  result.folder = folder_text;
  result.folder_kind = folder_kind;
  result.modes = lane.modes;
  // Falls back to the lane's recorded mode when no mode was set now.
  result.current_mode = mode_set.empty() ? lane.current_mode : mode_set;
  result.setup_text = compose_setup_text(*preamble, build_worktree_preamble(*worktree, ""), replay);
  result.mode_set = std::move(mode_set);
  result.task_key = base::json_text(base::json_member(base::json_member(*preamble, "task"), "key"));
  result.worktree = std::move(*worktree);
  co_return result;
}

}  // namespace veltrane::host
