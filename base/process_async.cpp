#include "base/process_async.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <unistd.h>

namespace veltrane::base {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::error_code to_std(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return std::make_error_code(std::errc::operation_canceled);
  return {ec.value(), std::generic_category()};
}

asio::posix::stream_descriptor adopt(asio::any_io_executor& executor, UniqueFd fd) {
  asio::posix::stream_descriptor descriptor(executor);
  if (fd) descriptor.assign(fd.release());
  return descriptor;
}

}  // namespace

AsyncPipeReader::AsyncPipeReader(asio::any_io_executor executor, UniqueFd fd,
                                 std::size_t buffer_size)
    : descriptor_(adopt(executor, std::move(fd))), buffer_size_(std::max<std::size_t>(buffer_size, 1)) {
  const int pipe_size = descriptor_.is_open() ? ::fcntl(descriptor_.native_handle(), F_GETPIPE_SZ) : -1;
  fast_bytes_ = pipe_size > 0 ? std::min<std::size_t>(static_cast<std::size_t>(pipe_size), kStepBytes) : 65536;
}

void AsyncPipeReader::close() {
  boost::system::error_code ignored;
  descriptor_.close(ignored);
  parked_.reset();
}

void AsyncPipeReader::reallocate(std::size_t capacity) {
  // realloc: a large buffer grows or shrinks in place (the system remaps its pages), so a line near
  // the limit never needs its old and its new buffer at once.
  const std::size_t pending = end_ - begin_;
  if (begin_ > 0 && pending > 0) std::memmove(data_.get(), data_.get() + begin_, pending);
  void* moved = std::realloc(data_.get(), capacity);
  if (!moved) throw std::bad_alloc();
  (void)data_.release();
  data_.reset(static_cast<char*>(moved));
  capacity_ = capacity;
  scan_ -= begin_;
  end_ = pending;
  begin_ = 0;
  largest_ = std::max(largest_, capacity_);
}

void AsyncPipeReader::make_room(std::size_t want) {
  if (capacity_ - end_ >= want) return;
  const std::size_t pending = end_ - begin_;
  if (capacity_ - pending >= want && begin_ > 0) {
    // What was handed out makes the room: the pending bytes (as a rule the start of one line)
    // move to the front.
    if (pending > 0) std::memmove(data_.get(), data_.get() + begin_, pending);
    scan_ -= begin_;
    end_ = pending;
    begin_ = 0;
    return;
  }
  std::size_t capacity = std::max(capacity_ * 2, pending + want);
  if (line_limit_ != static_cast<std::size_t>(-1)) {
    // Doubling would overshoot the limit by as much again: the longest line that can still be
    // taken, a line end and one step's reading are enough.
    const std::size_t most = line_limit_ + 2 + kStepBytes + buffer_size_;
    capacity = std::max(std::min(capacity, most), pending + want);
  }
  reallocate(capacity);
}

void AsyncPipeReader::release_buffer() {
  data_.reset();
  capacity_ = begin_ = scan_ = end_ = 0;
}

void AsyncPipeReader::shrink_if_idle() {
  // A busy stream's buffer holds about one step; more was grown for a long line.
  const std::size_t pending = end_ - begin_;
  if (capacity_ <= kKeptBuffer || pending > kKeptBuffer / 2) return;
  if (pending == 0) {
    release_buffer();
  } else {
    reallocate(std::max(pending, kStepBytes) + buffer_size_);
  }
}

bool AsyncPipeReader::take_bytes(std::size_t n, const boost::system::error_code& ec) {
  end_ += n;
  if (ec == asio::error::eof) {
    eof_ = true;
    return n > 0;
  }
  if (ec) {
    error_ = to_std(ec);
    return n > 0;
  }
  return true;
}

std::size_t AsyncPipeReader::drain(int fd) {
  std::size_t taken = 0;
  for (;;) {
    make_room(buffer_size_);
    const std::size_t ask = std::min(capacity_ - end_, kStepBytes - taken);
    const ::ssize_t n = ::read(fd, data_.get() + end_, ask);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      taken += static_cast<std::size_t>(n);
      if (taken >= kStepBytes) break;
      continue;
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error_ = std::error_code(errno, std::generic_category());
    break;
  }
  if (taken > 0) {
    last_read_ = std::chrono::steady_clock::now();
    window_bytes_ += taken;
  }
  return taken;
}

