// Kickoffs: a card task or an automation the workspace starts on a user's agent, arriving as a
// user row of a held chat. start_kickoff carries such a row (and any other row of a card's chat)
// from the built prompt to the end of its turn: the requested model and effort checked against
// what the agent offers here, the session's kind, the agent session opened (or the kickoff handed
// back when it cannot be), the fresh-context notice, the row's files staged, the turn run under
// the row's run policy and the session left to the warm lane.
//
// apply_agent_choice switches a held chat's session to another brand, model or effort; the relay
// run, the session-record handling and the remote permission level use it too.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace veltrane::host {

struct HeldChat;

// The row's `kickoff` or its `automation` is truthy.
bool is_kickoff_or_automation(const base::Json& row);

// "lane|model|effort" of a kickoff row (a non-empty kickoff push) that names a non-empty `lane`;
// the empty text otherwise.
std::string kickoff_lane_key(const base::Json& row);

// The reason given to the workspace when a kickoff's agent session would not open with the
// error `code`: "signin" for a signed-out or unlinked tool, "tools_unreachable", else
// "tool_failed".
std::string kickoff_hand_back_reason(std::string_view code);

// Runs `prompt` (built from `row` and the rows claimed with it) as the chat's next turn. Ends when
// the turn and the warm-lane step are over, or when the kickoff was handed back. Reports nothing:
// every failure is logged, posted as a notice or handed back.
boost::asio::awaitable<void> start_kickoff(std::string prompt, std::shared_ptr<HeldChat> chat, base::Json row);

// Switches the chat's session to `brand`, `model` and `effort` (each none: unchanged; a model of
// another brand switches the brand too). After a brand change the old agent session is dropped,
// so that the next turn opens one with the new brand.
boost::asio::awaitable<void> apply_agent_choice(std::shared_ptr<HeldChat> chat, std::optional<std::string> brand,
                                                std::optional<std::string> model,
                                                std::optional<std::string> effort);

}  // namespace veltrane::host
