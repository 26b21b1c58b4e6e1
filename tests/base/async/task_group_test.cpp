#include "base/async/task_group.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/async/mutex.hpp"
#include "base/async/notifier.hpp"
#include "base/async/run.hpp"
#include "tests/base/async/waits.hpp"

namespace veltrane::base::async {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

using test::forever;

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

// Shutdown aborts waiting tasks, lets their guards go, and returns only after each has unwound;
// a group that is shut down starts nothing more.
TEST(TaskGroup, ShutdownAbortsAndJoinsEveryTaskThenRefusesNewOnes) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  AsyncMutex mutex;
  std::atomic<int> unwound{0};
  std::atomic<int> waiting{0};
  run_to_completion(io, [&]() -> awaitable<void> {
    Notifier locked;
    struct CountOnExit {
      std::atomic<int>& count;
      ~CountOnExit() { ++count; }
    };
    EXPECT_TRUE(group.spawn([&]() -> awaitable<void> {
      CountOnExit guard{unwound};
      auto held = co_await mutex.async_lock();
      locked.notify_one();
      co_await forever();
    }));
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(group.spawn([&]() -> awaitable<void> {
        CountOnExit guard{unwound};
        ++waiting;
        co_await forever();
      }));
    }
    co_await locked.async_wait();
    for (int i = 0; i < 5000 && waiting.load() != 5; ++i) co_await pause(1ms);
    EXPECT_EQ(group.running(), 6u);
    EXPECT_TRUE(mutex.is_locked());

    co_await group.shutdown();
    EXPECT_EQ(unwound.load(), 6) << "every task has unwound when shutdown returns";
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_EQ(group.running(), 0u);
    EXPECT_TRUE(group.is_closed());

    bool ran = false;
    EXPECT_FALSE(group.spawn([&]() -> awaitable<void> {
      ran = true;
      co_return;
    }));
    co_await pause(5ms);
    EXPECT_FALSE(ran);
    co_await group.shutdown();  // again: nothing left to wait for
  }(), 2);
}

TEST(TaskGroup, CloseRefusesNewTasksButLetsRunningOnesFinish) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  run_to_completion(io, [&]() -> awaitable<void> {
    Notifier release;
    bool finished = false;
    EXPECT_TRUE(group.spawn([&]() -> awaitable<void> {
      co_await release.async_wait();
      finished = true;
    }));
    group.close();
    group.close();
    EXPECT_FALSE(group.spawn(forever()));
    EXPECT_EQ(group.running(), 1u);
    release.notify_one();
    for (int i = 0; i < 2000 && group.running() != 0; ++i) co_await pause(1ms);
    EXPECT_TRUE(finished) << "close does not abort";
    co_await group.shutdown();
  }());
}

// Aborting without waiting: the group refuses new tasks at once and its tasks unwind on their
// own, in the order they were started.
TEST(TaskGroup, AbortAllStopsEveryTaskWithoutWaiting) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  std::vector<int> unwound;  // only touched by tasks on the one-threaded io_context
  run_to_completion(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(group.spawn([&unwound, i]() -> awaitable<void> {
        struct Note {
          std::vector<int>& list;
          int i;
          ~Note() { list.push_back(i); }
        } note{unwound, i};
        co_await forever();
      }));
    }
    co_await pause(5ms);
    group.abort_all();
    EXPECT_TRUE(group.is_closed());
    EXPECT_FALSE(group.spawn(forever()));
    for (int i = 0; i < 2000 && group.running() != 0; ++i) co_await pause(1ms);
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(unwound, (std::vector<int>{0, 1, 2}));
    co_await group.shutdown();
  }());
}

// Finished tasks do not pile up: a group that starts many short tasks over its life keeps only
// the handles of those still running (plus the ones that ended since the last start).
TEST(TaskGroup, EndedTasksAreDroppedAsNewOnesStart) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  run_to_completion(io, [&]() -> awaitable<void> {
    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i) {
      group.spawn([&]() -> awaitable<void> {
        ++done;
        co_return;
      });
      co_await pause(0ms);
    }
    for (int i = 0; i < 2000 && group.running() != 0; ++i) co_await pause(1ms);
    EXPECT_EQ(done.load(), 200);
    EXPECT_EQ(group.running(), 0u);
    EXPECT_LE(group.held(), 200u);
    group.spawn(forever());
    EXPECT_EQ(group.held(), 1u) << "the ended tasks' handles went with the next start";
    co_await group.shutdown();
  }(), 2);
}

