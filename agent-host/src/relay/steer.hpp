// Steering a running turn: a user message written while the chat's agent works goes into that
// turn instead of starting a new one. When the agent waits on questions it asked, the message
// stands for the user's reply: the open questions are answered (the last one with the message as
// its free-text answer when it takes one, the others declined) and the agent is told the person
// wrote this instead. Otherwise the message is sent as a steering text.
//
// The thread's lock and the turn lock are never held together nor across a call to the agent.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace veltrane::host {

struct TurnState;

// The texts wrapped around a steered message (trimmed first).
std::string steering_text(std::string_view message);
std::string redirect_text(std::string_view message);

// Puts the message into the running turn. True (steered) when the agent took it, or once the open
// questions are being answered; false when the message is blank, no turn runs, the turn is being
// cancelled, or the agent did not take the steering text. Never fails.
boost::asio::awaitable<bool> steer_running_turn(std::shared_ptr<TurnState> turn, std::string text);

}  // namespace veltrane::host
