/*
 * Runs three host tasks over the shared HostState: adopting a chat session record whose agent runs
 * here, answering a task's change request with a report, and listing the roots a report may read.
 * SessionAdoptionGuard marks a session id in adopting_sessions for its lifetime, so a second
 * adoption of the same session, whether from a record or from a user message, ends at once. The
 * change report gathers folders from held chats and the board. It then builds the report through
 * run_blocking and sends an answer whether or not building failed.
 */
#include "agent-host/src/host/adoption.hpp"

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent-host/src/agent/changes.hpp"
#include "agent-host/src/host/held_chats.hpp"
#include "agent-host/src/host/session_adoption_guard.hpp"
#include "agent-host/src/host/state.hpp"
#include "agent-host/src/host_interface.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/pb/records.hpp"
#include "agent-host/src/relay/core.hpp"
#include "agent-host/src/relay/hold.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "base/async/blocking.hpp"
#include "base/json.hpp"
#include "common/path_rules.hpp"
#include "common/storage_roots.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Json;

SessionAdoptionGuard::SessionAdoptionGuard(HostState& state, std::string session_id)
    : state_(state), session_id_(std::move(session_id)) {
  // insert reports false when another adoption already holds the id; owns_ then stays false, and
  // the destructor leaves that entry alone.
  owns_ = state_.adopting_sessions.update(
      [&](std::unordered_set<std::string>& adopting) { return adopting.insert(session_id_).second; });
}

SessionAdoptionGuard::~SessionAdoptionGuard() {
  if (!owns_) return;
  state_.adopting_sessions.update([&](std::unordered_set<std::string>& adopting) { adopting.erase(session_id_); });
}

namespace {

// The text items of the list under `key`, in order.
std::vector<std::string> text_items(const Json& object, std::string_view key) {
  std::vector<std::string> items;
  const Json& list = base::json_member(object, key);
  // A missing or non-array member gives an empty list, and non-text items are skipped.
  if (!list.is_array()) return items;
  for (const Json& item : list) {
    if (item.is_string()) items.push_back(item.get<std::string>());
  }
  return items;
}

// Adds the folder unless the list names the same place already.
void add_task_folder(std::vector<fs::path>& folders, const std::string& folder) {
  for (const fs::path& known : folders) {
    // Compared with common::same_path in the host's path style, not by exact text.
    if (common::same_path(known.string(), folder, common::kHostPathStyle)) return;
  }
  folders.emplace_back(folder);
}

// The card a held chat works for; empty for a chat held by session.
std::string card_of(const HeldChat& held) {
  if (const auto* card = std::get_if<CardChatKey>(&held.key.value)) return card->card_id;
  return {};
}

// The repositories and task worktrees the host's sessions work in.
void add_session_repositories(const SessionState& session, std::vector<fs::path>& roots) {
  // A scratch working folder is skipped; the worktree's path and main folders are both added when
  // set.
  if (!session.cwd.empty() && session.cwd_kind != "scratch") roots.emplace_back(session.cwd);
  for (const std::string_view key : {"path", "main"}) {
    const std::string folder(base::text_at(session.worktree, key));
    if (!folder.empty()) roots.emplace_back(folder);
  }
}

}  // namespace

asio::awaitable<void> adopt_chat_session(std::shared_ptr<HostState> state, Json session_record) {
  const std::string id(base::text_at(session_record, "id"));
  if (id.empty()) co_return;
  SessionAdoptionGuard guard(*state, id);
  if (!guard.owns()) co_return;
  const HostContext& context = *state->context;
  const Json backend = base::json_member(session_record, "backend");
  const bool local = co_await is_session_for_local_agent(context, backend);
  if (!local) co_return;

  std::shared_ptr<HeldChat> held;
  const std::string card(base::text_at(backend, "card"));
  if (!card.empty()) {
    std::string card_id = card;
    auto card_record = co_await context.host_backend->get_card_board(std::move(card_id));
    if (!card_record) co_return;
    std::string board(base::text_at(*card_record, "board"));
    if (board.empty()) co_return;
    std::string card_key = card;
    held = co_await hold_chat_for_card(state, std::move(card_key), std::move(board));
  } else {
    std::string session_id = id;
    held = co_await hold_chat_for_session(state, std::move(session_id));
  }
  if (!held) co_return;
  const std::string served = co_await get_thread_agent_session_id(*held->thread);
  // A held chat that already serves this session needs nothing more; any other is resynced.
  if (served == id) co_return;
  co_await resync_held_chat(std::move(held));
}

