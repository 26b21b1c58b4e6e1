// Running one asynchronous task to its end from a test, on an io_context of its own run by the
// calling thread (blocking work of the task runs on the blocking pool meanwhile).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace veltrane::test {

template <typename T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace veltrane::test
