// Tasks that can be stopped: spawn_task starts a coroutine on an executor and gives back a
// TaskHandle, which aborts the task on request or when the handle is dropped. This is how the
// agent host owns its background loops (the realtime stream, pumps, periodic sweeps): dropping the
// owner stops them.
//
// Aborting emits terminal cancellation into the task: the operation it is waiting in completes
// with operation_aborted (for coroutines: throws), and so does every later wait, so the task
// unwinds through its own destructors and guards. A task that never waits is not interrupted.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "base/async/broadcast_notifier.hpp"
#include "base/async/wait_core.hpp"

namespace veltrane::base::async {

namespace detail {

// What only the running task owns: its strand (the task runs on a strand of its own, so that
// cancellation is emitted in step with it) and its cancellation signal. Both refer to the
// execution context and must not outlive it, so they go with the task's completion handler,
// which ends with the task or with the context; the handle reaches them through a weak pointer.
struct TaskControl {
  explicit TaskControl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on the strand only
  bool ended = false;                // used on the strand only
};

// What the handle and the task share.
struct TaskState {
  explicit TaskState(const asio::any_io_executor& ex);

  std::weak_ptr<TaskControl> control;
  std::shared_ptr<RegistryState> registry;

  std::mutex mutex;
  bool finished = false;  // under mutex
  std::exception_ptr error;  // under mutex
  BroadcastNotifier done;

  void finish(std::exception_ptr error);
};

}  // namespace detail

// Owns one running task. Move-only; an empty handle (default-constructed or moved from) owns
// nothing. Thread-safe in the sense that abort() and is_finished() may be called from any thread;
// one handle is not meant to be used by several threads at once.
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  // Aborts the task this handle owned before taking over `other`'s.
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  // Aborts the task (it goes on unwinding on its executor on its own).
  ~TaskHandle();

  // Asks the task to stop (terminal cancellation) and returns at once. Does nothing when the task
  // has ended, the handle is empty, or the task's execution context is gone. Idempotent.
  void abort();

  // Whether the task has ended (returned, thrown, or unwound after an abort).
  bool is_finished() const;

  // Waits until the task has ended and gives the exception it ended with: null when it returned
  // normally; for an aborted task usually a system_error with operation_aborted. Waiting does not
  // abort the task; the wait itself can be cancelled. An empty handle gives null at once.
  asio::awaitable<std::exception_ptr> join() const;

 private:
  template <typename Task>
  friend TaskHandle spawn_task(const asio::any_io_executor& ex, Task&& task);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on `ex` (on a strand of it) and returns its handle. `task` is an
// asio::awaitable<void>, or a function object returning one (kept alive for the task's life, so a
// lambda's captures stay valid).
template <typename Task>
TaskHandle spawn_task(const asio::any_io_executor& ex, Task&& task) {
  auto state = std::make_shared<detail::TaskState>(ex);
  auto control = std::make_shared<detail::TaskControl>(ex);
  state->control = control;
  auto slot = control->signal.slot();
  auto on_end = [state, control](std::exception_ptr error) {
    control->ended = true;
    state->finish(error);
  };
  asio::co_spawn(control->strand, std::forward<Task>(task),
                 asio::bind_cancellation_slot(slot, std::move(on_end)));
  return TaskHandle(std::move(state));
}

}  // namespace veltrane::base::async