// Tasks started from many threads while another thread shuts the group down: every task that
// the group accepted has ended when shutdown returns, and none starts after.
TEST(TaskGroup, ConcurrentSpawnsAndShutdown) {
  asio::io_context io;
  auto group = std::make_shared<TaskGroup>(io.get_executor());
  std::atomic<int> accepted{0};
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  run_to_completion(io, [&]() -> awaitable<void> {
    std::vector<std::thread> spawners;
    for (int t = 0; t < 3; ++t) {
      spawners.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
          const bool ok = group->spawn([&]() -> awaitable<void> {
            ++started;
            struct Exit {
              std::atomic<int>& n;
              ~Exit() { ++n; }
            } exit{ended};
            co_await forever();
          });
          if (ok) ++accepted;
        }
      });
    }
    // Shut down in the middle of the spawning.
    for (int i = 0; i < 5000 && accepted.load() < 20; ++i) co_await pause(1ms);
    co_await group->shutdown();
    const int started_at_shutdown = started.load();
    const int ended_at_shutdown = ended.load();
    for (auto& spawner : spawners) spawner.join();
    co_await pause(5ms);
    // Every task body that ran had ended when shutdown returned (an aborted task may end before
    // its body starts), and nothing was started after.
    EXPECT_EQ(ended_at_shutdown, started_at_shutdown);
    EXPECT_EQ(started.load(), started_at_shutdown);
    EXPECT_LE(started.load(), accepted.load());
    EXPECT_GT(accepted.load(), 0);
  }(), 3);
}

// A group given workers starts its tasks on them in turn, each task on its worker's thread (and
// on its own executor when asked), and its shutdown, awaited on another context, ends the tasks
// of every worker.
TEST(TaskGroup, SpreadsItsTasksOverItsWorkersInTurn) {
  asio::io_context io;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<asio::any_io_executor> workers;
  for (int i = 0; i < 2; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    work.push_back(asio::make_work_guard(*contexts.back()));
    workers.push_back(contexts.back()->get_executor());
  }
  std::vector<std::thread> threads;
  for (auto& context : contexts) threads.emplace_back([runtime = context.get()] { runtime->run(); });
  const std::thread::id first = threads[0].get_id();
  const std::thread::id second = threads[1].get_id();

  TaskGroup group(io.get_executor(), workers);
  std::mutex mutex;
  std::vector<std::thread::id> ran_on(8);
  std::atomic<int> running{0};
  std::atomic<int> ended{0};
  run_to_completion(io, [&]() -> awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(group.spawn([&, i]() -> awaitable<void> {
        {
          std::lock_guard lock(mutex);
          ran_on[i] = std::this_thread::get_id();
        }
        struct Exit {
          std::atomic<int>& n;
          ~Exit() { ++n; }
        } exit{ended};
        ++running;
        co_await forever();
      }));
    }
    // Not spread: on the group's own executor, here the thread running `io`.
    std::thread::id beside;
    EXPECT_TRUE(group.spawn_on_executor([&]() -> awaitable<void> {
      beside = std::this_thread::get_id();
      co_return;
    }));
    // Side by side: two tasks on the worker taken in turn, and the turn moves on by that one.
    const asio::any_io_executor chosen = group.next_worker();
    for (int i = 5; i < 7; ++i) {
      EXPECT_TRUE(group.spawn_on(chosen, [&, i]() -> awaitable<void> {
        std::lock_guard lock(mutex);
        ran_on[i] = std::this_thread::get_id();
        co_return;
      }));
    }
    EXPECT_TRUE(group.spawn([&]() -> awaitable<void> {
      std::lock_guard lock(mutex);
      ran_on[7] = std::this_thread::get_id();
      co_return;
    }));
    auto all_ran = [&] {
      std::lock_guard lock(mutex);
      return std::ranges::none_of(ran_on, [](std::thread::id id) { return id == std::thread::id(); });
    };
    for (int i = 0; i < 5000 && (running.load() < 5 || beside == std::thread::id() || !all_ran()); ++i) {
      co_await pause(1ms);
    }
    EXPECT_EQ(beside, std::this_thread::get_id());
    co_await group.shutdown();
    EXPECT_EQ(ended.load(), 5);
  }());
  work.clear();
  for (auto& thread : threads) thread.join();

  std::lock_guard lock(mutex);
  EXPECT_EQ(ran_on, (std::vector<std::thread::id>{first, second, first, second, first, second, second, first}));
}

}  // namespace
}  // namespace veltrane::base::async
