// HostBackend: the one interface through which the agent host's tasks and the relay reach the
// workspace's backend for the records they share (chat sessions and messages, cards, the board's
// repository, kickoffs, change requests, the user's agents), and ask a few questions about this
// computer (the user's devices as presence shows them, which coding tools are linked here, this
// computer's helper id, the model ids last reported for a brand). The agent host implements it
// once over its shared services (host/services.hpp); tests use recording fakes.
//
// Every operation may be called from any task at any time, also concurrently. Operations that
// wait are awaitables; the others answer at once from local state. Backend failures are the
// backend client's PbError, passed on unchanged; no operation logs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/pb/client.hpp"
#include "agent-host/src/pb/records.hpp"
#include "base/json.hpp"

namespace veltrane::host {

template <class T>
using BackendResult = boost::asio::awaitable<std::expected<T, PbError>>;

class HostBackend {
 public:
  virtual ~HostBackend() = default;

  // The `ai_chat_sessions` record with only `id`, `backend` and `relay_seen`.
  virtual BackendResult<base::Json> get_session_relay(std::string session_id) = 0;
  // The `ai_chat_messages` record with only `id` and `extra`.
  virtual BackendResult<base::Json> get_message_extra(std::string message_id) = 0;
  // PATCH of the `ai_chat_sessions` record with `fields` as its body; the answer is dropped.
  virtual BackendResult<void> update_chat_session(std::string session_id, base::Json fields) = 0;
  // The `cards` record with only `id` and `board`.
  virtual BackendResult<base::Json> get_card_board(std::string card_id) = 0;
  // The `remote_url` of the board's only git repository; the empty text when the board has none
  // or several, when the value is no text, and when the request fails.
  virtual boost::asio::awaitable<std::string> board_repository_url(std::string board_id) = 0;
  // Claims a kickoff for this device; the backend's answer unchanged.
  virtual BackendResult<base::Json> claim_kickoff(std::string kickoff_id, std::string device_id) = 0;
  // Hands a kickoff back to the workspace with the reason.
  virtual BackendResult<void> defer_kickoff(std::string kickoff_id, std::string reason) = 0;
  // The kickoffs waiting for this user's devices (the answer's `items`; empty when not a list).
  virtual BackendResult<std::vector<base::Json>> list_my_kickoffs() = 0;
  // The user's chat sessions active at or after `since` (a backend date-time text), most recently
  // active first, each with only `id` and `backend`: every page of 50 (the caller bounds `since`).
  virtual BackendResult<std::vector<base::Json>> list_recent_sessions(std::string since) = 0;
  // The session's messages created at or after `since`, by seq: every page of 200.
  virtual BackendResult<std::vector<base::Json>> list_messages_since(std::string session_id,
                                                                      std::string since) = 0;
  // The same messages handed to `visit` a page at a time as they are read, none of them kept by
  // the walk, so that a caller that keeps a few of them never holds them all; on failure the pages
  // handed on so far are not the whole list. By default the whole list as one page.
  virtual BackendResult<void> visit_messages_since(std::string session_id, std::string since,
                                                   RecordPageVisitor visit) {
    auto all = co_await list_messages_since(std::move(session_id), std::move(since));
    if (!all) co_return std::unexpected(std::move(all.error()));
    visit(*all);
    co_return std::expected<void, PbError>{};
  }

  // The `agents` array of GET /api/user/agents, one JSON object per agent of the user; the
  // failure text ("agent list failed: ...") when the list cannot be read.
  virtual boost::asio::awaitable<std::expected<std::vector<base::Json>, std::string>> list_user_agents() = 0;

  // The user's devices as the shared presence object holds them, sorted; read from the backend
  // at most once in a while (the snapshot is reused while it is young), the last snapshot (or
  // nothing) when the read fails. Never fails.
  virtual boost::asio::awaitable<std::vector<base::Json>> presence_snapshot() = 0;

  // Brand id ("claude", "codex", "antigravity", "cursor", "grok") -> true when the coding tool is
  // linked on this computer.
  virtual base::Json linked_brands() const = 0;

  // This computer's helper id in the workspace.
  virtual std::string helper_label() const = 0;

  // A copy of the list of texts the host keeps under `name` (for a brand id: the brand's model
  // ids as last reported); empty when it keeps none.
  virtual std::vector<std::string> lookup_cached_list(std::string_view name) const = 0;

  // Sends the answer to a change request of the workspace; the answer of the backend is dropped.
  virtual BackendResult<void> answer_change_request(std::string request_id, base::Json answer) = 0;

  // Downloads the workspace file at `file_path` ("/api/files/...") into the `attachments` folder
  // of the working folder of the agent session kept under `session_key`, named after the file
  // record and `file_name`; the staged path relative to that working folder
  // ("attachments/{record id}-{name}"), or the failure's text.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> stage_attachment(
      std::string session_key, std::string file_path, std::string file_name) = 0;

  // The folder on this computer that an agent of the board works in: the board's folder text (a
  // path, "~/...", or a storage-root reference) when it opens here, else a clone of the board's
  // only repository under the clone roots; none when the agent works in a scratch folder. The
  // workspace's roots are asked for only for a root reference. Never fails.
  virtual boost::asio::awaitable<std::optional<std::string>> resolve_board_folder(std::string board_id,
                                                                                  std::string folder) = 0;
};

}  // namespace veltrane::host
