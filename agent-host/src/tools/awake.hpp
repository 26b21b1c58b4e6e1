// Keep-awake: the process-wide count of the holds that working agents take while the workspace's
// keep-awake setting is on. The first hold starts the platform's keep-awake through a starter
// fixed when the state is made; the last one given back stops it.
//
// The starter this program installs starts nothing and answers no handle, so holds are counted
// but no keep-awake ever becomes active and `is_kept_awake` stays false. Every operation holds one
// blocking lock for its whole length, the starter's run and the handle's stop included, so a start
// and a stop never overlap. Any thread may call any operation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "agent-host/src/host_interface.hpp"

namespace veltrane::host {

// A running platform keep-awake; the state calls stop once, when the last hold is given back.
class KeepAwakeHandle {
 public:
  virtual ~KeepAwakeHandle() = default;
  virtual void stop() = 0;
};

// Given this process's id, starts a platform keep-awake: a handle, no handle (nullptr), or an
// error text.
using KeepAwakeStarter =
    std::function<std::expected<std::unique_ptr<KeepAwakeHandle>, std::string>(std::uint32_t pid)>;

// The starter that the program installs: starts nothing, answers no handle.
KeepAwakeStarter no_keep_awake_starter();

// The hold count and whether a handle is stored, read together under the lock.
struct AwakeHolds {
  std::uint32_t count = 0;
  bool has_handle = false;
  friend bool operator==(const AwakeHolds&, const AwakeHolds&) = default;
};

class KeepAwakeState {
 public:
  // `errors` receives the starter's failure line, at most once for the state's life.
  explicit KeepAwakeState(KeepAwakeStarter starter, std::FILE* errors = stderr);
  KeepAwakeState(const KeepAwakeState&) = delete;
  KeepAwakeState& operator=(const KeepAwakeState&) = delete;

  // Tests only: a count to start from (the cap cannot be reached by holding).
  void set_count_for_testing(std::uint32_t count);

 private:
  friend AwakeHolds add_awake_hold(KeepAwakeState& state, bool counted);
  friend AwakeHolds release_awake_hold(KeepAwakeState& state);
  friend AwakeHolds keep_awake_holds(KeepAwakeState& state);

  AwakeHolds read_locked() const { return {count_, handle_ != nullptr}; }

  const KeepAwakeStarter starter_;
  std::FILE* const errors_;
  std::mutex mutex_;
  std::unique_ptr<KeepAwakeHandle> handle_;
  std::uint32_t count_ = 0;
  // One state per process, so this is the process's "printed already" flag.
  bool error_printed_ = false;
};

// The process's state, made with no_keep_awake_starter on the first call (once, also when several
// threads ask first at the same time).
KeepAwakeState& awake_state();

// Counted: one more hold (the count stops at 4294967295); on the step from 0 to 1 the starter runs
// and its handle is stored, or its error printed once per state as
// "[veltrane] could not keep the computer awake: {}". Uncounted: only reads. Answers the holds
// after the change.
AwakeHolds add_awake_hold(KeepAwakeState& state, bool counted);

// One hold less (0 stays 0); at 0 a stored handle is stopped and dropped. Answers the holds after.
AwakeHolds release_awake_hold(KeepAwakeState& state);

AwakeHolds keep_awake_holds(KeepAwakeState& state);

// A hold as its owner keeps it: a counted guard gives its hold back once, when it is ended or
// dropped; an uncounted one does nothing. Movable; a moved-from guard holds nothing.
class KeepAwakeGuard final : public KeepAwakeHold {
 public:
  KeepAwakeGuard(KeepAwakeState& state, bool counted) : state_(&state), counted_(counted) {}
  KeepAwakeGuard(KeepAwakeGuard&& other) noexcept
      : state_(other.state_), counted_(std::exchange(other.counted_, false)) {}
  KeepAwakeGuard& operator=(KeepAwakeGuard&&) = delete;
  ~KeepAwakeGuard() override;

  bool counted() const { return counted_; }

 private:
  KeepAwakeState* state_;
  bool counted_;
};

// add_awake_hold, then a guard for it.
KeepAwakeGuard begin_keep_awake(KeepAwakeState& state, bool counted);

// Gives the guard's hold back (once, when counted).
void end_keep_awake(KeepAwakeGuard guard);

// The helper's side: a counted hold on the process's state while the workspace's keep-awake
// setting is on, else nothing (the state is not touched).
std::unique_ptr<KeepAwakeHold> hold_keep_awake(bool keep_awake_setting);

// Whether a platform keep-awake is active now (a handle is stored); the count is not told.
bool is_kept_awake();

}  // namespace veltrane::host
