/*
 * Enforces a shared limit on creations over a sliding window. instants_ holds the stamps of
 * completed creations, reserved_ counts slots granted but not yet committed, and waiting_ queues
 * the chats that were held back. Every query prunes expired stamps and claims under the mutex
 * before it reads anything. Reservations hand their slots back when they are committed or dropped.
 */
#include "agent-host/src/chat/write_window.hpp"

#include <algorithm>
#include <utility>

namespace veltrane::host {

void ChatWriteWindow::prune_locked(std::chrono::steady_clock::time_point now) {
  // An instant exactly one length old is already out of the window.
  std::erase_if(instants_, [&](auto instant) { return now - instant >= timings_.length; });
  // A chat that did not come back (closed, or nothing left to create) keeps no slots.
  std::erase_if(waiting_, [&](const Claim& claim) { return now - claim.asked >= timings_.claim_life; });
}

// Stamps without a reservation and without pruning; expired stamps are removed at the next query.
void record_chat_writes(ChatWriteWindow& window, std::size_t n) {
  if (n == 0) return;
  const auto now = window.clock_.steady_now();
  std::lock_guard lock(window.mutex_);
  window.instants_.insert(window.instants_.end(), n, now);
}

std::size_t chat_write_budget(ChatWriteWindow& window) {
  const auto now = window.clock_.steady_now();
  std::lock_guard lock(window.mutex_);
  window.prune_locked(now);
  const std::size_t used = window.instants_.size() + window.reserved_;
  // Saturates at 0 when stamps and reservations reach or pass the capacity.
  return used >= window.timings_.capacity ? 0 : window.timings_.capacity - used;
}

std::size_t chat_writes_in_window(ChatWriteWindow& window) {
  const auto now = window.clock_.steady_now();
  std::lock_guard lock(window.mutex_);
  window.prune_locked(now);
  return window.instants_.size();
}

std::size_t chat_writers_waiting(ChatWriteWindow& window) {
  const auto now = window.clock_.steady_now();
  std::lock_guard lock(window.mutex_);
  window.prune_locked(now);
  return window.waiting_.size();
}

ChatWriteReservation reserve_chat_writes(ChatWriteWindow& window, std::size_t wanted, ChatWriter writer) {
  const auto now = window.clock_.steady_now();
  std::lock_guard lock(window.mutex_);
  window.prune_locked(now);
  auto& waiting = window.waiting_;
  // A null writer finds no claim, so every waiting claim counts as ahead of it.
  auto own = writer ? std::find_if(waiting.begin(), waiting.end(), [writer](const auto& c) { return c.writer == writer; })
                    : waiting.end();
  std::size_t kept = 0;  // for the chats held back before this one
  // For example, capacity 15, 10 stamps and one earlier claim of 3 slots leave a budget of 2.
  for (auto it = waiting.begin(); it != own; ++it) kept += it->slots;
  const std::size_t used = window.instants_.size() + window.reserved_ + kept;
  const std::size_t budget = used >= window.timings_.capacity ? 0 : window.timings_.capacity - used;
  const std::size_t granted = std::min(wanted, budget);
  window.reserved_ += granted;

  if (writer) {
    // Capped at the capacity: wanting 20 and getting 2 queues a claim of 15, not 18.
    const std::size_t still = std::min(wanted - granted, window.timings_.capacity);
    if (still == 0) {
      if (own != waiting.end()) waiting.erase(own);
    } else if (own != waiting.end() && granted == 0) {
      // Nothing this time either: it keeps its place.
      own->slots = still;
      own->asked = now;
    } else {
      if (own != waiting.end()) waiting.erase(own);
      if (granted > 0) {
        // Served in part: behind every chat that waits.
        waiting.push_back({writer, still, now, true});
      } else {
        // Served nothing yet: ahead of the chats already served in part, whose earlier
        // creations are still in the window.
        auto first_served = std::find_if(waiting.begin(), waiting.end(), [](const auto& c) { return c.served; });
        // Goes to the end when no waiting claim has been served yet.
        waiting.insert(first_served, {writer, still, now, false});
      }
    }
  }
  return ChatWriteReservation(&window, granted);
}

ChatWriteReservation::ChatWriteReservation(ChatWriteReservation&& other) noexcept
    : window_(std::exchange(other.window_, nullptr)), granted_(std::exchange(other.granted_, 0)) {}

ChatWriteReservation& ChatWriteReservation::operator=(ChatWriteReservation&& other) noexcept {
  if (this != &other) {
    // Releases this reservation's own slots before taking over the other's.
    give_back();
    window_ = std::exchange(other.window_, nullptr);
    granted_ = std::exchange(other.granted_, 0);
  }
  return *this;
}

ChatWriteReservation::~ChatWriteReservation() { give_back(); }

void ChatWriteReservation::give_back() {
  if (!window_ || granted_ == 0) return;
  std::lock_guard lock(window_->mutex_);
  window_->reserved_ -= granted_;
  granted_ = 0;
}

void ChatWriteReservation::commit(std::size_t created) {
  if (!window_) return;
  // The whole grant leaves reserved_, but only the created count is stamped: with 5 granted and 3
  // committed, 2 slots are freed. Setting granted_ to 0 turns the destructor into a no-op.
  created = std::min(created, granted_);
  const auto now = window_->clock_.steady_now();
  std::lock_guard lock(window_->mutex_);
  window_->reserved_ -= granted_;
  granted_ = 0;
  window_->instants_.insert(window_->instants_.end(), created, now);
}

}  // namespace veltrane::host
