#include "base/process_async.hpp"

#include <cerrno>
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
    : descriptor_(adopt(executor, std::move(fd))),
      chunk_(std::max<std::size_t>(buffer_size, 1), '\0') {}

void AsyncPipeReader::close() {
  boost::system::error_code ignored;
  descriptor_.close(ignored);
  parked_.reset();
}

bool AsyncPipeReader::take_bytes(std::size_t n, const boost::system::error_code& ec) {
  if (n > 0) splitter_.feed(std::string_view(chunk_.data(), n));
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

asio::awaitable<bool> AsyncPipeReader::fill() {
  if (eof_ || error_) co_return false;
  if (!descriptor_.is_open() && !parked_) {
    error_ = std::make_error_code(std::errc::bad_file_descriptor);
    co_return false;
  }
  if (parked_) {
    // Busy: the next read comes at the next step of the gap's grid, so that the readers of several
    // busy streams wake together. Parked out of epoll meanwhile, since every write to a watched
    // pipe wakes its thread, read or not.
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(read_gap_);
    const auto next = std::chrono::steady_clock::time_point((last_read_ + step).time_since_epoch() / step * step);
    if (std::chrono::steady_clock::now() < next) {
      asio::steady_timer timer(descriptor_.get_executor(), next);
      auto [waited] = co_await timer.async_wait(use_tuple);
      if (waited) {
        error_ = to_std(waited);
        co_return false;
      }
    }
    for (;;) {
      const ::ssize_t n = ::read(parked_.get(), chunk_.data(), chunk_.size());
      if (n > 0) {
        last_read_ = std::chrono::steady_clock::now();
        co_return take_bytes(static_cast<std::size_t>(n), {});
      }
      if (n == 0) co_return take_bytes(0, asio::error::eof);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return take_bytes(0, boost::system::error_code(errno, boost::system::generic_category()));
      }
      break;
    }
    // Quiet: watched again, so that the next line is read as soon as it comes.
    boost::system::error_code assigned;
    descriptor_.assign(parked_.get(), assigned);
    if (assigned) co_return take_bytes(0, assigned);  // still parked: closed with the reader
    (void)parked_.release();
  }
  // What is there already is read at once; only an empty pipe is waited for (a wait completes
  // through the executor's queue).
  boost::system::error_code ec;
  std::size_t n = 0;
  if (!descriptor_.non_blocking()) descriptor_.non_blocking(true, ec);
  if (ec) {
    ec = asio::error::would_block;  // left blocking: the wait below reads as it always did
  } else {
    n = descriptor_.read_some(asio::buffer(chunk_), ec);
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    std::tie(ec, n) = co_await descriptor_.async_read_some(asio::buffer(chunk_), use_tuple);
  }
  last_read_ = std::chrono::steady_clock::now();
  if (read_gap_.count() > 0 && n > 0 && !ec) {
    // The stream is busy: out of epoll until it is quiet again. Its descriptor stays non-blocking.
    const int fd = descriptor_.release();
    if (fd >= 0) parked_.reset(fd);
  }
  co_return take_bytes(n, ec);
}

asio::awaitable<std::optional<std::string>> AsyncPipeReader::read_line() {
  for (;;) {
    if (auto line = splitter_.next_line()) co_return line;
    // (co_await is kept out of conditions: g++ 12 miscompiles some of those.)
    bool more = co_await fill();
    if (!more) {
      if (auto line = splitter_.next_line()) co_return line;
      co_return error_ ? std::nullopt : splitter_.take_rest();
    }
  }
}

asio::awaitable<std::string> AsyncPipeReader::read_all() {
  for (;;) {
    bool more = co_await fill();
    if (!more) break;
  }
  co_return splitter_.take_all();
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
