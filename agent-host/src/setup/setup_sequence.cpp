// The set-up of a thread's agent: identity, brand, token and board, then the working folder, the
// warm lane when the task names one, the adapter and the opening text at once, the agent run, and
// the session brought to the thread's permission level.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent-host/src/agent/adapter_start.hpp"
#include "agent-host/src/agent/pool.hpp"
#include "agent-host/src/agent/probe.hpp"
#include "agent-host/src/agent/sessions.hpp"
#include "agent-host/src/host_interface.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/setup/agent_run.hpp"
#include "agent-host/src/setup/board_folder.hpp"
#include "agent-host/src/setup/identity.hpp"
#include "agent-host/src/setup/lane_setup.hpp"
#include "agent-host/src/setup/models.hpp"
#include "agent-host/src/setup/preamble.hpp"
#include "agent-host/src/setup/service.hpp"
#include "agent-host/src/stream/failure.hpp"
#include "agent-host/src/stream/worktree_preamble.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "agent-host/src/tools/roots.hpp"
#include "base/async/blocking.hpp"
#include "base/async/strand.hpp"
#include "base/text.hpp"

namespace veltrane::host {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

using SetupFailed = std::unexpected<SetupFailure>;

// Any brand not named here, an empty one included, is judged by the claude flag.
bool is_brand_linked(const Linked& linked, std::string_view brand) {
  if (brand == "codex") return linked.codex;
  if (brand == "antigravity") return linked.antigravity;
  if (brand == "cursor") return linked.cursor;
  if (brand == "grok") return linked.grok;
  return linked.claude;
}

// Each field is cut to a count of Unicode code points, not bytes: 40 for brand and effort, 120 for
// model and computer.
base::Json runtime_object(std::string_view brand, std::string_view model, std::string_view effort,
                          std::string_view computer) {
  base::Json runtime = base::Json::object();
  runtime["brand"] = std::string(base::clip_code_points(brand, 40));
  runtime["model"] = std::string(base::clip_code_points(model, 120));
  runtime["effort"] = std::string(base::clip_code_points(effort, 40));
  runtime["computer"] = std::string(base::clip_code_points(computer, 120));
  return runtime;
}

// Holds a reserved lane key until the set-up ends, also when its caller stops waiting.
class LaneKeyReservation {
 public:
  LaneKeyReservation() = default;
  LaneKeyReservation(const LaneKeyReservation&) = delete;
  LaneKeyReservation& operator=(const LaneKeyReservation&) = delete;
  ~LaneKeyReservation() { release(); }
  // release may be called more than once. After the first call service_ is null, so later calls,
  // the destructor's included, do nothing.
  void release() {
    if (service_) service_->release_lane_key(key_);
    service_ = nullptr;
  }
  // Only a successful reservation is remembered, so a failed take leaves nothing for the
  // destructor to release.
  bool take(AgentSetupService& service, const std::string& key) {
    if (!service.reserve_lane_key(key)) return false;
    service_ = &service;
    key_ = key;
    return true;
  }

 private:
  AgentSetupService* service_ = nullptr;
  std::string key_;
};

// The preamble and the replay, with the folder's probe before them.
boost::asio::awaitable<std::pair<std::expected<PreambleAnswer, PbError>, std::string>> opening_half(
    const AgentSetupService& service, const SetupRequest& request, const BoardFolder& board, std::string language,
    base::Json runtime, ReplayHistory history, std::string model) {
  std::optional<std::string> folder;
  if (board.folder) folder = base::to_valid_utf8(board.folder->native());
  // The probe runs first because its result goes into the preamble body. The preamble and replay
  // requests are then awaited together.
  std::optional<base::Json> probe = co_await probe_tools_and_folder(std::move(folder), board.kind);
  PreambleRequest body = build_preamble_request(request, language, probe, runtime);
  auto preamble = request_preamble(service.backend(), std::move(body));
  auto replay = request_thread_replay(service.backend(), std::move(history), std::move(model));
  co_return co_await join_preamble_and_replay(std::move(preamble), std::move(replay));
}

SetupFailure agent_run_failure(std::string_view brand, std::string text) {
  // The match is case-insensitive and may fall anywhere in the text. Only the signed-out class is
  // prefixed with the brand; the others keep the text as it is.
  if (base::to_lower_ascii(text).find("veltrane tools unreachable") != std::string::npos) {
    return {"tools_unreachable", std::move(text)};
  }
  if (classify_agent_failure(text) == kFailureSignedOut) return {"signed_out", fmt::format("{}: {}", brand, text)};
  return {"setup", std::move(text)};
}

}  // namespace

