// run_blocking: run a blocking function (an HTTP exchange through libcurl, file system work, a
// child process wait) on a thread pool and await its result from a coroutine, without tying up a
// thread of the io_context. Exceptions thrown by the function come back to the awaiting coroutine.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltrane::base::async {

namespace asio = boost::asio;

// The process's pool for blocking work (created on first use, never destroyed, so work still
// running at exit does not hold the exit up).
asio::thread_pool& blocking_pool();

namespace detail {

template <typename R>
using BlockingSignature = void(std::exception_ptr, std::optional<R>);

template <typename F, typename R = std::invoke_result_t<F&>>
auto async_run_blocking(asio::thread_pool& pool, F fn) {
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  return asio::async_initiate<const asio::use_awaitable_t<>, BlockingSignature<Stored>>(
      [pool = &pool](auto handler, F fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(*pool, [handler = std::move(handler), work = std::move(work),
                          fn = std::move(fn)]() mutable {
          std::exception_ptr error;
          std::optional<Stored> result;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              result.emplace(true);
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          // Back onto the awaiting task's executor before resuming it. Asio still touches the
          // io_context for a moment after the post has queued the handler, so the handler first
          // waits for the post to return: an io_context destroyed as soon as the task is done is
          // then no longer in use by this thread.
          auto posted = std::make_shared<std::atomic_flag>();
          auto ex = work.get_executor();
          asio::post(ex, [handler = std::move(handler), work = std::move(work), error, posted,
                          result = std::move(result)]() mutable {
            posted->wait(false);
            std::move(handler)(error, std::move(result));
          });
          posted->test_and_set();
          posted->notify_one();
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace detail

// Runs `fn()` on `pool` and completes with its result, or rethrows what it threw, in the awaiting
// coroutine on that coroutine's executor. The function runs to its end even if the awaiting task
// is aborted meanwhile (a thread cannot be interrupted); the task resumes when it has returned.
// `fn` is moved to the pool thread; it must not touch state of the awaiting task without a lock.
// With g++ 12, pass a lambda that owns move-only captures as a named variable
// (`auto job = [p = std::move(p)] {...}; co_await run_blocking(std::move(job));`): a temporary one
// inside a co_await expression is destroyed twice.
template <typename F>
auto run_blocking(asio::thread_pool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto result = co_await detail::async_run_blocking<F, R>(pool, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// The same on blocking_pool().
template <typename F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  return run_blocking(blocking_pool(), std::move(fn));
}

}  // namespace veltrane::base::async
