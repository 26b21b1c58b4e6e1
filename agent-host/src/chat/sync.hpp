// The sync task of a chat thread: one per thread, for the thread's whole life. Code that changes
// the thread fires its change signal; the task waits a moment (coalescing bursts), stores the
// thread, and stores again when more changes came in, when the write window held rows back, after
// an adoption, or after a failure with a growing pause (1, 2, 4, 8, 16, then 30 s). From the 13th
// failure in a row on it tries once a minute, however often the thread changes meanwhile (each try
// stores the thread as it is then), or at once when the backend is seen answering again
// (retry_held_chat_now); it logs one line when it slows down and one when a store works again.
//
// The task holds the thread only through a weak handle and ends once the thread is gone (the
// thread's end wakes it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/chat/storing.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "base/async/notifier.hpp"
#include "base/async/task_group.hpp"

namespace veltrane::host {

struct ChatSyncTimings {
  std::chrono::milliseconds debounce{500};
  // The write window's length: held-back rows are tried again after it.
  std::chrono::milliseconds held_back_pause{5'200};
  // After finding the store gate taken, or after an adoption.
  std::chrono::milliseconds again_pause{500};
  // The pause after the n-th failure in a row; the last entry repeats.
  std::vector<std::chrono::milliseconds> retry_pauses{
      std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
      std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(30)};
  // The failure in a row from which on the task tries only every `gave_up_pause` (changes do not
  // shorten it), or at once when the backend is seen answering again.
  std::uint32_t give_up_at = 13;
  std::chrono::milliseconds gave_up_pause{60'000};
  ChatStoreTimings store;
};

// What one store attempt came to.
struct ChatSyncOutcome {
  bool held_back = false;
  bool adopted = false;
  bool failed = false;
};

// Whether a store error says that a value that must be unique is taken (the thread's records were
// written elsewhere): a field error with the code "validation_not_unique" directly in the error's
// data, or in one of a batch's failed requests (data.requests.<i>.response.data).
bool is_not_unique_error(const PbError& error);

// One attempt: tries the store gate (without waiting), adopts first when an adoption is owed,
// stores, and adopts the stored records after a not-unique refusal. `quiet`: failures are not
// logged (a task past its quick tries has said once that it slowed down).
boost::asio::awaitable<ChatSyncOutcome> attempt_chat_store(const std::shared_ptr<ChatThread>& thread,
                                                           const ChatSyncTimings& timings, bool quiet);

boost::asio::awaitable<void> run_chat_sync(std::shared_ptr<base::async::Notifier> changed,
                                           std::weak_ptr<ChatThread> thread, ChatSyncTimings timings);

// Starts the thread's sync task in the host's task group; false when the group is closed.
bool start_chat_sync(base::async::TaskGroup& group, const std::shared_ptr<ChatThread>& thread,
                     ChatSyncTimings timings = {});

}  // namespace veltrane::host
