/*
 * Builds a held chat in dependency order: the chat thread, then the session attached to it, then
 * the turn state over both, and finally the held chat that owns all three. A card chat key gives
 * the session its card and board ids; other keys give none. The turn's notifier asks the chat's
 * relay publisher to run each time the turn reports.
 */
#include "agent-host/src/relay/chat_open.hpp"

#include <utility>

#include "agent-host/src/relay/context.hpp"
#include "agent-host/src/relay/controls.hpp"
#include "agent-host/src/session/thread_session.hpp"

namespace veltrane::host {

std::shared_ptr<HeldChat> open_chat_thread(std::shared_ptr<const HostContext> context, ChatKey key,
                                           ChatThreadHandles handles, ChatThreadTimings timings) {
  auto thread = new_chat_thread(context->device_id, std::move(handles.store), record_hooks_for(key),
                                std::move(handles.write_window));
  // Sync starts only when a task group is given, and it starts before `handles.tasks` is moved
  // into the turn.
  if (handles.tasks) start_chat_sync(*handles.tasks, thread, timings.sync);

  std::optional<std::pair<std::string, std::string>> card_and_board;
  if (const auto* card = std::get_if<CardChatKey>(&key.value)) card_and_board.emplace(card->card_id, card->board_id);
  auto session = new_thread_session(std::move(handles.sessions), std::move(handles.setup), std::move(card_and_board));
  attach_chat_thread(*session, thread);

  auto turn = new_turn_state(TurnStateParts{.language = context->locale,
                                            .device_name = context->helper_name,
                                            .chat_thread = thread,
                                            .session = session,
                                            .backend = std::move(handles.turn_backend),
                                            .tasks = std::move(handles.tasks),
                                            .timings = timings.turn,
                                            .clock = context->clock});
  if (handles.agent_events) set_turn_handle(*turn, std::move(*handles.agent_events));

  auto held = make_held_chat(std::move(key), std::move(context), std::move(thread));
  held->session = std::move(session);
  held->turn = turn;

  // Only a weak handle: the turn must never keep a dropped chat alive.
  set_turn_notifier(*turn, [weak = std::weak_ptr<HeldChat>(held)] {
    // After the chat is destroyed, the lock fails and the notifier does nothing.
    const std::shared_ptr<HeldChat> chat = weak.lock();
    if (!chat) return;
    const RelayOperations& ops = relay_operations_of(*chat);
    if (ops.spawn_relay_publisher) ops.spawn_relay_publisher(held_chat_handle(*chat));
  });
  return held;
}

}  // namespace veltrane::host
