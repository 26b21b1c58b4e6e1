// Closing a turn's agent requests: the user's decision on an approval message goes back to the
// agent, open requests are expired, and a running turn is stopped (its prompt cancelled and every
// open request of the agent released, so nothing of it stays waiting).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace veltrane::host {

struct TurnState;

// The message's `state`.`request_id` when it is a non-empty text.
std::optional<std::string> question_request_id(const base::Json& message);
// The request ids of the open requests of `kind` ("approval" or "ask"), in message order.
std::vector<std::string> open_question_request_ids(const std::vector<base::Json>& messages,
                                                   std::string_view kind);

// Answers the approval message `cid` with the chosen kind ("allow_once", "allow_always",
// "reject") and marks it "apply" or "skip" ("expired" when the answer failed). The message is
// claimed (`sending`) under the lock that finds it open, so a crossing time-out leaves it alone.
boost::asio::awaitable<void> apply_permission_decision(TurnState& turn, std::string cid, std::string kind);

// Drops the turn's permission records, marks every open request of the thread "expired" and
// answers the agent's requests behind them as cancelled.
boost::asio::awaitable<void> expire_pending_asks(TurnState& turn);

// Stops the running turn once: cancel requested, open requests expired, the agent's prompt
// cancelled, and each open approval answered cancelled and each open form {"action": "cancel"}.
boost::asio::awaitable<void> stop_turn(TurnState& turn);

}  // namespace veltrane::host
