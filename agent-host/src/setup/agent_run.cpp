/*
 * Starts an agent run for a workspace agent. It validates the ids, loads the host settings and the
 * agent's token, probes the workspace's tool endpoint, resolves the board folder, and for a task
 * may open a lane worktree, sweeping landed worktrees and closing their sessions. It then opens a
 * pool session and returns the pool's JSON answer with the folder kind and worktree details added.
 * Blocking work (HTTP probes, folder resolution, worktree steps) goes through run_blocking so the
 * coroutine's executor keeps running. Failures come back as text in the expected's error.
 */
#include "agent-host/src/setup/agent_run.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent-host/src/agent/pool.hpp"
#include "agent-host/src/agent/sessions.hpp"
#include "agent-host/src/agent/sessions_open.hpp"
#include "agent-host/src/agent/worktree.hpp"
#include "agent-host/src/host_interface.hpp"
#include "agent-host/src/setup/board_folder.hpp"
#include "agent-host/src/setup/identity.hpp"
#include "agent-host/src/setup/lane_setup.hpp"
#include "agent-host/src/setup/service.hpp"
#include "agent-host/src/setup/settings.hpp"
#include "agent-host/src/tools/roots.hpp"
#include "base/async/blocking.hpp"
#include "base/http.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

namespace {

// One probe attempt: empty when the endpoint answered, else why not.
std::string probe_once(const base::HttpClient& client, const std::string& endpoint, const std::string& token,
                       const std::string& body, std::chrono::milliseconds limit) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.headers.emplace_back("Accept", "application/json, text/event-stream");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  request.total_timeout = limit;
  // With redirects off, a 3xx head counts as an answer like any status below 500.
  request.follow_redirects = false;
  std::uint16_t status = 0;
  // The head is all the probe needs; stopping there keeps an endless event stream from running
  // into the time-out.
  request.on_response = [&status](const base::HttpResponse& head) {
    status = head.status;
    // Returning false stops the transfer after the head, so `send` may report an error even though
    // a status was seen.
    return false;
  };
  auto answer = client.send(request);
  if (answer) status = answer->status;
  // Any status received, including 401 or 404, proves the endpoint is reachable; only 5xx fails,
  // e.g. 503 gives "the workspace answered 503".
  if (status != 0) {
    if (status >= 500 && status <= 599) return fmt::format("the workspace answered {}", status);
    return {};
  }
  // A status of 0 means no head arrived, so the error kind separates a time-out from a failed
  // connection.
  if (answer.error().kind == base::HttpError::Kind::timed_out) return "no answer in time";
  return "no connection";
}

// What the worktree step's blocking job gives: the worktree or why there is none, and the landed
// worktrees it swept away.
struct WorktreeStep {
  std::expected<WorktreeRecord, std::string> worktree;
  std::vector<fs::path> removed;
};

}  // namespace

// A JSON-RPC "initialize" request with id 1 and empty capabilities; probe_once reads only the
// status of the answer, never its body.
base::Json tool_probe_body() {
  base::Json client_info = base::Json::object();
  client_info["name"] = "veltrane-agent-host";
  client_info["version"] = "0.1.0";
  base::Json params = base::Json::object();
  params["protocolVersion"] = "2024-11-05";
  params["capabilities"] = base::Json::object();
  params["clientInfo"] = std::move(client_info);
  base::Json body = base::Json::object();
  body["jsonrpc"] = "2.0";
  body["id"] = 1;
  body["method"] = "initialize";
  body["params"] = std::move(params);
  return body;
}

std::string tool_endpoint_address(std::string_view workspace) {
  while (workspace.ends_with('/')) workspace.remove_suffix(1);
  return fmt::format("{}/mcp", workspace);
}

boost::asio::awaitable<std::expected<void, std::string>> probe_workspace_tools(std::string endpoint,
                                                                               std::string token,
                                                                               std::chrono::milliseconds limit,
                                                                               std::chrono::milliseconds pause) {
  base::HttpClientOptions options;
  options.total_timeout = limit;
  const base::HttpClient client(options);
  const std::string body = base::dump_json_compact(tool_probe_body());
  std::string reason;
  // At most two attempts, with `pause` between them; the error reports the last attempt's reason.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // The job refers to locals in the coroutine frame, which stays alive while run_blocking is
    // awaited.
    auto job = [&client, &endpoint, &token, &body, limit] { return probe_once(client, endpoint, token, body, limit); };
    reason = co_await base::async::run_blocking(std::move(job));
    if (reason.empty()) co_return std::expected<void, std::string>{};
  }
  co_return std::unexpected(fmt::format("veltrane tools unreachable: {}", reason));
}

