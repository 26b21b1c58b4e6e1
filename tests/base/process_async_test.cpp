#include "base/process_async.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_processes.hpp"

namespace veltrane::base {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

SpawnOptions async_shell(std::string script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  return options;
}

// Runs one coroutine to its end on a fresh io_context; fails the test on an exception or when
// it takes longer than `limit` (generous: a loaded CI machine runs these tests slowly, and a
// passing test does not wait for it).
template <typename Body>
void run_coroutine(Body body, std::chrono::milliseconds limit = test::settle_limit) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  io.run_for(limit);
  ASSERT_TRUE(done) << "the coroutine did not finish";
  if (error) std::rethrow_exception(error);
}

class AsyncProcessBothWays : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { detail::set_pidfd_disabled(GetParam()); }
  void TearDown() override { detail::set_pidfd_disabled(false); }
};

INSTANTIATE_TEST_SUITE_P(, AsyncProcessBothWays, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "watcher" : "pidfd"; });

TEST_P(AsyncProcessBothWays, TalksToAChildLineByLine) {
  run_coroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto process = AsyncProcess::spawn(
        ex, async_shell("while read -r l; do echo \"out:$l\"; echo \"err:$l\" >&2; done; exit 7"));
    EXPECT_TRUE(process);
    auto in = process->take_stdin();
    auto out = process->take_stdout();
    auto err = process->take_stderr();
    EXPECT_TRUE(in && out && err);
    EXPECT_FALSE(process->take_stdout());

    // (co_await stays out of the assertion macros: g++ 12 miscompiles some such expressions.)
    auto written = co_await in->write_all("first\n");
    EXPECT_FALSE(written);
    auto line = co_await out->read_line();
    EXPECT_EQ(line, "out:first");
    line = co_await err->read_line();
    EXPECT_EQ(line, "err:first");
    written = co_await in->write_all("second\nthird\n");
    EXPECT_FALSE(written);
    line = co_await out->read_line();
    EXPECT_EQ(line, "out:second");
    line = co_await out->read_line();
    EXPECT_EQ(line, "out:third");
    in->close();
    line = co_await out->read_line();
    EXPECT_EQ(line, std::nullopt);
    EXPECT_FALSE(out->error());
    auto rest = co_await err->read_all();
    EXPECT_EQ(rest, "err:second\nerr:third\n");

    auto status = co_await process->wait();
    EXPECT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{7, 0}));
    EXPECT_EQ(process->status(), *status);
    auto again = co_await process->wait();
    EXPECT_EQ(again, *status);
  });
}

TEST_P(AsyncProcessBothWays, KillTreeEndsAWaitingChild) {
  run_coroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto process = AsyncProcess::spawn(ex, async_shell("sleep 30"));
    EXPECT_TRUE(process);
    // A wait that is cancelled leaves the child running and the handle usable.
    asio::steady_timer timer(ex, 50ms);
    auto first = co_await (process->wait() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_FALSE(process->status());
    process->kill_tree();
    auto status = co_await process->wait();
    EXPECT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
  });
}

TEST(AsyncPipeReader, PassesHugeLinesAndInvalidBytesThrough) {
  run_coroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto process = AsyncProcess::spawn(
        ex, async_shell("head -c 6291456 /dev/zero | tr '\\0' b; printf '\\n\\377\\300\\r\\n\\r\\nend\\r'"));
    EXPECT_TRUE(process);
    auto out = process->take_stdout();
    std::vector<std::string> lines;
    for (;;) {
      auto line = co_await out->read_line();
      if (!line) break;
      lines.push_back(std::move(*line));
    }
    EXPECT_FALSE(out->error());
    EXPECT_EQ(lines.size(), 4u);
    if (lines.size() == 4) {
      EXPECT_EQ(lines[0], std::string(6291456, 'b'));
      EXPECT_EQ(lines[1], "\xff\xc0");
      EXPECT_EQ(lines[2], "");
      EXPECT_EQ(lines[3], "end\r");
    }
    auto status = co_await process->wait();
    EXPECT_TRUE(status && status->success());
  });
}

