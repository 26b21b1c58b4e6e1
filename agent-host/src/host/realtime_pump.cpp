/*
 * Connects the backend's realtime stream to the host's event handling. The pump awaits each record
 * event's handling before taking the next message. Any other message spawns a resubscribe catch-up
 * in the host's task group, so the pump keeps reading. The ticker runs a plain catch-up pass each
 * period as a safety net.
 */
#include "agent-host/src/host/realtime_pump.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/host/catch_up.hpp"
#include "agent-host/src/host/held_chats.hpp"
#include "agent-host/src/host/kickoff_ask.hpp"
#include "agent-host/src/host/realtime_handler.hpp"
#include "agent-host/src/host/state.hpp"
#include "base/async/interval.hpp"

namespace veltrane::host {

namespace asio = boost::asio;

asio::awaitable<void> run_realtime_event_pump(RealtimeReceiver events, std::shared_ptr<HostState> state) {
  for (;;) {
    std::optional<RealtimeMessage> message = co_await events.async_receive();
    // An empty message means the channel closed, so the pump ends here.
    if (!message) co_return;
    if (auto* event = std::get_if<RealtimeEvent>(&*message)) {
      // Awaited rather than spawned, so events are handled one at a time in arrival order.
      co_await handle_realtime_event(state, std::move(event->collection), std::move(event->action),
                                     std::move(event->record));
    } else {
      state->tasks->spawn(run_resubscribe_catch_up(state));
    }
  }
}

asio::awaitable<void> run_resubscribe_catch_up(std::shared_ptr<HostState> state) {
  // A new subscription follows an outage as often as not: the held chats' stores that failed
  // meanwhile try again now, not at their slow pace.
  const auto chats = co_await list_held_chats(state);
  for (const auto& chat : chats) retry_held_chat_now(*chat->thread);
  co_await ask_kickoffs_soon(state);
  // Passing true asks for the reconnection look-back; the ticker passes false.
  co_await catch_up_missed_messages(state, true);
}

asio::awaitable<void> run_catch_up_ticker(std::shared_ptr<HostState> state, std::chrono::milliseconds period) {
  base::async::IntervalTimer timer(co_await asio::this_coro::executor, period);
  for (;;) {
    // The ticker waits before its first pass, so the first catch-up comes one period after the
    // start.
    co_await timer.tick();
    co_await catch_up_missed_messages(state, false);
  }
}

}  // namespace veltrane::host
