/*
 * Keeps the process-wide count of keep-awake holds. add_awake_hold and release_awake_hold change
 * the count under the state's mutex, starting the platform keep-awake when the count goes from 0
 * to 1 and stopping it when it returns to 0. KeepAwakeGuard ties one counted hold to an object's
 * lifetime. hold_keep_awake and is_kept_awake act on the single state that awake_state creates.
 */
#include "agent-host/src/tools/awake.hpp"

#include <limits>

#include <fmt/format.h>
#include <unistd.h>

namespace veltrane::host {

KeepAwakeStarter no_keep_awake_starter() {
  return [](std::uint32_t) -> std::expected<std::unique_ptr<KeepAwakeHandle>, std::string> { return nullptr; };
}

KeepAwakeState::KeepAwakeState(KeepAwakeStarter starter, std::FILE* errors)
    : starter_(std::move(starter)), errors_(errors) {}

void KeepAwakeState::set_count_for_testing(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  count_ = count;
}

KeepAwakeState& awake_state() {
  static KeepAwakeState state(no_keep_awake_starter());
  return state;
}

AwakeHolds add_awake_hold(KeepAwakeState& state, bool counted) {
  std::lock_guard lock(state.mutex_);
  // At the cap a counted call leaves the count unchanged and runs no starter.
  if (counted && state.count_ < std::numeric_limits<std::uint32_t>::max()) {
    ++state.count_;
    if (state.count_ == 1) {
      // The starter runs while the lock is held. A success that carries a null handle leaves
      // `handle_` null, so `has_handle` stays false.
      auto started = state.starter_(static_cast<std::uint32_t>(::getpid()));
      if (started) {
        state.handle_ = std::move(*started);
      } else if (!state.error_printed_) {
        state.error_printed_ = true;
        const std::string line =
            fmt::format("[veltrane] could not keep the computer awake: {}\n", started.error());
        std::fwrite(line.data(), 1, line.size(), state.errors_);
        std::fflush(state.errors_);
      }
    }
  }
  return state.read_locked();
}

AwakeHolds release_awake_hold(KeepAwakeState& state) {
  std::lock_guard lock(state.mutex_);
  if (state.count_ > 0) --state.count_;
  if (state.count_ == 0) {
    // The handle is moved out before `stop` is called, so the state reads as having no handle from
    // then on. A release at a count that is already 0 also stops a stored handle.
    if (auto handle = std::move(state.handle_)) handle->stop();
  }
  return state.read_locked();
}

AwakeHolds keep_awake_holds(KeepAwakeState& state) {
  std::lock_guard lock(state.mutex_);
  return state.read_locked();
}

KeepAwakeGuard::~KeepAwakeGuard() {
  // A moved-from guard has `counted_` false, so only the guard that owns the hold releases it.
  if (counted_) release_awake_hold(*state_);
}

KeepAwakeGuard begin_keep_awake(KeepAwakeState& state, bool counted) {
  add_awake_hold(state, counted);
  return KeepAwakeGuard(state, counted);
}

void end_keep_awake(KeepAwakeGuard guard) {
  // The guard's destructor gives the hold back as this function returns.
  (void)guard;
}

std::unique_ptr<KeepAwakeHold> hold_keep_awake(bool keep_awake_setting) {
  if (!keep_awake_setting) return nullptr;
  // The move constructor clears the temporary guard's `counted_`, so destroying the temporary does
  // not release the hold that the heap guard now owns.
  return std::make_unique<KeepAwakeGuard>(begin_keep_awake(awake_state(), true));
}

bool is_kept_awake() { return keep_awake_holds(awake_state()).has_handle; }

}  // namespace veltrane::host