// With a read gap, a line written just after a read waits for the gap; a line after a quiet spell
// is read at once; a cancellation in the gap ends the reading with its error.
// A pipe whose read end a gapped reader reads; `put` writes to it, `pause` waits on the executor.
struct GappedPipe {
  static constexpr auto gap = 600ms;
  explicit GappedPipe(asio::any_io_executor executor) : ex(std::move(executor)) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    write_end.reset(fds[1]);
    reader.emplace(ex, UniqueFd(fds[0]));
    reader->set_read_gap(gap);
  }
  void put(std::string_view text) const {
    EXPECT_EQ(::write(write_end.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  asio::awaitable<void> pause(std::chrono::steady_clock::duration d) const {
    asio::steady_timer timer(ex, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // The first step of the reads' grid after `t`.
  static std::chrono::steady_clock::time_point step_after(std::chrono::steady_clock::time_point t) {
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap);
    return std::chrono::steady_clock::time_point((t.time_since_epoch() / step + 1) * step);
  }

  asio::any_io_executor ex;
  UniqueFd write_end;
  std::optional<AsyncPipeReader> reader;
};

TEST(AsyncPipeReader, ReadsABusyStreamOncePerStepOfTheGapsGrid) {
  run_coroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    using Clock = std::chrono::steady_clock;
    GappedPipe pipe(ex);
    AsyncPipeReader& reader = *pipe.reader;
    // Start just after a step, so that the next step is most of a gap away.
    co_await pipe.pause(GappedPipe::step_after(Clock::now()) + 20ms - Clock::now());

    pipe.put("a\n");
    const auto asked_a = Clock::now();
    EXPECT_EQ(co_await reader.read_line(), "a");
    EXPECT_LT(Clock::now() - asked_a, 100ms) << "the first line waited";
    pipe.put("b\n");
    EXPECT_EQ(co_await reader.read_line(), "b");
    EXPECT_GE(Clock::now(), GappedPipe::step_after(asked_a) - 5ms) << "b came before the next step";

    co_await pipe.pause(GappedPipe::gap + 100ms);
    pipe.put("c\n");
    const auto put_c = Clock::now();
    EXPECT_EQ(co_await reader.read_line(), "c");
    EXPECT_LT(Clock::now() - put_c, 100ms) << "c waited after a quiet spell";

    pipe.put("d\n");
    auto raced = co_await (reader.read_line() || pipe.pause(50ms));
    EXPECT_EQ(raced.index(), 1u) << "d came before the next step";
    EXPECT_EQ(reader.error(), std::make_error_code(std::errc::operation_canceled));
  });
}

TEST(AsyncPipeReader, AGappedReaderHearsAQuietStreamAtOnceAndItsEnd) {
  run_coroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    using Clock = std::chrono::steady_clock;
    GappedPipe pipe(ex);
    AsyncPipeReader& reader = *pipe.reader;
    pipe.put("p\n");
    EXPECT_EQ(co_await reader.read_line(), "p");

    // Nothing comes at the next step: the reader watches the pipe again and hears the next line
    // as it is written, long before a further step.
    Clock::time_point put_q;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await pipe.pause(GappedPipe::gap + 100ms);
          put_q = Clock::now();
          pipe.put("q\n");
        },
        asio::detached);
    EXPECT_EQ(co_await reader.read_line(), "q");
    EXPECT_LT(Clock::now() - put_q, 100ms) << "q waited for a step";

    // The end of the stream while the reader is between steps: the last bytes, then the end.
    pipe.put("r\ns");
    pipe.write_end.reset();
    EXPECT_EQ(co_await reader.read_line(), "r");
    EXPECT_EQ(co_await reader.read_line(), "s");
    EXPECT_EQ(co_await reader.read_line(), std::nullopt);
    EXPECT_FALSE(reader.error());
    reader.close();
    EXPECT_FALSE(reader.is_open());
  });
}