asio::awaitable<void> report_task_changes(std::shared_ptr<HostState> state, Json change_request) {
  const HostContext& context = *state->context;
  const std::string id(base::text_at(change_request, "id"));
  const std::string card(base::text_at(change_request, "card"));
  std::vector<std::string> keys = text_items(change_request, "keys");
  std::vector<fs::path> places;
  for (std::string& place : text_items(change_request, "places")) places.emplace_back(std::move(place));

  std::vector<fs::path> folders;
  std::vector<fs::path> session_repositories;
  const std::vector<std::shared_ptr<HeldChat>> held_chats = co_await list_held_chats(state);
  // Every held chat adds its repositories to what may be read, but only chats of the request's
  // card add task folders.
  for (const std::shared_ptr<HeldChat>& held : held_chats) {
    const SessionState session = snapshot_session(*held->session);
    add_session_repositories(session, session_repositories);
    if (card_of(*held) != card) continue;
    if (!session.cwd.empty() && session.cwd_kind != "scratch") add_task_folder(folders, session.cwd);
  }

  const std::vector<std::string> ids = participant_ids(context.device_id, context.host_backend->helper_label());
  std::string folder_text = pick_local_folder(base::json_member(change_request, "folders"), ids);
  std::string board(base::text_at(change_request, "board"));
  std::vector<fs::path> allowed;
  // The roots callback is optional. Without it, only the session repositories make the board
  // folder readable, and the report gets an empty allowed list.
  if (state->change_report_roots) allowed = co_await state->change_report_roots();
  // The board's folder on this computer, as the request chooses it: read only where the report
  // may look anyway, or where one of this host's sessions works.
  std::vector<fs::path> readable = allowed;
  readable.insert(readable.end(), session_repositories.begin(), session_repositories.end());
  const std::optional<std::string> board_folder =
      co_await context.host_backend->resolve_board_folder(std::move(board), std::move(folder_text));
  // The board folder is used only when it resolves, is non-empty and place_is_allowed accepts it
  // against the readable roots.
  if (board_folder && !board_folder->empty() && place_is_allowed(fs::path(*board_folder), readable)) {
    add_task_folder(folders, *board_folder);
  }

  // The lists move into the task, which calls build_changes_report through
  // base::async::run_blocking.
  auto build = [folders = std::move(folders), keys = std::move(keys), places = std::move(places),
                allowed = std::move(allowed)] { return build_changes_report(folders, keys, places, allowed); };
  Json answer;
  std::optional<std::string> failure;
  try {
    answer = co_await base::async::run_blocking(std::move(build));
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "the changes could not be gathered";
  }
  // An exception becomes a failed answer carrying its text, so the request is still answered.
  if (failure) {
    answer = Json::object();
    answer["status"] = "failed";
    answer["message"] = std::move(*failure);
  }
  std::string request_id = id;
  auto sent = co_await context.host_backend->answer_change_request(std::move(request_id), std::move(answer));
  // A failed send is only logged; nothing here retries it.
  if (!sent) {
    log_agent_line(fmt::format("agent host: a task's changes did not reach the server: {}", sent.error().display()));
  }
}

asio::awaitable<std::vector<fs::path>> read_change_report_roots(const PbClient& backend, const HostInterface& host) {
  std::vector<fs::path> roots;
  // Roots come in this order: the clone roots from the agent settings, then the helper roots the
  // backend lists (read against the configured ones), then the configured paths. A failed listing
  // skips only its own part. Empty settings and configured entries are dropped, and repeats are
  // kept.
  for (const std::string& root : host.load_agent_settings().clone_roots) {
    if (!root.empty()) roots.emplace_back(root);
  }
  auto listed = co_await get_pb_json(backend, "/v1/helpers/roots");
  const std::map<std::string, std::string> configured = host.get_storage_roots();
  if (listed) {
    for (const common::StorageRoot& root :
         common::read_storage_roots(base::json_member(*listed, "items"), configured)) {
      roots.emplace_back(root.path);
    }
  }
  for (const auto& [name, path] : configured) {
    if (!path.empty()) roots.emplace_back(path);
  }
  co_return roots;
}

}  // namespace veltrane::host
