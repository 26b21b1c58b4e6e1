/*
 * Holds the shared end state of spawned tasks and the handle that reads it. finish() records the
 * outcome under the mutex and then wakes joiners. abort() posts terminal cancellation to the
 * task's own strand.
 */
#include "base/async/task.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltrane::base::async {
namespace detail {

TaskState::TaskState(const asio::any_io_executor& ex)
    : registry(registry_of(asio::query(ex, asio::execution::context))) {}

void TaskState::finish(std::exception_ptr e) {
  {
    std::lock_guard lock(mutex);
    finished = true;
    error = std::move(e);
  }
  done.notify_all();
}

}  // namespace detail

namespace {

asio::awaitable<std::exception_ptr> join_state(std::shared_ptr<detail::TaskState> state) {
  if (!state) co_return nullptr;
  for (;;) {
    // The epoch is taken before finished is checked, so a finish that lands between the check and
    // the wait should still wake this loop.
    const auto epoch = state->done.epoch();
    {
      std::lock_guard lock(state->mutex);
      if (state->finished) co_return state->error;
    }
    co_await state->done.async_wait_after(epoch, asio::use_awaitable);
  }
}

}  // namespace

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    // The task this handle held is aborted first, so reassigning a handle stops its old task.
    abort();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskHandle::~TaskHandle() { abort(); }

void TaskHandle::abort() {
  if (!state_ || is_finished() || !detail::registry_alive(state_->registry)) return;
  auto control = state_->control.lock();
  if (!control) return;  // the task is over, or went with its context
  auto strand = control->strand;
  // Emitting on the task's strand keeps cancellation in step with its waits; ended skips tasks
  // that completed meanwhile.
  asio::post(strand, [control = std::move(control)] {
    if (!control->ended) control->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

asio::awaitable<std::exception_ptr> TaskHandle::join() const { return join_state(state_); }

}  // namespace veltrane::base::async