boost::asio::awaitable<SetupOutcome> AgentSetupService::set_up_agent(SetupRequest request, ReplayHistory history) {
  // Identity.
  if (request.agent_id.empty()) co_return SetupFailed(SetupFailure{"no_identity", "no agent identity"});
  auto entry = co_await check_agent_identity(*this, request.agent_id);
  if (!entry) co_return SetupFailed(std::move(entry.error()));

  // Brand, model and effort.
  const std::vector<std::string> allowed = allowed_brands(entry->record);
  const AgentHostSettings settings = host().load_agent_settings();
  std::string brand;
  // Example: allowed is {codex, claude} and the request asks for grok. grok is not allowed, so
  // choose_agent_brand(record, "") decides, and if it returns empty, codex, the first allowed
  // brand, is taken. With no allowed list the requested brand stands, or claude when none was
  // asked for.
  if (!allowed.empty()) {
    if (std::ranges::find(allowed, request.brand) != allowed.end()) {
      brand = request.brand;
    } else {
      brand = choose_agent_brand(entry->record, "");
      if (brand.empty()) brand = allowed.front();
    }
  } else {
    brand = request.brand.empty() ? std::string("claude") : request.brand;
  }
  // An unlinked brand is swapped for the first allowed brand that is linked. With an empty allowed
  // list no swap is possible, so the set-up fails as unlinked.
  if (!is_brand_linked(settings.linked, brand)) {
    auto linked = std::ranges::find_if(allowed, [&](const std::string& b) { return is_brand_linked(settings.linked, b); });
    if (linked == allowed.end()) {
      co_return SetupFailed(SetupFailure{"unlinked", fmt::format("{} is not linked on this computer", brand)});
    }
    brand = *linked;
  }
  // Model and effort are kept only when the final brand is the one asked for. After any
  // substitution both are empty, so an empty model goes to choose_brand_model and the adapter key
  // carries no effort.
  const bool requested_brand = brand == request.brand;
  const std::string model = requested_brand ? request.model : std::string();
  const std::string effort = requested_brand ? request.effort : std::string();

  // Token and board.
  if (auto token = co_await ensure_agent_token(*this, request.agent_id); !token) {
    co_return SetupFailed(SetupFailure{"setup", std::move(token.error())});
  }
  if (!request.board_id.empty()) {
    if (auto added = co_await add_agent_to_board(*this, request.agent_id, request.board_id); !added) {
      co_return SetupFailed(SetupFailure{"setup", std::move(added.error())});
    }
  }

  // Runtime.
  const std::string language = this->language();
  const std::string effective_model = choose_brand_model(*this, brand, model);
  const base::Json runtime = runtime_object(brand, effective_model, effort, host().get_helper_name());

  // Folder.
  std::vector<common::StorageRoot> roots = co_await fetch_repository_roots(backend(), host(), request.folder);
  BoardFolder board{std::nullopt, "scratch"};
  // The folder is resolved on the blocking pool with copies of its inputs. Any exception falls
  // back to a scratch board with no folder instead of failing the set-up.
  try {
    auto find = [clone_roots = host().load_agent_settings().clone_roots, roots = std::move(roots),
                 repo = request.repo, folder = request.folder] {
      return resolve_board_folder(clone_roots, roots, repo, folder);
    };
    board = co_await base::async::run_blocking(std::move(find));
  } catch (const std::exception&) {
    board = BoardFolder{std::nullopt, "scratch"};
  }

  // Warm lane. The key stays reserved while this set-up finds, takes or makes its lane, so that
  // another set-up of the same key waits for it as for a busy lane.
  std::string lane_key;
  LaneKeyReservation reservation;
  // A warm lane is used only when the request names both a lane and a card and the folder resolved
  // to a path.
  if (!request.lane.empty() && board.folder && !request.card_id.empty()) {
    lane_key = make_lane_key(request.lane, brand, *board.folder);
    log_agent_line(fmt::format("agent host: the task runs on the warm lane {}", lane_key));
    const auto first_claim = std::chrono::steady_clock::now();
    LaneClaim claim;
    // Each round first tries to reserve the key, then claims the lane under it; anything but busy
    // ends the loop with the key still reserved. Otherwise the set-up waits lane_claim_pause and
    // tries again. The limit is checked only after a failed round, so with the 250 ms and 30 s
    // defaults about 120 rounds pass before lane_busy.
    for (;;) {
      if (reservation.take(*this, lane_key)) {
        claim = claim_lane(lanes_, lane_key, request.card_id);
        if (claim.status != LaneClaimStatus::busy) break;
        reservation.release();
      }
      if (std::chrono::steady_clock::now() - first_claim >= timings().lane_busy_limit) {
        co_return SetupFailed(SetupFailure{"lane_busy", "the warm session is working on the task before this one"});
      }
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, timings().lane_claim_pause);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    // When the hand-over yields nothing, or the claim brought no lane, the set-up goes on to a
    // fresh adapter. The key stays reserved so the new lane can be registered under it.
    if (claim.status == LaneClaimStatus::claimed && claim.lane) {
      auto handed = co_await set_up_task_on_lane(*this, lanes_, std::move(*claim.lane), request, language, runtime,
                                                 history, effective_model);
      if (handed) co_return std::move(*handed);
    }
  }

  // Adapter and opening text at once; neither failure cuts the other short.
  set_adapter_paths(*pool(), settings.programs.claude_acp, settings.programs.codex_acp,
                    settings.programs.antigravity_acp, settings.programs.cursor_cli, settings.programs.grok_cli);
  // Named first: g++ 12 mishandles temporaries inside a co_await of `&&`.
  std::optional<AgentKey> adapter_key = AgentKey{brand, effective_model, effort};
  auto adapter_half = ensure_adapter_locked(pool(), std::move(adapter_key));
  auto text_half = opening_half(*this, request, board, language, runtime, std::move(history), effective_model);
  auto both = [&]() { return std::move(adapter_half) && std::move(text_half); };
  // Both halves run together on their own strand. The preamble's error is reported before the
  // adapter's when both fail.
  auto [adapter, opening] = co_await base::async::on_own_strand(both);
  auto& [preamble, replay] = opening;
  if (!preamble) co_return SetupFailed(SetupFailure{"setup", preamble.error().display()});
  if (!adapter) co_return SetupFailed(SetupFailure{"setup", std::move(adapter.error())});

  // The task's branch, from the preamble.
  const base::Json& task = base::json_member(*preamble, "task");
  std::optional<TaskBranch> task_branch;
  if (const std::string branch = base::text_member(task, "branch"); !branch.empty()) {
    task_branch = TaskBranch{base::text_member(task, "key"), branch};
  }

  // Agent run.
  const std::string lane_id = !lane_key.empty() && !request.no_worktree ? make_lane_id(lane_key) : std::string();
  AgentRunRequest run{request.agent_id,       request.board_id, request.repo,
                      request.folder,         request.agent_session_id, lane_id,
                      std::move(task_branch), AgentKey{brand, effective_model, effort}, request.no_worktree};
  auto answer = co_await start_agent_run(*this, std::move(run));
  if (!answer) co_return SetupFailed(agent_run_failure(brand, std::move(answer.error())));

  // Session.
  const std::string session_id = base::text_member(*answer, "session_id");
  if (session_id.empty()) co_return SetupFailed(SetupFailure{"setup", "agent did not open a session"});
  const base::Json& modes_member = base::json_member(*answer, "modes");
  const base::Json& available = base::json_member(modes_member, "availableModes");
  std::vector<base::Json> modes;
  if (available.is_array()) modes.assign(available.begin(), available.end());
  const std::string current_mode = base::text_member(modes_member, "currentModeId");

  // Model ids.
  const base::Json& models = base::json_member(*answer, "models");
  std::vector<std::string> model_ids = available_model_ids(base::json_member(models, "availableModels"));
  // An adapter that reports no model ids leaves the brand's earlier list in place.
  if (!model_ids.empty()) store_model_ids(brand, std::move(model_ids));
  const std::string reported_model = choose_session_model(effective_model, models);

  // Mode for the permission level.
  std::string mode;
  // The remote level becomes the mode only when the brand is the requested one and the adapter
  // lists a mode with that id. Otherwise the level, ask when empty, is mapped through
  // modes_for_level, with an empty array when no mode list came.
  if (requested_brand && !request.remote_level.empty() &&
      std::ranges::any_of(modes, [&](const base::Json& m) { return base::text_member(m, "id") == request.remote_level; })) {
    mode = request.remote_level;
  } else {
    const std::string level = request.level.empty() ? std::string("ask") : request.level;
    mode = modes_for_level(brand, level, available.is_array() ? available : base::Json::array()).first;
  }
  std::string mode_set;
  // No set_mode call is made when the chosen mode is empty or already current. A failed call is
  // only logged, and the session stays in the adapter's mode.
  if (!mode.empty() && mode != current_mode) {
    if (auto applied = co_await set_session_mode(pool(), session_id, mode)) {
      mode_set = mode;
    } else {
      log_agent_line(fmt::format("agent host: permission level could not be applied: {}", applied.error()));
    }
  }
  // The mode in force: once set_mode succeeded it is the one asked for, whatever the adapter said
  // at the start (it may confirm the change with a config option update, which names no mode).
  const std::string recorded_mode = mode_set.empty() ? current_mode : mode_set;

  // Opening text.
  const base::Json& worktree = base::json_member(*answer, "worktree");
  const std::string setup_text = compose_setup_text(
      *preamble, build_worktree_preamble(worktree, base::text_member(*answer, "worktree_error")), replay);

  // Warm lane registration.
  const std::string folder = base::text_member(*answer, "cwd");
  // The lane is registered only when the run's folder is the lane's own worktree, or when the task
  // runs without a worktree. The lane's own worktree means the worktree path equals cwd and its
  // last component is the lane id.
  if (!lane_key.empty() && !folder.empty()) {
    const base::Json& worktree_path = base::json_member(worktree, "path");
    const bool lane_worktree = worktree_path.is_string() && worktree_path.get_ref<const std::string&>() == folder &&
                               std::filesystem::path(folder).filename() == make_lane_id(lane_key);
    if (lane_worktree || request.no_worktree) {
      co_await touch_session(pool(), session_id, true);
      WarmLane lane;
      lane.key = lane_key;
      lane.session_key = session_id;
      lane.brand = brand;
      lane.model = reported_model;
      lane.effort = effort;
      lane.cwd = folder;
      lane.no_worktree = request.no_worktree;
      lane.branch = base::text_member(worktree, "branch");
      lane.holder = request.card_id;
      lane.last_used = lanes_.clock.steady_now();
      lane.modes = modes;
      lane.current_mode = recorded_mode;
      add_lane(lanes_, std::move(lane));
    }
  }

  // The reservation is released when this coroutine finishes, after add_lane, so a waiting set-up
  // of the same key claims only once the lane is registered.
  LaneTaskSetup result;
  result.session_key = session_id;
  result.brand = brand;
  result.model = reported_model;
  result.effort = effort;
  result.folder = folder;
  result.folder_kind = base::text_member(*answer, "cwd_kind");
  // An answer without cwd_kind is reported as scratch.
  if (result.folder_kind.empty()) result.folder_kind = "scratch";
  result.modes = std::move(modes);
  result.current_mode = recorded_mode;
  result.setup_text = setup_text;
  result.mode_set = std::move(mode_set);
  result.task_key = base::text_member(task, "key");
  result.worktree = worktree;
  co_return result;
}

}  // namespace veltrane::host
