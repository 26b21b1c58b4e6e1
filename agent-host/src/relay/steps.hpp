// Small steps of a relay run: the notice that the agent started without the earlier conversation,
// any other notice the relay posts into a chat, and handing a kickoff back to the workspace when
// this computer cannot run it.
//
// Notices are appended under the chat thread's lock and reach the backend with the thread's next
// store; posting one does not wake the thread's sync task. Nothing here fails.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace veltrane::host {

struct HeldChat;

// When `fresh` (the agent session of the coming turn was opened anew), the row `message` is
// neither a kickoff nor an automation and the reopened session was given chat history (its
// replay counter is not 0): appends the fresh-context notice, unless one already stands after the
// agent's last answer.
boost::asio::awaitable<void> post_fresh_context_notice(std::shared_ptr<HeldChat> chat, const base::Json& message,
                                                       bool fresh);

// Appends {"role": "notice", "content": text} at the end of the chat's rows.
boost::asio::awaitable<void> post_relay_notice(std::string text, std::shared_ptr<HeldChat> chat);

// Asks the workspace to defer the kickoff `kickoff_id` with `reason`. The kickoff message's `cid`
// counts as settled here first (the relay takes it up no more), except for the reason
// "computer_cap": a kickoff this computer was too busy for may still start here later. A failure
// is logged once and not retried.
boost::asio::awaitable<void> hand_back_kickoff(std::shared_ptr<HeldChat> chat, std::string cid,
                                               std::string kickoff_id, std::string reason);

// "device": the key of the one-entry object the relay builds from a message's device.
std::string make_device_key();

}  // namespace veltrane::host