// A pipe the test writes to from a thread of its own (what does not fit waits for the reader),
// read by a reader with a line limit.
struct LimitedPipe {
  LimitedPipe(asio::any_io_executor ex, std::string written, std::size_t limit, AsyncPipeReader::LongLines mode) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    reader.emplace(ex, UniqueFd(fds[0]));
    reader->set_line_limit(limit, mode);
    writer = std::thread([fd = fds[1], written = std::move(written)] {
      std::string_view rest = written;
      while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;  // the reader closed its end
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  ~LimitedPipe() {
    reader->close();
    writer.join();
  }
  std::optional<AsyncPipeReader> reader;
  std::thread writer;
};

// Lines around the limit, in both modes: what each read_line gives, with the bytes a cut line lost.
TEST(AsyncPipeReader, BoundsLinesToTheLimit) {
  using LongLines = AsyncPipeReader::LongLines;
  struct Case {
    const char* name;
    std::string written;
    LongLines mode;
    std::vector<std::string> lines;  // each line as handed out, "+N" appended when it lost N bytes
    bool fails;                      // the reading then ends with message_size
  } cases[] = {
      {"at the limit", "12345\n12345\r\n1234\r\r\n12345", LongLines::fail, {"12345", "12345", "1234\r", "12345"}, false},
      {"one past, terminated", "ab\n123456\nlater\n", LongLines::fail, {"ab"}, true},
      {"one past, at the end", "ab\n123456", LongLines::fail, {"ab"}, true},
      {"a carriage return past the limit", "123456\r", LongLines::fail, {}, true},
      {"cut", "ab\n1234567890\r\nc\n", LongLines::cut, {"ab", "12345+5", "c"}, false},
      {"cut, a carriage return mid-line", "12345\r6\n", LongLines::cut, {"12345+2"}, false},
      {"cut, at the end", "1234567", LongLines::cut, {"12345+2"}, false},
      {"cut over many reads", std::string(100000, 'x') + "\r\nok\n", LongLines::cut, {"xxxxx+99995", "ok"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_coroutine([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      LimitedPipe pipe(ex, c.written, 5, c.mode);
      std::vector<std::string> lines;
      for (;;) {
        auto line = co_await pipe.reader->read_line();
        if (!line) break;
        if (pipe.reader->cut_bytes() > 0) *line += "+" + std::to_string(pipe.reader->cut_bytes());
        lines.push_back(std::move(*line));
      }
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(pipe.reader->error(),
                c.fails ? std::make_error_code(std::errc::message_size) : std::error_code());
    });
  }
}

// A line past the limit fails as soon as the limit is passed, though it never ends; the buffer
// never holds much more than the limit, and what it held is given back.
TEST(AsyncPipeReader, AnEndlessLineCostsTheLimitAndNoMore) {
  for (const auto mode : {AsyncPipeReader::LongLines::fail, AsyncPipeReader::LongLines::cut}) {
    run_coroutine([mode](asio::any_io_executor ex) -> asio::awaitable<void> {
      constexpr std::size_t limit = 3u << 20;
      auto process = AsyncProcess::spawn(
          ex, async_shell(mode == AsyncPipeReader::LongLines::fail ? "exec tr -d '\\n' < /dev/zero"
                                                                   : "head -c 50000000 /dev/zero; echo; echo next"));
      EXPECT_TRUE(process);
      auto out = process->take_stdout();
      out->set_read_gap(5ms);
      out->set_line_limit(limit, mode);
      auto line = co_await out->read_line();
      if (mode == AsyncPipeReader::LongLines::fail) {
        EXPECT_EQ(line, std::nullopt);
        EXPECT_EQ(out->error(), std::make_error_code(std::errc::message_size));
      } else {
        EXPECT_EQ(line, std::string(limit, '\0'));
        EXPECT_EQ(out->cut_bytes(), 50000000 - limit);
        line = co_await out->read_line();
        EXPECT_EQ(line, "next");
      }
      EXPECT_LE(out->largest_buffer(), limit + 2 * AsyncPipeReader::kStepBytes);
      EXPECT_LE(out->buffer_capacity(), AsyncPipeReader::kKeptBuffer);
      out->close();
      process->kill_tree();
      (void)co_await process->wait();
    });
  }
}

// After a long line the reader keeps no more than a busy stream needs.
TEST(AsyncPipeReader, GivesALongLinesBufferBack) {
  run_coroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    LimitedPipe pipe(ex, std::string(20u << 20, 'L') + "\nshort\n", std::size_t{64} << 20,
                     AsyncPipeReader::LongLines::fail);
    auto line = co_await pipe.reader->read_line();
    EXPECT_EQ(line ? line->size() : 0u, 20u << 20);
    EXPECT_GE(pipe.reader->largest_buffer(), 20u << 20);
    EXPECT_LE(pipe.reader->buffer_capacity(), AsyncPipeReader::kKeptBuffer);
    line = co_await pipe.reader->read_line();
    EXPECT_EQ(line, "short");
  });
}

// A stream that holds more than one buffer at a step of the grid is read whole at that step:
// a full pipe costs one wait, not one per buffer.
TEST(AsyncPipeReader, ReadsWhatABusyPipeHoldsAtOneStep) {
  run_coroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd write_end(fds[1]);
    const int size = ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    EXPECT_GE(size, 256 << 10);
    AsyncPipeReader reader(ex, UniqueFd(fds[0]));
    reader.set_read_gap(50ms);
    // Lines of 100 bytes, as many as the pipe takes.
    const std::string line = std::string(99, 'w') + "\n";
    std::size_t written = 0;
    while (::write(write_end.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size())) ++written;
    EXPECT_GT(written * line.size(), 20u * 8192);
    write_end.reset();
    std::size_t read = 0;
    for (;;) {
      auto got = co_await reader.read_line();
      if (!got) break;
      EXPECT_EQ(*got, line.substr(0, 99));
      ++read;
    }
    EXPECT_FALSE(reader.error());
    EXPECT_EQ(read, written);
    EXPECT_LE(reader.grid_waits(), 2u);
  });
}

