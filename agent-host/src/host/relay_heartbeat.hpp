// The host's relay heartbeat task, which walks the chats the host holds.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace veltrane::host {

struct HostState;

// The host's relay heartbeat task: at once and then every `period` (missed periods made up at
// once), publish_relay_now for each held chat in turn. Runs until aborted. The backend's
// linked_brands and the cached agents this computer serves are read once per pass, not once per
// chat, and so a change to them is seen at the next pass.
boost::asio::awaitable<void> run_relay_heartbeat_ticker(std::shared_ptr<HostState> state,
                                                        std::chrono::milliseconds period);

}  // namespace veltrane::host
