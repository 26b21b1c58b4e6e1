#include <fmt/format.h>

#include <array>
#include <exception>

#include "agent-host/src/agent/lane_worktree.hpp"
#include "agent-host/src/agent/sessions.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/pb/records.hpp"
#include "agent-host/src/setup/lane_setup.hpp"
#include "agent-host/src/setup/service.hpp"
#include "agent-host/src/setup/settings.hpp"
#include "base/async/blocking.hpp"
#include "base/json.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

namespace {

// Run statuses after which the task's session stays the task's own.
constexpr std::array<std::string_view, 4> kGiveUpStatuses = {"failed", "blocked", "cancelled",
                                                             "needs_input"};

// The lane leaves the registry; the thread keeps the session, no longer a lane's.
boost::asio::awaitable<bool> give_up_lane(AgentSetupService& setup, LaneRegistry& lanes,
                                          const WarmLane& lane) {
  remove_lane(lanes, lane.key);
  co_await touch_session(setup.pool(), lane.session_key, false);
  co_return false;
}

// True when the task's newest run on this card and agent ended in a way that gives the lane up;
// a failed lookup is logged and gives it up too.
boost::asio::awaitable<bool> run_gives_lane_up(const PbClient& backend, const SetupRequest& request) {
  auto filter = bind_filter_params("card = {:card} && agent = {:agent}",
                                   {{"card", request.card_id}, {"agent", request.agent_id}});
  std::expected<RecordPage, PbError> page = std::unexpected(PbError{});
  if (filter) {
    const ListQuery query{*filter, "-created", "status", ""};  // named: g++ 12 frees a temporary twice
    page = co_await list_pb_records(backend, "agent_runs", query, 1, 1);
  } else {
    page = std::unexpected(filter.error());
  }
  if (!page) {
    log_agent_line(fmt::format("agent host: a warm lane could not read its task's run: {}", page.error().display()));
    co_return true;
  }
  if (page->empty()) co_return false;
  const base::Json& status = base::json_member(page->front(), "status");
  if (!status.is_string()) co_return false;
  const std::string& text = status.get_ref<const std::string&>();
  co_return std::find(kGiveUpStatuses.begin(), kGiveUpStatuses.end(), text) != kGiveUpStatuses.end();
}

}  // namespace

boost::asio::awaitable<bool> run_warm_lane(AgentSetupService& setup, LaneRegistry& lanes,
                                           SetupRequest request, bool end_turn) {
  if (request.card_id.empty()) co_return false;
  std::optional<WarmLane> found = find_lane_by_holder(lanes, request.card_id);
  if (!found) co_return false;
  const WarmLane lane = std::move(*found);

  if (lane.session_key != request.agent_session_key) {
    // The turn ended on another session: the lane's own is nobody's now.
    log_agent_line("agent host: a warm lane's task lost its session in the turn; the lane retires");
    remove_lane(lanes, lane.key);
    co_await touch_session(setup.pool(), lane.session_key, false);
    co_await close_session(setup.pool(), lane.session_key);
    co_return false;
  }
  if (!end_turn) co_return co_await give_up_lane(setup, lanes, lane);

  bool reusable = false;
  try {
    auto check = [folder = lane.cwd, branch = lane.branch, clean_is_enough = lane.no_worktree] {
      return lane_ready_for_next_task(folder, branch, clean_is_enough);
    };
    reusable = co_await base::async::run_blocking(std::move(check));
  } catch (const std::exception&) {
    reusable = false;
  }
  if (!reusable) co_return co_await give_up_lane(setup, lanes, lane);
  if (co_await run_gives_lane_up(setup.backend(), request)) co_return co_await give_up_lane(setup, lanes, lane);

  LaneRelease release = release_lane(lanes, lane.key, request.last_cost);
  if (!release.found) {
    // Removed meanwhile: no lane keeps the session, so it must not stay marked as a lane's (the
    // idle limits would pass over it for good); the thread keeps it.
    co_await touch_session(setup.pool(), lane.session_key, false);
    co_return false;
  }
  if (release.retired) co_await retire_lane(setup, std::move(*release.retired));
  co_return true;
}

boost::asio::awaitable<void> retire_lane(AgentSetupService& setup, WarmLane lane) {
  log_agent_line(fmt::format("agent host: a warm lane retires after {} task(s)", lane.tasks_served));
  co_await touch_session(setup.pool(), lane.session_key, false);
  co_await close_session(setup.pool(), lane.session_key);
  if (lane.no_worktree) co_return;
  const bool keep_branches = (co_await read_workspace_settings(setup.backend())).value_or(true);
  try {
    auto remove = [folder = lane.cwd, keep_branches] { return remove_lane_worktree(folder, keep_branches); };
    co_await base::async::run_blocking(std::move(remove));
  } catch (const std::exception&) {
  }
}

std::expected<WorktreeRecord, std::string> open_lane_task_worktree(const fs::path& checkout,
                                                                   std::string_view key,
                                                                   std::string_view branch,
                                                                   std::string_view lane_id) {
  if (!lane_id.empty()) {
    auto lane = create_lane_worktree(checkout, lane_id);
    if (!lane) {
      log_agent_line(fmt::format(
          "agent host: the warm lane's worktree would not open ({}); the task works in its own", lane.error()));
    } else {
      auto switched = switch_lane_to_task_branch(lane->path, key, branch, "", true);
      if (switched) return switched;
      log_agent_line(fmt::format(
          "agent host: the warm lane's worktree could not take the task ({}); it works in its own",
          switched.error()));
      // Only a worktree this call made goes again; one found there may hold another task's work.
      if (lane->created) remove_lane_worktree(lane->path, true);
    }
  }
  return create_task_worktree(checkout, key, branch);
}

}  // namespace veltrane::host
