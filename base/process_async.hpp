// Child processes on Asio: the agent host's way of running adapters and short commands from
// coroutines. The processes themselves are base/process.hpp's (same spawning, process groups,
// reaping and SIGPIPE rules); this file adds awaitable reads of their output, writes to their
// input and waits for their end.
//
// Thread-safety: an AsyncProcess, AsyncPipeReader or AsyncPipeWriter is used by one task at a time
// (or from one strand); at most one read and one write may be pending on each. Cancelling an
// awaiting coroutine (e.g. through awaitable operators) aborts the pending operation and leaves
// the object usable. Destroying an object with an operation pending is not allowed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/process.hpp"

namespace veltrane::base {

namespace asio = boost::asio;

// Reads a pipe line by line or all at once, from coroutines. Any descriptor epoll accepts will do
// (pipe, socket, terminal); a regular file will not (the constructor throws system_error).
class AsyncPipeReader {
 public:
  // What a line longer than the limit set with set_line_limit does.
  enum class LongLines {
    fail,  // ends the reading with a read error (message_size), without waiting for the line's end
    cut,   // is handed out cut to the limit when its end comes; the rest is read and dropped
  };

  // `buffer_size`: the least a read asks for. A read takes what fits in the buffer's free room, so
  // a busy stream is read in bigger pieces.
  AsyncPipeReader(asio::any_io_executor executor, UniqueFd fd, std::size_t buffer_size = 8192);

  // The next line (LineSplitter's rules: '\n' and one '\r' before it removed, bytes unchanged, an
  // unterminated last line handed out at the end; no length limit unless one is set), or none at
  // the end of the stream, after a read error or a cancellation; `error()` tells these apart.
  asio::awaitable<std::optional<std::string>> read_line();
  // Everything up to the end of the stream (after what read_line already handed out), without
  // a limit. On an error or a cancellation, what was read so far; `error()` is set.
  asio::awaitable<std::string> read_all();
  // Empty at a clean end or while reading goes on; else why reading stopped.
  std::error_code error() const { return error_; }
  // Closes our end early.
  void close();
  bool is_open() const { return descriptor_.is_open() || parked_.valid(); }
  // While the stream is busy, reads come at most once per `gap` (none by default), at the steps
  // of one grid, and the descriptor is out of epoll between them: a stream written a line at a
  // time then wakes its reader once for several lines, and the readers of several busy streams
  // wake together. At a step the reader takes all the pipe holds, up to a bound that lets other
  // work run; a stream that fills the pipe between two steps is read as fast as it comes, without
  // the grid, until it slows down, so the grid never caps the rate. After a quiet spell the next
  // line is read as soon as it comes.
  void set_read_gap(std::chrono::milliseconds gap) { read_gap_ = gap; }
  // Lines (without their line end) of more than `limit` bytes are handled as `mode` says. The
  // memory a line can take is then about the limit, whatever the writer does.
  void set_line_limit(std::size_t limit, LongLines mode) {
    line_limit_ = limit;
    long_lines_ = mode;
  }
  // How many bytes the line handed out last lost to the limit (LongLines::cut).
  std::size_t cut_bytes() const { return last_cut_; }
  // The memory the reader holds for bytes not handed out yet, and the most it ever held. A buffer
  // grown for a long line is given back once the line is out.
  std::size_t buffer_capacity() const { return capacity_; }
  std::size_t largest_buffer() const { return largest_; }
  // How often reading waited for a step of the grid.
  std::uint64_t grid_waits() const { return grid_waits_; }

  // How many bytes of lines are handed out in a row before other work runs.
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  // The most a busy stream's read step takes before other work runs.
  static constexpr std::size_t kStepBytes = std::size_t{1} << 20;
  // The most buffer kept once the bytes in it are handed out: what a busy stream's steps use.
  static constexpr std::size_t kKeptBuffer = 2 * kStepBytes;

 private:
  asio::awaitable<bool> fill();
  // Reads what `fd` holds, up to a step's bound, without waiting; the bytes taken.
  std::size_t drain(int fd);
  // Takes what a read into the buffer's free room gave; false at the end of the stream or after
  // an error.
  bool take_bytes(std::size_t n, const boost::system::error_code& ec);
  // At least `want` bytes of free room after the pending bytes.
  void make_room(std::size_t want);
  void reallocate(std::size_t capacity);
  // Gives a buffer grown for a long line back once little of it is in use.
  void shrink_if_idle();
  void release_buffer();
  std::optional<std::string> next_line();
  // Applies the line limit to an unterminated line; false once reading has failed on it.
  bool bound_partial_line();
  std::string take_pending();