TEST(AsyncPipeWriter, ReportsBrokenPipeOnceTheChildIsGone) {
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  run_coroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto process = AsyncProcess::spawn(ex, async_shell("exit 0"));
    EXPECT_TRUE(process);
    auto in = process->take_stdin();
    auto status = co_await process->wait();
    EXPECT_TRUE(status && status->success());
    // Larger than a pipe's buffer, so a write would block if the reader were still there.
    std::string data(1 << 20, 'x');
    auto error = co_await in->write_all(data);
    EXPECT_EQ(error, std::errc::broken_pipe);
    in->close();
    error = co_await in->write_all("x");
    EXPECT_EQ(error, std::errc::bad_file_descriptor);
  });
  std::signal(SIGPIPE, previous);
}

TEST(RunProcessAsync, FeedsAndDrainsBothStreamsTogether) {
  run_coroutine([](asio::any_io_executor) -> asio::awaitable<void> {
    auto chatty =
        co_await run_process_async(async_shell("head -c 8388608 /dev/zero >&2 & head -c 8388608 /dev/zero; wait"));
    EXPECT_TRUE(chatty);
    EXPECT_TRUE(chatty->status.success());
    EXPECT_EQ(chatty->out.size(), 8388608u);
    EXPECT_EQ(chatty->err.size(), 8388608u);

    std::string input;
    for (int i = 0; input.size() < 6u << 20; ++i) input += fmt::format("line {}\n", i);
    SpawnOptions cat;
    cat.program = "cat";
    auto echoed = co_await run_process_async(cat, input);
    EXPECT_TRUE(echoed);
    EXPECT_TRUE(echoed->input_complete);
    EXPECT_TRUE(echoed->out == input);

    auto failed = co_await run_process_async(async_shell("echo oops >&2; exit 2"));
    EXPECT_TRUE(failed);
    EXPECT_EQ(failed->status.code, 2);
    EXPECT_EQ(failed->err, "oops\n");
    EXPECT_TRUE(failed->input_complete);

    SpawnOptions missing;
    missing.program = "veltrane-no-such-program";
    auto not_started = co_await run_process_async(missing);
    EXPECT_FALSE(not_started);
    EXPECT_EQ(not_started.error().text(), "No such file or directory");
    EXPECT_FALSE(not_started.error().started);
  });
}