asio::awaitable<bool> AsyncPipeReader::fill() {
  if (eof_ || error_) co_return false;
  if (!descriptor_.is_open() && !parked_) {
    error_ = std::make_error_code(std::errc::bad_file_descriptor);
    co_return false;
  }
  using Clock = std::chrono::steady_clock;
  const auto gap = std::chrono::duration_cast<Clock::duration>(read_gap_);
  if (parked_) {
    // Busy: the next read comes at the next step of the gap's grid, so that the readers of several
    // busy streams wake together. Parked out of epoll meanwhile, since every write to a watched
    // pipe wakes its thread, read or not.
    const auto next = Clock::time_point((last_read_ + gap).time_since_epoch() / gap * gap);
    if (Clock::now() < next) {
      ++grid_waits_;
      asio::steady_timer timer(descriptor_.get_executor(), next);
      auto [waited] = co_await timer.async_wait(use_tuple);
      handed_out_ = 0;
      if (waited) {
        error_ = to_std(waited);
        co_return false;
      }
    }
    // At a step, all the pipe holds (up to the step's bound).
    const std::size_t step_bytes = drain(parked_.get());
    if (eof_ || error_) co_return step_bytes > 0;
    if (step_bytes > 0 && step_bytes < fast_bytes_) co_return true;
    // Quiet (nothing came in a whole step), or so fast that the pipe filled up between two steps:
    // either way watched again, so that the next bytes are read as soon as they come. A fast
    // stream is read like that, without the grid, for as long as it stays fast.
    boost::system::error_code assigned;
    descriptor_.assign(parked_.get(), assigned);
    if (assigned) co_return take_bytes(0, assigned);  // still parked: closed with the reader
    (void)parked_.release();
    fast_ = step_bytes > 0;
    window_start_ = Clock::now();
    window_bytes_ = 0;
    waited_last_ = true;
    if (fast_) co_return true;
  }
  if (fast_) {
    // A fast stream goes back to the grid once a whole gap carried less than half a full pipe.
    const auto now = Clock::now();
    if (now - window_start_ >= gap) {
      fast_ = window_bytes_ >= fast_bytes_ / 2;
      window_start_ = now;
      window_bytes_ = 0;
    }
    if (fast_) {
      // Other work runs between two reads that find the pipe full. (Each local of this coroutine
      // has a name of its own: g++ 12 mixes up same-named locals of sibling scopes.)
      const bool yield = !waited_last_;
      if (yield) {
        co_await asio::post(descriptor_.get_executor(), asio::use_awaitable);
        handed_out_ = 0;
      }
      waited_last_ = false;
      const std::size_t fast_bytes = drain(descriptor_.native_handle());
      if (eof_ || error_) co_return fast_bytes > 0;
      if (fast_bytes > 0) co_return true;
    }
  }
  // What is there already is read at once; only an empty pipe is waited for (a wait completes
  // through the executor's queue).
  make_room(buffer_size_);
  const auto room = asio::buffer(data_.get() + end_, capacity_ - end_);
  boost::system::error_code ec;
  std::size_t n = 0;
  if (!descriptor_.non_blocking()) descriptor_.non_blocking(true, ec);
  if (ec) {
    ec = asio::error::would_block;  // left blocking: the wait below reads as it always did
  } else {
    n = descriptor_.read_some(room, ec);
  }
  waited_last_ = false;
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    std::tie(ec, n) = co_await descriptor_.async_read_some(room, use_tuple);
    waited_last_ = true;
    handed_out_ = 0;
  }
  last_read_ = Clock::now();
  window_bytes_ += n;
  if (read_gap_.count() > 0 && n > 0 && !ec && !fast_) {
    // The stream is busy: out of epoll until it is quiet again. Its descriptor stays non-blocking.
    const int fd = descriptor_.release();
    if (fd >= 0) parked_.reset(fd);
  }
  co_return take_bytes(n, ec);
}

