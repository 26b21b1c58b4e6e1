#include "agent-host/src/host/adopt_on_message.hpp"

#include <optional>
#include <string>
#include <utility>

#include "agent-host/src/host/catch_up.hpp"
#include "agent-host/src/host/held_chats.hpp"
#include "agent-host/src/host/session_adoption_guard.hpp"
#include "agent-host/src/host/state.hpp"
#include "agent-host/src/relay/agents.hpp"
#include "agent-host/src/relay/core.hpp"
#include "agent-host/src/relay/hold.hpp"
#include "base/json.hpp"
#include "base/time_format.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

namespace {

enum class Adoption { taken, declined, failed };

// A kickoff message that the workspace pushed: it may take a session that another computer
// relayed a moment ago.
bool is_pushed_kickoff(const Json& message) {
  const Json& extra = base::json_member(message, "extra");
  return base::truthy(base::find_key(extra, "kickoff")) && !base::text_at(extra, "kickoff_push").empty();
}

// Whether the session's agent runs here, asking for the user's agents once more when the cached
// list says no.
asio::awaitable<bool> targets_local_agent(const HostContext& context, const Json& backend) {
  if (session_targets_local_agent(backend, local_agent_ids(context.agent_cache, *context.host_backend))) co_return true;
  co_await refresh_user_agents(context.agent_cache, *context.host_backend, *context.clock);
  co_return session_targets_local_agent(backend, local_agent_ids(context.agent_cache, *context.host_backend));
}

asio::awaitable<Adoption> adopt_session_of(const std::shared_ptr<HostState>& state, const std::string& session_id,
                                           const Json& message) {
  const HostContext& context = *state->context;
  std::string wanted = session_id;
  auto record = co_await context.host_backend->get_session_relay(std::move(wanted));
  if (!record) co_return Adoption::failed;
  const Json backend = base::json_member(*record, "backend");
  if (!backend.is_object()) co_return Adoption::declined;
  if (!is_pushed_kickoff(message)) {
    const Json& relay_seen = base::json_member(*record, "relay_seen");
    if (!can_take_over_session(backend, relay_seen, context.device_id, base::unix_ms_now(*context.clock))) {
      co_return Adoption::declined;
    }
  }
  const bool local = co_await targets_local_agent(context, backend);
  if (!local) co_return Adoption::declined;

  std::shared_ptr<HeldChat> held;
  const std::string card(base::text_at(backend, "card"));
  if (!card.empty()) {
    std::string card_id = card;
    auto card_record = co_await context.host_backend->get_card_board(std::move(card_id));
    if (!card_record) co_return Adoption::failed;
    std::string board(base::text_at(*card_record, "board"));
    if (board.empty()) co_return Adoption::declined;
    std::string card_key = card;
    held = co_await hold_chat_for_card(state, std::move(card_key), std::move(board));
  } else if (base::text_at(backend, "kind") == "acp") {
    std::string key = session_id;
    held = co_await hold_chat_for_session(state, std::move(key));
  } else {
    co_return Adoption::declined;
  }
  if (!held) co_return Adoption::failed;
  std::string message_id(base::text_at(message, "id"));
  const RelayHoldTimings timings = state->hold_timings;
  const bool adopted = co_await adopt_session(std::move(held), std::move(message_id), timings);
  co_return adopted ? Adoption::taken : Adoption::failed;
}

// Forgets that a catch-up pass fed the message, so that the next pass that lists it feeds it again.
void forget_caught_up_message(HostState& state, const std::string& message_id) {
  state.catch_up.update([&](CatchUpState& catch_up) { catch_up.seen_messages.erase(message_id); });
}

}  // namespace

asio::awaitable<void> adopt_chat_on_user_message(std::shared_ptr<HostState> state, Json message_record) {
  const std::string session_id(base::text_at(message_record, "session"));
  if (session_id.empty()) co_return;
  if (base::text_at(message_record, "role") != "user") co_return;
  SessionAdoptionGuard guard(*state, session_id);
  if (!guard.owns()) co_return;
  const Adoption outcome = co_await adopt_session_of(state, session_id, message_record);
  // A failure of the backend or the relay is no decision: the next catch-up pass feeds the message
  // again.
  if (outcome == Adoption::failed) {
    const std::string message_id(base::text_at(message_record, "id"));
    if (!message_id.empty()) forget_caught_up_message(*state, message_id);
  }
}

}  // namespace veltrane::host
