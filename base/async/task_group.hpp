// TaskGroup: the owner of every task a component starts in the background (an adapter's stderr
// watch, the stop of an evicted adapter, pumps, tickers, relay loops). Nothing is left detached:
// the group keeps a handle to each task it started, and its shutdown refuses new tasks, aborts
// every running one and waits until all of them have ended. A task that outlived its owner could
// otherwise start work nothing ends (an adapter process, a relay beside the next host's).
//
// The agent host holds one group for its whole life and hands it to everything that starts
// tasks; its stop awaits shutdown() before it lets go of the adapters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/task.hpp"

namespace veltrane::base::async {

// Thread-safe: spawn, close and shutdown may be called from any thread or task. Destroying the
// group aborts the tasks that are still running (without waiting for them).
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor executor);
  // Spreads the tasks over `workers` in turn (each task on a strand of its own on the next one),
  // for a runtime of one io_context per thread: a task's own hand-offs then stay on its thread
  // instead of waking another one. Empty: every task on `executor`.
  TaskGroup(asio::any_io_executor executor, std::vector<asio::any_io_executor> workers);
  ~TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` (what spawn_task takes) on the group's executor (or the next of its workers),
  // on a strand of its own, and keeps its handle. Once the group is closed nothing is started and
  // false comes back; the task object is then dropped unrun.
  template <typename Task>
  bool spawn(Task&& task) {
    std::lock_guard lock(mutex_);
    return spawn_locked(next_executor_locked(), std::forward<Task>(task));
  }

  // As spawn, but always on the group's own executor: for a task that works hand in hand with
  // what was set up there (the pump of the adapters' updates beside their readers), so that their
  // hand-offs stay on one thread.
  template <typename Task>
  bool spawn_on_executor(Task&& task) {
    return spawn_on(executor_, std::forward<Task>(task));
  }

  // The next of the workers in turn (the group's executor when it has none), and spawn on one
  // chosen so: for tasks that hand work to each other all the time (a stream's reader and the
  // pump of its events), started side by side so that their hand-offs stay on one thread.
  asio::any_io_executor next_worker() {
    std::lock_guard lock(mutex_);
    return next_executor_locked();
  }
  template <typename Task>
  bool spawn_on(const asio::any_io_executor& executor, Task&& task) {
    std::lock_guard lock(mutex_);
    return spawn_locked(executor, std::forward<Task>(task));
  }

  // From now on spawn refuses. Running tasks go on. Idempotent.
  void close();
  bool is_closed() const;

  // The number of tasks started and not yet seen to have ended.
  std::size_t running() const;
  // The number of handles kept: the running tasks and those that ended since the last start
  // (for tests and logs).
  std::size_t held() const;

  // Closes the group and asks every task it started to stop, in start order, without waiting:
  // what an owner that is going away without a stop does.
  void abort_all();

  // Closes the group, aborts every task it started and waits until each has ended. Calling it
  // again (or concurrently) waits for whatever is still running; tasks that ended with an
  // exception are not reported. Cancelling the wait leaves the aborted tasks unwinding on their own.
  asio::awaitable<void> shutdown();

  const asio::any_io_executor& executor() const { return executor_; }

 private:
  template <typename Task>
  bool spawn_locked(const asio::any_io_executor& executor, Task&& task) {
    if (closed_) return false;
    prune_finished_locked();
    tasks_.push_back(spawn_task(executor, std::forward<Task>(task)));
    return true;
  }

  const asio::any_io_executor& next_executor_locked();
  void prune_finished_locked();

  asio::any_io_executor executor_;
  const std::vector<asio::any_io_executor> workers_;
  mutable std::mutex mutex_;
  bool closed_ = false;              // under mutex_
  std::vector<TaskHandle> tasks_;    // under mutex_
  std::size_t next_worker_ = 0;      // under mutex_
};

}  // namespace veltrane::base::async