std::optional<std::string> AsyncPipeReader::next_line() {
  const char* data = data_.get();
  const void* found = nullptr;
  const std::size_t from = std::max(scan_, begin_);
  if (end_ > from) found = std::memchr(data + from, '\n', end_ - from);
  if (!found) {
    scan_ = end_;
    return std::nullopt;
  }
  const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(found) - data);
  std::size_t end = newline;
  if (end > begin_ && data[end - 1] == '\r') --end;
  std::size_t cut = 0;
  if (end - begin_ + cutting_ > line_limit_) {
    if (long_lines_ == LongLines::fail) {
      error_ = std::make_error_code(std::errc::message_size);
      release_buffer();
      return std::nullopt;
    }
    cut = end - begin_ + cutting_ - line_limit_;
    end = begin_ + line_limit_;
  }
  std::string line(data + begin_, end - begin_);
  begin_ = scan_ = newline + 1;
  last_cut_ = cut;
  cutting_ = 0;
  if (begin_ == end_) begin_ = scan_ = end_ = 0;
  shrink_if_idle();
  return line;
}

bool AsyncPipeReader::bound_partial_line() {
  // Unterminated so far: a carriage return at its end may still belong to the line end.
  const std::size_t pending = end_ - begin_;
  if (line_limit_ == static_cast<std::size_t>(-1) || pending <= line_limit_ + 1) return true;
  if (long_lines_ == LongLines::fail) {
    error_ = std::make_error_code(std::errc::message_size);
    release_buffer();
    return false;
  }
  // Keep the limit and the last byte read (a carriage return there may end the line), drop the
  // bytes between them.
  cutting_ += pending - line_limit_ - 1;
  data_.get()[begin_ + line_limit_] = data_.get()[end_ - 1];
  end_ = scan_ = begin_ + line_limit_ + 1;
  return true;
}

std::string AsyncPipeReader::take_pending() {
  std::string rest(data_.get() + begin_, end_ - begin_);
  release_buffer();
  return rest;
}

asio::awaitable<std::optional<std::string>> AsyncPipeReader::read_line() {
  if (handed_out_ >= kBatchBytes) {
    // Lines handed out without a pause: the reader's own consumers (and everyone else on this
    // thread) run now, while what they were given is still warm, not after a whole step.
    handed_out_ = 0;
    co_await asio::post(descriptor_.get_executor(), asio::use_awaitable);
  }
  for (;;) {
    if (auto line = next_line()) {
      handed_out_ += line->size();
      co_return line;
    }
    if (error_ || !bound_partial_line()) co_return std::nullopt;
    // (co_await is kept out of conditions: g++ 12 miscompiles some of those.)
    bool more = co_await fill();
    if (!more) {
      if (auto line = next_line()) co_return line;
      if (error_ || end_ == begin_) {
        release_buffer();
        co_return std::nullopt;
      }
      // The unterminated last line.
      const std::size_t size = end_ - begin_ + cutting_;
      last_cut_ = 0;
      if (size > line_limit_) {
        if (long_lines_ == LongLines::fail) {
          error_ = std::make_error_code(std::errc::message_size);
          release_buffer();
          co_return std::nullopt;
        }
        last_cut_ = size - line_limit_;
        end_ = begin_ + line_limit_;
      }
      cutting_ = 0;
      co_return take_pending();
    }
  }
}

asio::awaitable<std::string> AsyncPipeReader::read_all() {
  const std::size_t limit = line_limit_;
  line_limit_ = static_cast<std::size_t>(-1);  // a whole stream is no line
  for (;;) {
    bool more = co_await fill();
    if (!more) break;
  }
  line_limit_ = limit;
  co_return take_pending();
}

AsyncPipeWriter::AsyncPipeWriter(asio::any_io_executor executor, UniqueFd fd)
    : descriptor_(adopt(executor, std::move(fd))) {
  if (descriptor_.is_open()) {
    boost::system::error_code ignored;
    descriptor_.native_non_blocking(true, ignored);
  }
}

void AsyncPipeWriter::close() {
  boost::system::error_code ignored;
  descriptor_.close(ignored);
}

asio::awaitable<std::error_code> AsyncPipeWriter::write_all(std::string_view data) {
  // The write itself is ours, not Asio's, so that a closed pipe gives EPIPE without SIGPIPE.
  while (!data.empty()) {
    if (!descriptor_.is_open()) co_return std::make_error_code(std::errc::bad_file_descriptor);
    auto n = detail::write_without_sigpipe(descriptor_.native_handle(), data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::error_code(errno, std::generic_category());
    auto [ec] = co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_write, use_tuple);
    if (ec) co_return to_std(ec);
  }
  co_return std::error_code{};
}