boost::asio::awaitable<std::expected<base::Json, std::string>> start_agent_run(AgentSetupService& service,
                                                                               AgentRunRequest run) {
  if (!is_fit_id(run.agent_id)) co_return std::unexpected(std::string("invalid agent id"));
  // The board id is optional: an empty one skips the check.
  if (!run.board_id.empty() && !is_fit_id(run.board_id)) co_return std::unexpected(std::string("invalid board id"));

  const HostInterface& host = service.host();
  AgentHostSettings settings = host.load_agent_settings();
  const std::string endpoint = tool_endpoint_address(settings.workspace);
  std::optional<std::string> token = host.get_agent_token(settings.workspace, run.agent_id);
  // No token means the agent was never provisioned for this workspace on this computer.
  if (!token) {
    co_return std::unexpected(std::string("no credential for this agent on this computer - provision it first"));
  }

  const SetupTimings& timings = service.timings();
  // Probing comes before any folder or worktree work, so an unreachable workspace fails without
  // touching a checkout.
  auto reachable = co_await probe_workspace_tools(endpoint, *token, timings.tools_probe, timings.tools_probe_pause);
  if (!reachable) co_return std::unexpected(std::move(reachable.error()));

  std::vector<common::StorageRoot> roots = co_await fetch_repository_roots(service.backend(), host, run.folder);
  BoardFolder board;
  try {
    // The job captures copies so it owns its inputs on the blocking thread; an exception from
    // resolution becomes "cwd resolution failed: ...".
    auto find = [clone_roots = settings.clone_roots, roots = std::move(roots), repo = run.repo, folder = run.folder] {
      return resolve_board_folder(clone_roots, roots, repo, folder);
    };
    board = co_await base::async::run_blocking(std::move(find));
  } catch (const std::exception& failure) {
    co_return std::unexpected(fmt::format("cwd resolution failed: {}", failure.what()));
  }

  // The scope follows the task even when it runs without a worktree.
  const std::string tools_scope = run.task ? "task" : "board";
  // Dropping the task skips the worktree step, so the session opens in the board folder itself.
  if (run.no_worktree) run.task.reset();

  std::optional<std::expected<WorktreeRecord, std::string>> worktree;
  // A worktree is attempted only when a board folder was resolved and a task remains.
  if (board.folder && run.task) {
    std::vector<fs::path> all = co_await list_session_folders(service.pool());
    std::vector<fs::path> busy = co_await list_busy_session_folders(service.pool());
    // Without the setting nothing is swept: whether a branch is kept is the workspace's call.
    const std::optional<bool> keep_branches = co_await read_workspace_settings(service.backend());
    WorktreeStep step;
    try {
      auto job = [checkout = *board.folder, task = *run.task, lane_id = run.lane_id, all = std::move(all),
                  busy = std::move(busy), keep_branches]() mutable {
        WorktreeStep done{open_lane_task_worktree(checkout, task.key, task.branch, lane_id), {}};
        if (done.worktree && keep_branches) {
          // The new worktree is added to both folder lists before the sweep, marking it as a
          // folder in use.
          all.push_back(done.worktree->path);
          busy.push_back(done.worktree->path);
          done.removed = remove_landed_worktrees(checkout, all, busy, *keep_branches);
        }
        return done;
      };
      step = co_await base::async::run_blocking(std::move(job));
    } catch (const std::exception& failure) {
      co_return std::unexpected(fmt::format("worktree setup failed: {}", failure.what()));
    }
    // Sessions of swept worktrees are closed on the coroutine after the blocking job; a failed
    // worktree step leaves `removed` empty.
    co_await close_removed_worktree_sessions(service.pool(), std::move(step.removed));
    worktree = std::move(step.worktree);
  }

  std::string folder_kind = board.kind;
  std::optional<fs::path> working_folder = board.folder;
  // A failed worktree keeps the board's folder and kind, so the run still opens in the checkout.
  if (worktree && *worktree) {
    folder_kind = "worktree";
    working_folder = (*worktree)->path;
  }

  OpenSessionRequest open;
  open.cwd = std::move(working_folder);
  open.agent_key = run.agent_key;
  open.mcp_url = endpoint;
  open.session_token = std::move(*token);
  open.tool_set = tools_scope;
  open.session_text = run.agent_session_id;
  auto opened = co_await open_session(service.pool(), std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  base::Json answer = std::move(*opened);
  answer["cwd_kind"] = folder_kind;
  // A worktree failure does not fail the run: it appears as `worktree_error` when its reason is
  // non-empty, and no attempt adds neither key.
  if (worktree) {
    if (*worktree) {
      answer["worktree"] = worktree_record_json(**worktree);
    } else if (!worktree->error().empty()) {
      answer["worktree_error"] = worktree->error();
    }
  }
  co_return answer;
}

}  // namespace veltrane::host
