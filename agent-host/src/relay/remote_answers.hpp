// Answers from the workspace to an agent's asks and approvals. When an agent run here asks the
// user a question (an "ask" row) or for permission (an "approval" row), the user may answer in
// the web application on any device; the answer arrives as a change of the stored chat message
// (`remote_answer` for an ask, `remote_choice` for an approval). These functions turn such a
// change into an answer record for the agent's waiting request, and find the asks and approvals
// that still wait.
//
// Rows and changed messages are read with the stored record's `extra` members at their top level
// (as a chat thread holds them). Pure: the caller holds whatever lock guards the rows. Nothing
// fails; members of the wrong kind count as absent.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace veltrane::host {

// The user's answer to an ask: the row's cid and the answers (none when there are none).
struct AskAnswer {
  std::string cid;
  std::optional<base::Json> answers;

  friend bool operator==(const AskAnswer&, const AskAnswer&) = default;
};

// The user's choice for an approval: "allow_once", "allow_always" or "reject".
struct ApprovalAnswer {
  std::string cid;
  std::string option;

  friend bool operator==(const ApprovalAnswer&, const ApprovalAnswer&) = default;
};

using RemoteAnswer = std::variant<AskAnswer, ApprovalAnswer>;

// An ask whose agent request still waits.
struct PendingAsk {
  std::string cid;
  std::string request_id;
  base::Json ask;  // null when the row has none

  friend bool operator==(const PendingAsk&, const PendingAsk&) = default;
};

// Whether `row` is an open question of a local agent (kind "ask" or "approval", truthy `acp`,
// truthy `state.request_id`); when it is, and `remote` (the message as the workspace now holds
// it) carries an answer, and the row is not decided yet, appends one answer record to `answers`.
//
// An ask's answers are read from `remote_answer.answers` when `remote_answer` is an object (an
// object without `answers` gives none), else from the message's own `answers` when
// `remote_answer` is otherwise truthy. An approval's option is remote_option of a non-empty
// `remote_choice` text.
bool collect_remote_answer(const base::Json& remote, const base::Json& row, std::vector<RemoteAnswer>& answers);

// "allow_once" and "allow_always" as they are; every other text, letter case included, "reject".
std::string_view remote_option(std::string_view choice);

// The row's waiting ask: when `state.request_id` is a non-empty text.
std::optional<PendingAsk> pending_ask_of_message(const base::Json& row);

// The asks of local agents that are neither decided nor being sent and still wait, in row order.
std::vector<PendingAsk> open_relayed_asks(std::span<const base::Json> rows);

// A relayed approval of a local agent, not decided, whose agent request is gone (no truthy
// `state.request_id`).
bool is_pending_relayed_approval(const base::Json& row);

// The cids (empty when not a text) of the rows for which is_pending_relayed_approval holds.
std::vector<std::string> relayed_approval_cids(std::span<const base::Json> rows);

}  // namespace veltrane::host
