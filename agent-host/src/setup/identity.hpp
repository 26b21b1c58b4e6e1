// The agent's identity, token and board: before an agent works on this computer the set-up checks
// that it is one of the signed-in user's agents, that this computer keeps a valid token of the
// agent's own (minting and keeping a new one when there is none or the workspace refuses it), and
// that the agent is a member of the thread's board.
//
// Tokens are kept by the helper's token store through the host interface, under the workspace
// address (scope) and the agent id (name); this code never forms the store's key.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/setup/texts.hpp"
#include "base/json.hpp"

namespace veltrane::host {

class AgentSetupService;
class HostInterface;

// One of the user's agents as the agent list gave it, with `has_token` set to whether this
// computer keeps a token for it.
struct UserAgentEntry {
  std::string id;
  base::Json record;
};

// An id that may go into a request: 1 to 40 ASCII letters, digits, "_" or "-".
bool is_fit_id(std::string_view id);

// The entries of the list's items that have a text `id`, in order (anything but a list gives
// none); asks the token store once per entry.
std::vector<UserAgentEntry> collect_user_agents(const base::Json& agents, const HostInterface& host,
                                                const std::string& workspace);

const UserAgentEntry* find_agent_entry(const std::vector<UserAgentEntry>& entries, std::string_view agent_id);

// The mint request's body: name, scope, kind, machine, user_id in this order.
base::Json build_mint_body(std::string_view client_name, std::string_view machine, std::string_view agent_id);

// GET /api/user/agents and the agent's entry: "agent list failed: {}" or "this agent is not one of
// yours" (code "setup").
boost::asio::awaitable<std::expected<UserAgentEntry, SetupFailure>> check_agent_identity(
    const AgentSetupService& service, std::string agent_id);

// Makes sure a valid token of the agent is kept: a kept token is checked with GET
// {workspace}/v1/users/me; a missing one, or one answered 401 (deleted first), is minted anew and
// kept. One step per agent at a time. Gives the failure text.
boost::asio::awaitable<std::expected<void, std::string>> ensure_agent_token(AgentSetupService& service,
                                                                            std::string agent_id);

// Adds the agent to the board, once per process for each agent and board after the first success.
boost::asio::awaitable<std::expected<void, std::string>> add_agent_to_board(AgentSetupService& service,
                                                                            std::string agent_id,
                                                                            std::string board_id);

}  // namespace veltrane::host
