#include "agent-host/src/chat/sync.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent-host/src/log.hpp"
#include "base/async/strand.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using base::Json;

bool has_not_unique_field(const Json& data) {
  if (!data.is_object()) return false;
  for (const auto& [key, value] : data.items()) {
    if (value.is_object() && base::text_at(value, "code") == "validation_not_unique") return true;
  }
  return false;
}

}  // namespace

bool is_not_unique_error(const PbError& error) {
  if (has_not_unique_field(error.data)) return true;
  const Json& requests = base::json_member(error.data, "requests");
  if (!requests.is_object() && !requests.is_array()) return false;
  for (const auto& request : requests) {
    if (has_not_unique_field(base::json_member(base::json_member(request, "response"), "data"))) return true;
  }
  return false;
}

asio::awaitable<ChatSyncOutcome> attempt_chat_store(const std::shared_ptr<ChatThread>& thread,
                                                    const ChatSyncTimings& timings, bool quiet) {
  auto permit = thread->store_gate.try_acquire();
  if (!permit) {
    thread->store_again.exchange(true);
    co_return ChatSyncOutcome{};
  }
  const auto log_failure = [quiet](std::string line) {
    if (!quiet) log_agent_line(std::move(line));
  };

  // An adoption of this task's own that failed (or a lost record id) is made good before the
  // next store: otherwise the thread would stay unwritten until someone else adopts it.
  bool owed = false;
  std::string user;
  {
    auto state = co_await lock_chat_thread(*thread);
    if (state->ready) state->adoption_owed = false;
    owed = state->adoption_owed;
    user = state->user;
  }
  if (owed) {
    auto adopted = co_await load_thread_records(thread, user);
    if (!adopted) {
      log_failure(fmt::format("chat sync: adopting the thread failed: {}", adopted.error().display()));
      co_return ChatSyncOutcome{.failed = true};
    }
  }

  auto stored = co_await store_chat_thread(thread, timings.store);
  if (stored) co_return ChatSyncOutcome{.held_back = *stored};
  // A not-unique refusal is an answer that leads somewhere (an adoption): said even when quiet.
  const bool not_unique = is_not_unique_error(stored.error());
  if (!quiet || not_unique) {
    log_agent_line(fmt::format("chat sync: history sync failed: {}", stored.error().display()));
  }
  if (!not_unique) co_return ChatSyncOutcome{.failed = true};

  {
    auto state = co_await lock_chat_thread(*thread);
    user = state->user;
  }
  auto adopted = co_await load_thread_records(thread, user);
  if (!adopted) {
    log_failure(fmt::format("chat sync: adopting the thread failed: {}", adopted.error().display()));
    auto state = co_await lock_chat_thread(*thread);
    state->adoption_owed = true;
    co_return ChatSyncOutcome{.failed = true};
  }
  co_return ChatSyncOutcome{.adopted = true};
}

asio::awaitable<void> run_chat_sync(std::shared_ptr<base::async::Notifier> changed,
                                    std::weak_ptr<ChatThread> weak, ChatSyncTimings timings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = [&timer](std::chrono::milliseconds length) -> asio::awaitable<void> {
    timer.expires_after(length);
    co_await timer.async_wait(asio::use_awaitable);
  };
  // The pause of a task past its quick tries. It lasts its whole length whatever the chat does
  // meanwhile (a streaming turn changes it every moment; the next try stores all of that), and
  // ends early only when the backend is seen answering again. False when the thread is gone.
  auto slow_pause = [&changed, &weak, &timings]() -> asio::awaitable<bool> {
    const auto until = std::chrono::steady_clock::now() + timings.gave_up_pause;
    for (;;) {
      bool woken = false;
      co_await base::async::on_own_strand([&]() -> asio::awaitable<void> {
        asio::steady_timer slow(co_await asio::this_coro::executor);
        slow.expires_at(until);
        const auto first = co_await (changed->async_wait(asio::use_awaitable) || slow.async_wait(asio::use_awaitable));
        woken = first.index() == 0;
      });
      if (!woken) co_return true;
      const auto thread = weak.lock();
      if (!thread) co_return false;
      // Left set: the try it starts takes it, and keeps it when that try could not store.
      if (thread->store_at_once.load()) co_return true;
    }
  };
  for (;;) {
    co_await changed->async_wait(asio::use_awaitable);
    if (weak.expired()) co_return;
    co_await pause(timings.debounce);
    std::uint32_t failures = 0;
    for (;;) {
      auto thread = weak.lock();
      if (!thread) co_return;
      // This attempt shows whether the backend answers: a sign from before it is spent.
      const bool at_once = thread->store_at_once.exchange(false);
      const bool slow = failures >= timings.give_up_at;
      const ChatSyncOutcome outcome = co_await attempt_chat_store(thread, timings, slow);
      const bool again = thread->store_again.exchange(false);
      // A try that found the store gate taken showed nothing: the sign stays for the next one,
      // which the adoption's end then starts at once.
      if (again && at_once) thread->store_at_once.exchange(true);
      thread.reset();
      if (slow && again) {
        // The store gate was taken (an adoption runs), so nothing was tried: the task stays at
        // its slow pace, rather than start its quick tries over as though a store had worked.
        if (!co_await slow_pause()) co_return;
        continue;
      }
      if (!outcome.failed) {
        if (slow) {
          log_agent_line(fmt::format("chat sync: stored the thread again after {} tries", failures + 1));
        }
        failures = 0;
        if (outcome.held_back) {
          co_await pause(timings.held_back_pause);
        } else if (again || outcome.adopted) {
          // An adoption fires no change signal; rows it left unstored are written now.
          co_await pause(timings.again_pause);
        } else {
          break;
        }
        continue;
      }
      ++failures;
      if (failures >= timings.give_up_at) {
        // The backend is likely away for long: what is not stored yet (a turn's end) would be
        // lost with the next restart, so the task goes on at a slow pace rather than stop, and
        // quietly: one line now, one when a store works again.
        if (failures == timings.give_up_at) {
          log_agent_line(fmt::format("chat sync: storing the thread failed {} times in a row; trying again every {:g} s",
                                     failures, std::chrono::duration<double>(timings.gave_up_pause).count()));
        }
        if (!co_await slow_pause()) co_return;
        continue;
      }
      const auto& table = timings.retry_pauses;
      co_await pause(table.empty() ? timings.again_pause : table[std::min<std::size_t>(failures, table.size()) - 1]);
    }
  }
}

bool start_chat_sync(base::async::TaskGroup& group, const std::shared_ptr<ChatThread>& thread,
                     ChatSyncTimings timings) {
  return group.spawn(run_chat_sync(thread->changed, thread, std::move(timings)));
}

}  // namespace veltrane::host
