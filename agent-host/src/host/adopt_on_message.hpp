// Taking a chat session on when a user writes into it and no held chat here holds it: the session
// is read from the workspace, taken only when its agent runs on this computer and no other
// computer relays it right now (a kickoff message may take it at once), and handed with the
// message to the relay's adoption.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace veltrane::host {

struct HostState;

// Spawned for a new `ai_chat_messages` record of a session no held chat holds; never fails, logs
// nothing. At most one adoption per session runs at a time: a second one for the same session ends
// at once. When the session would have been taken but a backend read or the adoption itself
// failed, the message's id is forgotten by the catch-up, so that its next pass feeds it again.
boost::asio::awaitable<void> adopt_chat_on_user_message(std::shared_ptr<HostState> state, base::Json message_record);

}  // namespace veltrane::host
