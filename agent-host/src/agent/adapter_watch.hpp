// The side watch of an adapter process: its standard error, read line by line for the whole life
// of the process, each line logged with the workspace's access tokens masked, the time of the
// latest line stamped (the handshake tells a busy adapter from a silent one by it) and the latest
// 50 lines kept for the status documents, the newest few logged when the adapter fails. The pool
// ends adapters with wait_adapter_exit (agent/pool.hpp), or end_adapter_process where their end
// is to be reported.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/process_async.hpp"

namespace veltrane::host {

// The most lines an adapter's stderr tail keeps.
inline constexpr std::size_t kStderrTailLines = 50;

// The most of an adapter's newest stderr lines that its end with an error may log.
inline constexpr std::size_t kStderrReasonLines = 5;

// An adapter's latest standard-error lines (tokens masked), oldest first, read and changed as the
// locked list it is; and what the adapter's end with an error reports. An adapter tends to say
// why it fails in its last lines, which a flood before them may have kept out of the log: once
// its stream has ended and its process's end is known (in either order), those of its newest
// kStderrReasonLines lines that the log left out are logged, once, whatever the log's budget.
class StderrTail : public base::Locked<std::deque<std::string>> {
 public:
  // The reader: one more line (kept among the newest 50), and whether the log took it.
  void add_line(std::string line, bool logged);
  // The reader: the stream has ended.
  void note_stream_end();
  // Whoever reaped the process: how it ended. Only the first note counts.
  void note_exit(base::ExitStatus status);

 private:
  struct Ending {
    std::deque<std::pair<std::string, bool>> newest;  // line, logged
    bool stream_ended = false;
    std::optional<base::ExitStatus> status;
    bool reported = false;
  };
  void report_when_known();
  base::Locked<Ending> ending_;
};

// Whether an adapter ended with an error of its own: a non-zero exit code, or a signal the host
// does not send to end adapters (SIGKILL and SIGTERM are the host's).
bool adapter_failed(const base::ExitStatus& status);

// Ends an adapter's process (a SIGKILL to its whole group; nothing when it has ended), waits for
// it and notes how it ended in `tail` (none: only ended). Once the helper's stop has begun
// (adapters_stopping, agent/launch.hpp) nothing is killed here: the stop has signalled the
// adapter, and its keeper gives what the adapter started below itself the stop's grace; this
// waits for the keeper's end.
boost::asio::awaitable<void> end_adapter_process(base::AsyncProcess child, std::shared_ptr<StderrTail> tail);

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
// or a read error (noted in `tail`), never earlier: an adapter whose error stream nobody drains would block on its
// next write. `clock` must outlive it.
boost::asio::awaitable<void> read_adapter_stderr(base::AsyncPipeReader pipe,
                                                 std::chrono::steady_clock::time_point started_at,
                                                 std::shared_ptr<std::atomic<std::uint64_t>> activity,
                                                 std::shared_ptr<StderrTail> tail,
                                                 std::string token_prefix, const base::Clock& clock);

}  // namespace veltrane::host
