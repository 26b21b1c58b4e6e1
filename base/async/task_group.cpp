#include "base/async/task_group.hpp"

#include <algorithm>

namespace veltrane::base::async {

TaskGroup::TaskGroup(asio::any_io_executor executor) : executor_(std::move(executor)) {}

TaskGroup::TaskGroup(asio::any_io_executor executor, std::vector<asio::any_io_executor> workers)
    : executor_(std::move(executor)), workers_(std::move(workers)) {}

const asio::any_io_executor& TaskGroup::next_executor_locked() {
  if (workers_.empty()) return executor_;
  return workers_[next_worker_++ % workers_.size()];
}

void TaskGroup::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool TaskGroup::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const TaskHandle& task) { return !task.is_finished(); }));
}

std::size_t TaskGroup::held() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

// Ended tasks are dropped when the next one starts, so a long-lived group holds no more handles
// than it has tasks running plus those that ended since the last start.
void TaskGroup::prune_finished_locked() {
  std::erase_if(tasks_, [](const TaskHandle& task) { return task.is_finished(); });
}

void TaskGroup::abort_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& task : tasks_) task.abort();
}

asio::awaitable<void> TaskGroup::shutdown() {
  abort_all();
  // Closed, the list no longer changes (only spawn changes it), so it is read without the lock;
  // every shutdown, also a concurrent one, waits for the same tasks.
  for (const auto& task : tasks_) co_await task.join();
}

}  // namespace veltrane::base::async
