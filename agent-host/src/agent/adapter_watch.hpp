// The side watch of an adapter process: its standard error, read line by line for the whole life
// of the process, each line logged with the workspace's access tokens masked, the time of the
// latest line stamped (the handshake tells a busy adapter from a silent one by it) and the latest
// 50 lines kept for the status documents. The pool ends adapters with wait_adapter_exit
// (agent/pool.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/process_async.hpp"

namespace veltrane::host {

// The most lines an adapter's stderr tail keeps.
inline constexpr std::size_t kStderrTailLines = 50;

// An adapter's latest standard-error lines (tokens masked), oldest first.
using StderrTail = base::Locked<std::deque<std::string>>;

// The prefix with which the workspace's access tokens begin (two lower-case letters and an
// underscore: the web application's token format).
inline constexpr std::string_view kDefaultTokenPrefix = "vt_";

// `text` with every token masked: each occurrence of `prefix` keeps the prefix and has the run of
// ASCII letters and digits after it (possibly empty) replaced by "[redacted]". Case-sensitive.
std::string redact_tokens(std::string_view text, std::string_view prefix = kDefaultTokenPrefix);

// The body of an adapter's stderr task: reads `pipe` to its end; for each line (line end cut,
// bytes that are not UTF-8 decoded as U+FFFD, a line longer than kLogTextLimit cut to that with
// "... (N more bytes)") masks tokens, logs "[veltrane agent stderr] {}" within the log budget of
// one adapter's output (AgentLogBudget), stores the milliseconds from `started_at` in `activity`,
// and appends the line to `tail`, dropping the oldest beyond 50. It stops at the end of the stream
// or a read error, never earlier: an adapter whose error stream nobody drains would block on its
// next write. `clock` must outlive it.
boost::asio::awaitable<void> read_adapter_stderr(base::AsyncPipeReader pipe,
                                                 std::chrono::steady_clock::time_point started_at,
                                                 std::shared_ptr<std::atomic<std::uint64_t>> activity,
                                                 std::shared_ptr<StderrTail> tail,
                                                 std::string token_prefix, const base::Clock& clock);

}  // namespace veltrane::host
