// Applying a chat-session record to a held chat: the workspace names the chat's agent, brand,
// model, effort and permission level in the record's `backend`, and asks through `relay_control`
// and `relay_config` for one-time actions and configuration changes. The application brings the
// chat's session and the relay's bookkeeping in line with the record; it never writes the record:
// it marks what the next heartbeat must write, starts the chat's relay state publisher and starts
// the control tasks (controls.hpp), none of which it waits for.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/chat/thread.hpp"
#include "base/json.hpp"

namespace veltrane::host {

// How old the relaying computer's `relay_seen` may get before the relay state is published again.
inline constexpr std::int64_t kRelaySeenRepublishMs = 25'000;
// How old a `relay_config` request may get and still be carried out.
inline constexpr std::int64_t kRelayConfigWindowMs = 120'000;

// Applies `record` (any JSON value; members of the wrong type count as absent) to the chat: the
// backend's agent, then once per record id the backend's level, brand, model and effort, then the
// relay fields (republishing, a turn shown that no longer runs here, the control and the
// configuration request). "Now" is read once.
boost::asio::awaitable<void> apply_session_record(std::shared_ptr<HeldChat> held, base::Json record);

}  // namespace veltrane::host
