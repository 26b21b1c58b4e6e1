#include "agent-host/src/host/relay_heartbeat.hpp"

#include <vector>

#include "agent-host/src/host/state.hpp"
#include "agent-host/src/relay/agents.hpp"
#include "agent-host/src/relay/publish.hpp"
#include "base/async/interval.hpp"

namespace veltrane::host {

boost::asio::awaitable<void> run_relay_heartbeat_ticker(std::shared_ptr<HostState> state,
                                                        std::chrono::milliseconds period) {
  base::async::IntervalTimer timer(co_await boost::asio::this_coro::executor, period);
  for (;;) {
    std::vector<std::shared_ptr<HeldChat>> chats;
    {
      auto guard = co_await state->held_chats_lock.lock();
      chats = state->held_chats;
    }
    if (!chats.empty()) {
      // Reading the linked brands reads the agents file, and this computer's agents are picked
      // from a copy of the cached list: once per pass, not once per held chat.
      const HostContext& context = *state->context;
      const PassAgents agents{local_agent_ids(context.agent_cache, *context.host_backend)};
      for (auto& chat : chats) co_await publish_relay_now(chat, {}, agents);
    }
    co_await timer.tick();
  }
}

}  // namespace veltrane::host
