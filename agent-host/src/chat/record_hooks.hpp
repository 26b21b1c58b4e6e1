// How a chat thread recognises, finds and creates its `ai_chat_sessions` record without knowing
// what kind of chat it is. The chat's opening builds one set of hooks from its key and hands it to
// the chat thread, which keeps it for its whole life: the adoption of stored records lists the
// user's sessions with `session_filter`, picks the thread's record with `pick_session` and asks
// `accept_session`; the store builds a missing record from `new_session_body`.
//
// A card's chat recognises its record by the card that the record's `backend` names; a session's
// chat by the record id. Each hook holds its own copy of the key's text, so a set may be copied
// and called from any thread; no hook blocks or fails, except that a filter value that cannot be
// bound safely is refused.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent-host/src/pb/client.hpp"
#include "base/json.hpp"

namespace veltrane::host {

struct ChatRecordHooks {
  // The backend filter of the user's session records that may be the thread's, bound with
  // bind_filter_params; its PbError when the user id cannot be written into a filter safely.
  std::function<std::expected<std::string, PbError>(std::string_view user_id)> session_filter;
  // A copy of the first listed record that is the thread's (the list comes most recent first).
  std::function<std::optional<base::Json>(std::span<const base::Json> sessions)> pick_session;
  // A new object each call: {"backend": {"kind": "acp"[, "card": card id]}}.
  std::function<base::Json()> new_session_body;
  // Whether a picked record may become the thread's; every picked record may.
  std::function<bool(const base::Json& session)> accept_session;
};

// The hooks of a card's chat: records whose `backend.card` is the text `card_id`. The key's board
// plays no part.
ChatRecordHooks card_record_hooks(std::string card_id);

// The hooks of a chat session's chat: the record whose `id` is the text `session_id`, compared
// byte for byte.
ChatRecordHooks session_record_hooks(std::string session_id);

}  // namespace veltrane::host
