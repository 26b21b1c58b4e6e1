// run_to_completion: drive an io_context until one coroutine has finished, and hand back its
// result or rethrow its exception. Meant for tests and small tools; the agent host itself runs
// its io_context for as long as it lives.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace veltrane::base::async {

namespace asio = boost::asio;

// Spawns `task` on `io` and runs `io` on `threads` threads (the caller's own when 1) until the
// task ends, then stops running `io` (other tasks stay suspended in it). Throws std::runtime_error
// when the task has not ended within `limit`, so a hang fails a test instead of stalling it.
// `io` is restarted first, so one io_context can serve several calls.
template <typename T>
T run_to_completion(asio::io_context& io, asio::awaitable<T> task, unsigned threads = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  using Result = std::conditional_t<std::is_void_v<T>, bool, T>;
  // Shared with the completion handler, which may outlive this call when the task hangs.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [promise](std::exception_ptr error) {
      if (error) {
        promise->set_exception(error);
      } else {
        promise->set_value(true);
      }
    });
  } else {
    asio::co_spawn(io, std::move(task), [promise](std::exception_ptr error, T value) {
      if (error) {
        promise->set_exception(error);
      } else {
        promise->set_value(std::move(value));
      }
    });
  }
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (threads <= 1) {
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || io.stopped()) break;
      io.run_one_for(deadline - now);
    }
  } else {
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> runners;
    for (unsigned i = 0; i < threads; ++i) runners.emplace_back([&io] { io.run(); });
    future.wait_until(deadline);
    work.reset();
    io.stop();
    for (auto& runner : runners) runner.join();
  }
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("the coroutine did not finish in time");
  }
  if constexpr (std::is_void_v<T>) {
    future.get();
  } else {
    return future.get();
  }
}

}  // namespace veltrane::base::async