  asio::posix::stream_descriptor descriptor_;
  UniqueFd parked_;  // the descriptor, out of epoll while the stream is busy (read gap only)
  std::size_t buffer_size_;
  struct Free {
    void operator()(char* data) const { std::free(data); }
  };
  std::unique_ptr<char, Free> data_;  // from malloc, so that it can be reallocated
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first byte not handed out
  std::size_t scan_ = 0;   // bytes before this hold no '\n' past begin_
  std::size_t end_ = 0;    // end of the bytes read
  std::size_t largest_ = 0;
  std::size_t line_limit_ = static_cast<std::size_t>(-1);
  LongLines long_lines_ = LongLines::fail;
  std::size_t cutting_ = 0;  // bytes of the pending line dropped so far (LongLines::cut)
  std::size_t last_cut_ = 0;
  std::error_code error_;
  bool eof_ = false;
  std::uint64_t grid_waits_ = 0;
  std::size_t handed_out_ = 0;  // bytes of lines handed out since reading last paused
  std::chrono::milliseconds read_gap_{0};
  std::chrono::steady_clock::time_point last_read_{};
  // A stream that fills the pipe between two steps is too fast for the grid: it is read as its
  // bytes come, for as long as each gap brings at least half a pipe (`window_*`).
  std::size_t fast_bytes_;  // a full pipe
  bool fast_ = false;
  bool waited_last_ = false;  // the last read waited (so others ran meanwhile)
  std::chrono::steady_clock::time_point window_start_{};
  std::size_t window_bytes_ = 0;
};

// Writes to a pipe from coroutines.
class AsyncPipeWriter {
 public:
  AsyncPipeWriter(asio::any_io_executor executor, UniqueFd fd);

  // Writes all of `data` (which must stay alive until the write completes), waiting while the
  // pipe is full. Empty on success; EPIPE when the reader is gone (never SIGPIPE),
  // operation_aborted on cancellation (part of the data may then have been written), EBADF
  // once closed.
  asio::awaitable<std::error_code> write_all(std::string_view data);
  // Closes our end: the child reads the end of its input.
  void close();
  bool is_open() const { return descriptor_.is_open(); }

 private:
  asio::posix::stream_descriptor descriptor_;
};

// A child process driven from coroutines. Move-only (not while an operation is pending).
// Dropping it closes our pipe ends and hands an unreaped child to the background reaper
// (killing its process group first when SpawnOptions::kill_on_drop was set).
class AsyncProcess {
 public:
  // Starts a child, as Process::spawn does; its streams are bound to `executor`.
  static std::expected<AsyncProcess, ProcessError> spawn(asio::any_io_executor executor,
                                                         const SpawnOptions& options);
  // Takes over a started child.
  AsyncProcess(asio::any_io_executor executor, Process process);

  AsyncProcess(AsyncProcess&&) noexcept = default;
  AsyncProcess& operator=(AsyncProcess&&) noexcept = default;

  pid_t pid() const { return process_.pid(); }

  // The piped streams, once each; none when not piped or already taken.
  std::optional<AsyncPipeWriter> take_stdin();
  std::optional<AsyncPipeReader> take_stdout(std::size_t buffer_size = 8192);
  std::optional<AsyncPipeReader> take_stderr(std::size_t buffer_size = 8192);

  // Waits for the child to end and reaps it; the same status again once reaped. Does not read
  // its output. Fails with operation_aborted when cancelled (the child is then still running),
  // or with ECHILD when someone else reaped it.
  asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();
  // Whether the child has been reaped, and how it ended.
  std::optional<ExitStatus> status() const { return process_.status(); }
  // SIGKILL to the child's process group (a kept child's whole tree: Process::kill_tree); nothing
  // once reaped. Does not wait: co_await wait().
  void kill_tree() { process_.kill_tree(); }

 private:
  asio::any_io_executor executor_;
  Process process_;  // first: destroyed last, after our pipe ends are closed
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<asio::posix::stream_descriptor> exit_;  // a duplicate of process_.exit_fd()
};

// Runs a child to its end from a coroutine: writes `input` to its standard input (when piped)
// and closes it, reads standard output and standard error together to their ends, and reaps it.
// At the time-out (none: no limit) the child's process group is killed and the run ends with
// what was read by then and `timed_out` set; cancelling the awaiting coroutine kills it likewise.
// Fails only when the child cannot be started or waited for.
asio::awaitable<std::expected<RunResult, ProcessError>> run_process_async(
    SpawnOptions options, std::string input = {},
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace veltrane::base
