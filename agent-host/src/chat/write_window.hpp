// The chat write window: one per agent host, shared by every chat thread, that caps record
// creations (session and message records) at 15 in any 5.2 s, so that many agents streaming at
// once do not flood the backend with new records. Updates, deletions and title changes are not
// counted.
//
// A store reserves its creations before it writes (reading the budget and taking it in one step,
// so two threads storing at once cannot overshoot it together); a write that succeeds stamps its
// creations with the instant it completed, one that fails gives its slots back.
//
// The window is shared fairly: a chat that asked for more than it got is noted as waiting, with
// what it still wants (at most a window's worth), and the slots it still wants are kept for it
// until it asks again: they are not given to the chats after it. Chats that got nothing come
// first, in the order they were held back; a chat that got part of what it asked for goes behind
// every waiting chat. So one chat with a long backlog, which comes back every window period,
// cannot take every freed slot while another chat's few rows wait: that chat is served at its
// next store. A waiting chat that does not come back within `claim_life` is forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.hpp"

namespace veltrane::host {

class ChatWriteReservation;

struct ChatWriteWindowTimings {
  std::chrono::nanoseconds length = std::chrono::seconds(5) + std::chrono::nanoseconds(200'000'000);
  std::size_t capacity = 15;
  // How long slots are kept for a waiting chat after its last ask: a held-back chat stores again
  // one window length later, so two lengths leave room for a slow store.
  std::chrono::nanoseconds claim_life = 2 * length;
};

// Names the chat that asks for slots (its thread); never dereferenced. Null: nobody in
// particular, who is never noted as waiting.
using ChatWriter = const void*;

class ChatWriteWindow {
 public:
  explicit ChatWriteWindow(const base::Clock& clock = base::system_clock(),
                           ChatWriteWindowTimings timings = {})
      : clock_(clock), timings_(timings) {}

  const base::Clock& clock() const { return clock_; }
  const ChatWriteWindowTimings& timings() const { return timings_; }

 private:
  friend class ChatWriteReservation;
  friend void record_chat_writes(ChatWriteWindow& window, std::size_t n);
  friend std::size_t chat_write_budget(ChatWriteWindow& window);
  friend std::size_t chat_writes_in_window(ChatWriteWindow& window);
  friend ChatWriteReservation reserve_chat_writes(ChatWriteWindow& window, std::size_t wanted,
                                                  ChatWriter writer);
  friend std::size_t chat_writers_waiting(ChatWriteWindow& window);

  // A chat held back: the slots kept for it, when it last asked, and whether it got some of what
  // it asked for when it was held back (then its own creations are in the window already).
  struct Claim {
    ChatWriter writer = nullptr;
    std::size_t slots = 0;
    std::chrono::steady_clock::time_point asked;
    bool served = false;
  };

  // Drops the instants that have aged out; under mutex_.
  void prune_locked(std::chrono::steady_clock::time_point now);

  const base::Clock& clock_;
  ChatWriteWindowTimings timings_;
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> instants_;  // under mutex_
  std::size_t reserved_ = 0;                                      // under mutex_
  std::vector<Claim> waiting_;  // under mutex_; in the order the chats were held back
};

// Creations granted ahead of a write. commit(n) stamps n of them (at most the granted count)
// with the current instant and gives the rest back; dropping it uncommitted gives all back.
class ChatWriteReservation {
 public:
  ChatWriteReservation() = default;
  ChatWriteReservation(ChatWriteReservation&& other) noexcept;
  ChatWriteReservation& operator=(ChatWriteReservation&& other) noexcept;
  ~ChatWriteReservation();

  std::size_t granted() const { return granted_; }
  void commit(std::size_t created);

 private:
  friend ChatWriteReservation reserve_chat_writes(ChatWriteWindow& window, std::size_t wanted,
                                                  ChatWriter writer);
  ChatWriteReservation(ChatWriteWindow* window, std::size_t granted) : window_(window), granted_(granted) {}
  void give_back();

  ChatWriteWindow* window_ = nullptr;
  std::size_t granted_ = 0;
};

// Appends the current instant n times (nothing for 0).
void record_chat_writes(ChatWriteWindow& window, std::size_t n);

// Drops the instants 5.2 s old or older and answers the creations still allowed: the capacity
// minus the instants left and the creations reserved, never below 0.
std::size_t chat_write_budget(ChatWriteWindow& window);

// Takes up to `wanted` creations of the budget in one step (possibly none), leaving the slots
// kept for the waiting chats ahead of `writer` (all of them for a writer not waiting). A writer
// that gets less than it wanted is noted as waiting (keeping its place when it got nothing
// again); one that gets all it wanted is no longer waiting.
ChatWriteReservation reserve_chat_writes(ChatWriteWindow& window, std::size_t wanted,
                                         ChatWriter writer = nullptr);

// The chats noted as waiting (for tests and logs).
std::size_t chat_writers_waiting(ChatWriteWindow& window);

// The instants still in the window (for tests and logs).
std::size_t chat_writes_in_window(ChatWriteWindow& window);

}  // namespace veltrane::host
