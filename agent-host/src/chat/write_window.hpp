// The chat write window: one per agent host, shared by every chat thread, that caps record
// creations (session and message records) at 15 in any 5.2 s, so that many agents streaming at
// once do not flood the backend with new records. Updates, deletions and title changes are not
// counted.
//
// A store reserves its creations before it writes (reading the budget and taking it in one step,
// so two threads storing at once cannot overshoot it together); a write that succeeds stamps its
// creations with the instant it completed, one that fails gives its slots back.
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
};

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
  friend ChatWriteReservation reserve_chat_writes(ChatWriteWindow& window, std::size_t wanted);

  // Drops the instants that have aged out; under mutex_.
  void prune_locked(std::chrono::steady_clock::time_point now);

  const base::Clock& clock_;
  ChatWriteWindowTimings timings_;
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> instants_;  // under mutex_
  std::size_t reserved_ = 0;                                      // under mutex_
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
  friend ChatWriteReservation reserve_chat_writes(ChatWriteWindow& window, std::size_t wanted);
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

// Takes up to `wanted` creations of the budget in one step (possibly none).
ChatWriteReservation reserve_chat_writes(ChatWriteWindow& window, std::size_t wanted);

// The instants still in the window (for tests and logs).
std::size_t chat_writes_in_window(ChatWriteWindow& window);

}  // namespace veltrane::host
