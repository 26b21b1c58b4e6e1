// on_own_strand: run a coroutine on a strand of its own and await it.
//
// A coroutine that races two waits with `||` (awaitable_operators) must run on a strand: on a bare
// executor of a multi-threaded io_context the two halves run in parallel, and Asio could emit the
// cancellation of one while it completes on another thread (a data race inside Asio that can drop
// the wait's result). Callers that may be on such an executor wrap the race in this.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltrane::base::async {

// `make` is a function returning the awaitable to run (for example one racing two waits).
template <typename Make>
auto on_own_strand(Make make) -> decltype(make()) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, std::move(make), boost::asio::use_awaitable);
}

}  // namespace veltrane::base::async
