// The relay's heartbeat: for one held chat, one update of its chat-session record that tells the
// workspace the chat is alive here (`relay_seen`), which agent and computer serve it (`backend`,
// `origin_machine`), that the workspace's requests were taken (`relay_config`, `relay_control`
// null) and the state of the session and its running turn (`relay_state`). Writes that would
// carry nothing new are left out, failed writes back off, a record gone from the workspace is
// tried only now and then.
//
// Heartbeats of one chat never overlap: publish_relay_now runs them under the chat's
// `publisher_lock`, taken only without waiting, and a request made meanwhile (`publish_wanted`)
// is served by the task that holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/relay/core.hpp"
#include "base/json.hpp"

namespace veltrane::host {

struct HeldChat;

struct RelayHeartbeatTimings {
  // Failed writes wait this long, doubled for each further failure, up to `backoff_max`.
  std::chrono::seconds backoff_first{25};
  std::chrono::seconds backoff_max{300};
  // The wait for a chat whose session record is gone from the workspace.
  std::chrono::seconds gone{300};
  // An update that carries nothing but `relay_seen` is not sent this soon after a success.
  std::chrono::seconds quiet{20};
};

// The wait after a failed write: `gone` for a vanished record, else 25 s doubled per failure
// after the first (none counts as one), at most 300 s.
std::chrono::seconds heartbeat_backoff(bool gone, std::uint32_t failures, const RelayHeartbeatTimings& timings = {});

// The ids of this computer's agents (local_agent_ids) as a heartbeat pass read them, once for
// all of its chats; `ids` none while the agent cache holds no list.
struct PassAgents {
  std::optional<std::vector<std::string>> ids;
};

// What this computer would publish as the session's `backend`: kind "acp", the card of a card's
// chat, the agent's brand (the cached agent's pick, else the session's), agent, its name, this
// device, model, effort and a non-empty level.
base::Json build_backend_picks(const HeldChat& chat);

// The picks merged into the stored `backend`: the workspace's own assistant ("server") stays as
// stored; a stored `computer` or `picked` the picks lack is kept; a stored agent other than the
// picked one is kept with its truthy name and brand and its model, effort and level texts.
base::Json merge_backend_picks(const base::Json& stored, const base::Json& picks);

// The session's modes, current mode, brand and the brand's model ids as this host keeps them.
base::Json build_relay_state(const HeldChat& chat);

// One heartbeat of the chat. Only under the chat's `publisher_lock`. Failures are logged and
// counted, never returned. `agents`: this computer's agents when the caller has read them
// already, else they are read here (with the backend's linked_brands).
boost::asio::awaitable<void> run_relay_heartbeat(std::shared_ptr<HeldChat> chat,
                                                 RelayHeartbeatTimings timings = {},
                                                 std::optional<PassAgents> agents = std::nullopt);

// Asks for a heartbeat of the chat and runs heartbeats until none is wanted any more, unless
// another task runs them already (that task then runs one more). `agents` as for
// run_relay_heartbeat.
boost::asio::awaitable<void> publish_relay_now(std::shared_ptr<HeldChat> chat, RelayHeartbeatTimings timings = {},
                                               std::optional<PassAgents> agents = std::nullopt);

}  // namespace veltrane::host
