/*
 * Turns a change the workspace made to a stored chat message into an answer record for an agent's
 * waiting ask or approval, and finds the asks and approvals of a chat's rows that still wait.
 * collect_remote_answer first checks the row with is_open_question. It then reads either an ask's
 * answers through remote_answers_of or an approval's choice mapped by remote_option.
 * open_relayed_asks filters rows and builds each record through pending_ask_of_message. No state
 * is kept; every function reads only its arguments.
 */
#include "agent-host/src/relay/remote_answers.hpp"

#include "agent-host/src/relay/core.hpp"

namespace veltrane::host {
namespace {

using base::Json;

// Two nested json_member lookups; callers test the result with truthy or is_string, so a row
// without `state` fails the same tests as one without a request id.
const Json& request_id_of(const Json& row) { return base::json_member(base::json_member(row, "state"), "request_id"); }

bool is_open_question(const Json& row, std::string_view kind) {
  return base::text_at(row, "kind") == kind && member_truthy(row, "acp") && base::truthy(request_id_of(row));
}

// The answers of an ask's remote answer; see collect_remote_answer.
std::optional<Json> remote_answers_of(const Json& remote, const Json& remote_answer) {
  // An object `remote_answer` holds the answers itself; any other value (the caller has checked it
  // is truthy, e.g. true) points to the message's own `answers`.
  const Json& answers = remote_answer.is_object() ? base::json_member(remote_answer, "answers")
                                                  : base::json_member(remote, "answers");
  // A null becomes none, so AskAnswer.answers never holds a JSON null.
  if (answers.is_null()) return std::nullopt;
  return answers;
}

}  // namespace

bool collect_remote_answer(const Json& remote, const Json& row, std::vector<RemoteAnswer>& answers) {
  // True is returned even when nothing is appended: it tells the caller the row was an open
  // question, answered or not.
  if (is_open_question(row, "ask")) {
    const Json& remote_answer = base::json_member(remote, "remote_answer");
    if (!base::truthy(remote_answer) || member_truthy(row, "decided")) return true;
    answers.push_back(AskAnswer{get_record_cid(row), remote_answers_of(remote, remote_answer)});
    return true;
  }
  if (is_open_question(row, "approval")) {
    std::string_view choice = base::text_at(remote, "remote_choice");
    if (choice.empty() || member_truthy(row, "decided")) return true;
    // e.g. "Allow_Once" or "maybe" gives "reject".
    answers.push_back(ApprovalAnswer{get_record_cid(row), std::string(remote_option(choice))});
    return true;
  }
  return false;
}

// Exact matches only; an empty or unknown choice falls through to the refusing option.
std::string_view remote_option(std::string_view choice) {
  if (choice == "allow_once") return "allow_once";
  if (choice == "allow_always") return "allow_always";
  return "reject";
}

std::optional<PendingAsk> pending_ask_of_message(const Json& row) {
  const Json& request_id = request_id_of(row);
  // Stricter than is_open_question: a numeric or empty id, though possibly truthy, gives no
  // pending ask.
  if (!request_id.is_string() || request_id.get_ref<const std::string&>().empty()) return std::nullopt;
  return PendingAsk{get_record_cid(row), request_id.get<std::string>(), base::json_member(row, "ask")};
}

std::vector<PendingAsk> open_relayed_asks(std::span<const Json> rows) {
  std::vector<PendingAsk> asks;
  for (const Json& row : rows) {
    // No request-id test here; pending_ask_of_message drops rows without a non-empty text id.
    if (base::text_at(row, "kind") != "ask" || !member_truthy(row, "acp") || member_truthy(row, "decided") ||
        member_truthy(row, "sending")) {
      continue;
    }
    if (auto ask = pending_ask_of_message(row)) asks.push_back(std::move(*ask));
  }
  return asks;
}

bool is_pending_relayed_approval(const Json& row) {
  // The reverse of is_open_question on the request id: only approvals whose id is falsy qualify.
  return base::text_at(row, "kind") == "approval" && member_truthy(row, "acp") && member_truthy(row, "relay") &&
         !member_truthy(row, "decided") && !base::truthy(request_id_of(row));
}

std::vector<std::string> relayed_approval_cids(std::span<const Json> rows) {
  std::vector<std::string> cids;
  for (const Json& row : rows) {
    if (is_pending_relayed_approval(row)) cids.push_back(get_record_cid(row));
  }
  return cids;
}

}  // namespace veltrane::host
