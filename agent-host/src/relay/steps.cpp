/*
 * Posts relay notices into a chat thread and hands kickoffs back to the backend. Each notice is
 * appended during one short hold of the thread's lock, which is taken only after the checks that
 * need no lock. The hand-back records the cid under the relay mutex and releases it before the
 * backend call, so no wait happens while that mutex is held.
 */
#include "agent-host/src/relay/steps.hpp"

#include <mutex>
#include <utility>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/host_backend.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/relay/agents.hpp"
#include "agent-host/src/relay/context.hpp"
#include "agent-host/src/relay/kickoff.hpp"
#include "agent-host/src/relay/notices.hpp"
#include "agent-host/src/session/thread_session.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

asio::awaitable<void> post_fresh_context_notice(std::shared_ptr<HeldChat> chat, const Json& message, bool fresh) {
  // The checks that need no lock come first, so a turn that is not fresh never waits on the
  // thread.
  if (!fresh || is_kickoff_or_automation(message)) co_return;
  // A session reopened without history has nothing to summarise.
  if (!chat->session || read_session_counter(*chat->session) == 0) co_return;
  auto guard = co_await lock_chat_thread(*chat->thread);
  // The check and the append happen in one hold of the lock, so a notice that another task added
  // can be seen before this one is appended.
  if (!fresh_notice_is_latest(guard->messages)) guard->messages.push_back(fresh_context_notice_row());
}

asio::awaitable<void> post_relay_notice(std::string text, std::shared_ptr<HeldChat> chat) {
  auto guard = co_await lock_chat_thread(*chat->thread);
  guard->messages.push_back(plain_notice_row(text));
}

asio::awaitable<void> hand_back_kickoff(std::shared_ptr<HeldChat> chat, std::string cid, std::string kickoff_id,
                                        std::string reason) {
  // A kickoff refused for lack of room stays open to this computer: the relay may start it here
  // once a task ends.
  if (reason != kComputerCap) {
    // The lock_guard's scope ends before the co_await below, so the relay mutex is never held
    // across a suspension.
    std::lock_guard lock(chat->relay_mutex);
    chat->relay_book.handed_back_cids.insert(std::move(cid));
  }
  // The cid stays marked as handed back even when this deferral fails, because nothing undoes the
  // insert above.
  auto deferred = co_await chat->context->host_backend->defer_kickoff(std::move(kickoff_id), std::move(reason));
  if (!deferred) log_agent_line("agent host: could not hand the kickoff back: " + deferred.error().display());
}

std::string make_device_key() { return "device"; }

}  // namespace veltrane::host
