// The relay loop: one run answers one batch of user messages of a held chat on this computer,
// from its claim to the end of the agent's turn. It refuses to run twice at once for a chat,
// makes sure this computer may answer (the session's agent is one of this computer's, a kickoff
// was claimed here, nobody else claimed the message, the user did not withdraw it), claims the
// batch, builds one prompt from it, brings the agent session in line with the message (permission
// mode, view, working folder, board, model and effort), runs the turn under the run policy (or
// hands a card's chat to the kickoff start), then publishes the relay state, applies the relay
// configuration that arrived meanwhile and hands the messages queued meanwhile to the intake.
//
// A run neither polls nor sleeps; each wait is a lock, a backend call, an agent operation or the
// turn. Backend calls and agent operations run with no lock held.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace veltrane::host {

struct HeldChat;

// One run for `record` (the message the claim is about) and the rows of `batch` (none: the record
// alone). Ends at once when a run for the chat is under way; its rows then wait in `relay_cids`
// for that run's hand-back.
boost::asio::awaitable<void> run_relay_loop(base::Json record, std::optional<std::vector<base::Json>> batch,
                                            std::shared_ptr<HeldChat> held);

// The task body of an admitted message: the run, then the cid leaves `running_relay_keys` and the
// relay registry's admitted set.
boost::asio::awaitable<void> relay_loop_task(base::Json message, std::optional<std::vector<base::Json>> batch,
                                             std::string cid, std::shared_ptr<HeldChat> held);

// Spawns relay_loop_task in the chat's task group (the host's); returns at once.
void spawn_relay_loop_task(base::Json message, std::optional<std::vector<base::Json>> batch, std::string cid,
                           std::shared_ptr<HeldChat> held);

}  // namespace veltrane::host
