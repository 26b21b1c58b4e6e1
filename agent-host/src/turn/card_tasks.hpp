// The small background tasks around a turn's workspace calls: the card heartbeat of a running
// card task, the forwarder of a turn's usage reports, and the look-up of the coding tool's billing
// mode at the start of a turn. Each reaches the TurnState only through the handle it was given
// (weak for the forwarder, so a closed thread is not kept alive) and takes the turn lock only for
// a short update.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/turn/turn_state.hpp"
#include "base/async/channel.hpp"
#include "base/async/task.hpp"
#include "base/json.hpp"

namespace veltrane::host {

// Sends a card heartbeat every `period`, the first one period after the start, on a fixed
// schedule (a tick that falls due during a call follows as soon as it ends). Never ends by itself.
boost::asio::awaitable<void> run_card_heartbeat(std::string card_id, std::string agent_id,
                                                std::shared_ptr<TurnBackend> backend,
                                                std::chrono::milliseconds period);

// Starts run_card_heartbeat with the turn's backend and heartbeat period on the host's executor;
// the turn driver aborts it (drops the handle) when the turn ends.
base::async::TaskHandle start_card_heartbeat(const TurnState& turn, std::string card_id,
                                             std::string agent_id);

// Sends the reports of one turn's usage queue one at a time, in order, until the queue is closed
// and empty. A model-change report (one without "tokens") that the workspace answers with 404
// while its own turn still runs and before the turn's final flush is kept back in the turn as
// `deferred_usage`, replacing one kept before; every other report is sent once and dropped.
boost::asio::awaitable<void> forward_turn_usage(std::string card_id,
                                                base::async::ChannelReceiver<base::Json> reports,
                                                std::shared_ptr<TurnBackend> backend,
                                                std::weak_ptr<TurnState> turn);

// Asks the backend for the brand's billing mode and stores it as the turn's `billing` (an empty
// answer clears it), unless a newer turn than `turn_serial` has started meanwhile.
boost::asio::awaitable<void> fill_turn_billing(std::string brand, std::shared_ptr<TurnState> turn,
                                               std::uint64_t turn_serial);

// Starts fill_turn_billing in the host's task group for the turn that runs now. Call it after the
// turn's start (begin_turn). Nobody waits for it.
void start_turn_billing(const std::shared_ptr<TurnState>& turn, std::string brand);

}  // namespace veltrane::host