TEST(RunProcessAsync, TimeOutKillsTheChildAndWhatItStarted) {
  run_coroutine([](asio::any_io_executor) -> asio::awaitable<void> {
    for (const char* script : {"sleep 30 & echo $!; wait", "sleep 30 & echo $!"}) {
      // The time-out has to come after the script printed its grandchild's pid; on a loaded
      // machine that may take longer than 300 ms, so such a run is repeated with a longer one.
      for (auto timeout = 300ms;; timeout *= 2) {
        auto started = std::chrono::steady_clock::now();
        auto result = co_await run_process_async(async_shell(script), {}, timeout);
        EXPECT_TRUE(result) << script;
        if (!result) break;
        // Well short of the grandchild's 30 s: the run did not wait for it or for its pipe.
        EXPECT_LT(std::chrono::steady_clock::now() - started, timeout + 20s) << script;
        EXPECT_TRUE(result->timed_out) << script;
        if (result->out.empty() && timeout < 4s) continue;
        EXPECT_FALSE(result->out.empty()) << script;
        if (!result->out.empty()) {
          EXPECT_TRUE(test::wait_for_end(std::stoi(result->out))) << script;
        }
        break;
      }
    }
  });
  EXPECT_TRUE(test::wait_for_no_children());
}

TEST(RunProcessAsync, CancellingTheCallerKillsTheChild) {
  run_coroutine([](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::steady_timer timer(ex, 200ms);
    auto started = std::chrono::steady_clock::now();
    auto outcome = co_await (run_process_async(async_shell("sleep 30")) ||
                             timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(outcome.index(), 1u);
    // Well short of the child's 30 s: the cancelled run did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  });
  EXPECT_TRUE(test::wait_for_no_children());
}

TEST(RunProcessAsync, ManyRunsAtOnceOnAThreadPool) {
  asio::io_context io;
  constexpr int runs = 12;
  std::atomic<int> finished{0};
  std::vector<std::string> outputs(runs);
  for (int i = 0; i < runs; ++i) {
    asio::co_spawn(
        io,
        [i, &outputs]() -> asio::awaitable<void> {
          auto result = co_await run_process_async(
              async_shell(fmt::format("head -c 200000 /dev/zero >&2; echo {}", i)), {},
              test::settle_limit);
          if (result && result->status.success() && result->err.size() == 200000) {
            outputs[i] = result->out;
          }
        },
        [&](std::exception_ptr) { ++finished; });
  }
  std::vector<std::jthread> pool;
  for (int t = 0; t < 4; ++t) pool.emplace_back([&] { io.run_for(test::settle_limit + 30s); });
  pool.clear();
  EXPECT_EQ(finished.load(), runs);
  for (int i = 0; i < runs; ++i) EXPECT_EQ(outputs[i], fmt::format("{}\n", i));
  EXPECT_TRUE(test::wait_for_no_children());
}

TEST_P(AsyncProcessBothWays, DroppedProcessesLeaveNoZombie) {
  std::vector<pid_t> pids;
  run_coroutine([&pids](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto quick = AsyncProcess::spawn(ex, async_shell("exit 0"));
      EXPECT_TRUE(quick);
      if (quick) pids.push_back(quick->pid());
    }
    // A child reading its input ends once the dropped handle closes our end of the pipe.
    auto reading = AsyncProcess::spawn(ex, async_shell("cat"));
    EXPECT_TRUE(reading);
    if (reading) pids.push_back(reading->pid());
    { auto dropped = std::move(*reading); }
    auto options = async_shell("sleep 30");
    options.kill_on_drop = true;
    auto hanging = AsyncProcess::spawn(ex, options);
    EXPECT_TRUE(hanging);
    if (hanging) pids.push_back(hanging->pid());
    co_return;
  });
  EXPECT_TRUE(test::wait_for_reaped(pids));
}

}  // namespace
}  // namespace veltrane::base