std::expected<AsyncProcess, ProcessError> AsyncProcess::spawn(asio::any_io_executor executor,
                                                              const SpawnOptions& options) {
  auto process = Process::spawn(options);
  if (!process) return std::unexpected(process.error());
  return AsyncProcess(std::move(executor), std::move(*process));
}

AsyncProcess::AsyncProcess(asio::any_io_executor executor, Process process)
    : executor_(std::move(executor)), process_(std::move(process)) {
  stdin_ = process_.take_stdin();
  stdout_ = process_.take_stdout();
  stderr_ = process_.take_stderr();
  if (process_.exit_fd() >= 0) {
    // Our own duplicate, so that Asio may close it while the handle keeps the original.
    int dup = fcntl(process_.exit_fd(), F_DUPFD_CLOEXEC, 3);
    if (dup >= 0) exit_.emplace(executor_, dup);
  }
}

std::optional<AsyncPipeWriter> AsyncProcess::take_stdin() {
  if (!stdin_) return std::nullopt;
  return AsyncPipeWriter(executor_, std::move(stdin_));
}

std::optional<AsyncPipeReader> AsyncProcess::take_stdout(std::size_t buffer_size) {
  if (!stdout_) return std::nullopt;
  return AsyncPipeReader(executor_, std::move(stdout_), buffer_size);
}

std::optional<AsyncPipeReader> AsyncProcess::take_stderr(std::size_t buffer_size) {
  if (!stderr_) return std::nullopt;
  return AsyncPipeReader(executor_, std::move(stderr_), buffer_size);
}

asio::awaitable<std::expected<ExitStatus, std::error_code>> AsyncProcess::wait() {
  for (;;) {
    auto reaped = process_.try_wait();
    if (!reaped) co_return std::unexpected(reaped.error());
    if (*reaped) {
      exit_.reset();
      co_return **reaped;
    }
    if (!exit_) {
      // No descriptor to wait on (could not duplicate it): look again shortly.
      asio::steady_timer timer(executor_, std::chrono::milliseconds(20));
      auto [ec] = co_await timer.async_wait(use_tuple);
      if (ec) co_return std::unexpected(to_std(ec));
      continue;
    }
    auto [ec] = co_await exit_->async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
    if (ec) co_return std::unexpected(to_std(ec));
  }
}

asio::awaitable<std::expected<RunResult, ProcessError>> run_process_async(
    SpawnOptions options, std::string input, std::optional<std::chrono::milliseconds> timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto process = AsyncProcess::spawn(executor, options);
  if (!process) co_return std::unexpected(process.error());

  RunResult result;
  result.input_complete = input.empty();
  auto in = process->take_stdin();
  auto out = process->take_stdout();
  auto err = process->take_stderr();
  std::optional<std::expected<ExitStatus, std::error_code>> status;

  auto feed = [&]() -> asio::awaitable<void> {
    if (!in) co_return;
    if (!input.empty()) {
      auto error = co_await in->write_all(input);
      if (!error) result.input_complete = true;
    }
    in->close();
  };
  auto drain = [](std::optional<AsyncPipeReader>& reader,
                  std::string& into) -> asio::awaitable<void> {
    if (!reader) co_return;
    auto all = co_await reader->read_all();
    into = std::move(all);
  };
  auto body = [&]() -> asio::awaitable<void> {
    co_await (feed() && drain(out, result.out) && drain(err, result.err));
    status = co_await process->wait();
  };

  // Whatever ends this coroutine early (time-out, cancellation, an exception) takes the child's
  // group down with it; the dropped handle then reaps it in the background.
  struct KillUnlessDone {
    AsyncProcess& process;
    ~KillUnlessDone() {
      if (!process.status()) process.kill_tree();
    }
  } kill_unless_done{*process};

  if (timeout) {
    asio::steady_timer timer(executor, *timeout);
    auto winner = co_await (body() || timer.async_wait(asio::use_awaitable));
    if (winner.index() == 1) result.timed_out = true;
  } else {
    co_await body();
  }

  if (result.timed_out) {
    process->kill_tree();
    status = co_await process->wait();
  }
  if (!status || !*status) {
    auto error = status ? status->error() : std::make_error_code(std::errc::operation_canceled);
    co_return std::unexpected(ProcessError{options.program, error, true});
  }
  result.status = **status;
  co_return result;
}

}  // namespace veltrane::base
