#include "agent-host/src/agent/adapter_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent-host/src/log.hpp"
#include "base/async/run.hpp"
#include "tests/support/acp_agents.hpp"

namespace veltrane::host {
namespace {

using namespace std::chrono_literals;

TEST(RedactTokens, MasksEveryTokenAfterThePrefix) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"token vt_abc123XYZ used", "token vt_[redacted] used"},
      {"vt_abc_def", "vt_[redacted]_def"},
      {"vt_abc-def", "vt_[redacted]-def"},
      {"a vt_1 and vt_2.", "a vt_[redacted] and vt_[redacted]."},
      {"vt_", "vt_[redacted]"},
      {"vt_ä9", "vt_[redacted]ä9"},
      {"VT_abc", "VT_abc"},
      {"xvt_abc", "xvt_[redacted]"},
      {"vt_vt_abc", "vt_[redacted]_abc"},  // the run after the first prefix is "vt"
      {"", ""},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_tokens(c.in), c.out) << c.in;
  EXPECT_EQ(redact_tokens("pb_x vt_y", "pb_"), "pb_[redacted] vt_y");
}

// Reads what the test wrote to a pipe, as an adapter's standard error would be read.
class StderrWatchTest : public ::testing::Test {
 protected:
  StderrWatchTest() { test::clear_captured_agent_log_lines(); }

  std::vector<std::string> logged() {
    std::vector<std::string> lines;
    for (auto& line : test::captured_agent_log_lines())
      if (line.starts_with("[veltrane agent stderr] ")) lines.push_back(line.substr(24));
    return lines;
  }

  void read_all_of(std::string_view written, base::TestClock& clock, std::chrono::steady_clock::time_point started) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    base::UniqueFd read_end(fds[0]);
    // Written from a thread of its own: more than a pipe holds waits for the reader.
    std::thread writer([fd = fds[1], written] {
      EXPECT_FALSE(base::write_all(fd, written));
      ::close(fd);
    });
    boost::asio::io_context io;
    base::AsyncPipeReader reader(io.get_executor(), std::move(read_end));
    base::async::run_to_completion(io, read_adapter_stderr(std::move(reader), started, activity, tail,
                                                           std::string(kDefaultTokenPrefix), clock));
    writer.join();
  }

  std::shared_ptr<std::atomic<std::uint64_t>> activity = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<StderrTail> tail = std::make_shared<StderrTail>();
};

TEST_F(StderrWatchTest, LogsEveryLineAndKeepsTheLastFifty) {
  std::string written;
  for (int i = 1; i <= 60; ++i) written += fmt::format("line {}\n", i);
  base::TestClock clock;
  read_all_of(written, clock, clock.steady_now());
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 60u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 60");
  const auto kept = tail->get();
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), "line 11");
  EXPECT_EQ(kept.back(), "line 60");
}

// Line ends, empty lines, masking, and bytes that are not UTF-8: decoded as U+FFFD, and reading
// goes on past them (a reader that stopped would leave the adapter blocked on a full pipe).
TEST_F(StderrWatchTest, LineRulesAndInvalidBytes) {
  base::TestClock clock;
  const auto started = clock.steady_now();
  clock.advance(30'500ms);
  read_all_of(std::string("crlf\r\nmid\rdle\n\nbad \xff\xfe end\nkey vt_Secret9 x\nlast"), clock, started);
  const std::vector<std::string> expected = {"crlf", "mid\rdle", "", "bad \xEF\xBF\xBD\xEF\xBF\xBD end",
                                             "key vt_[redacted] x", "last"};
  EXPECT_EQ(logged(), expected);
  const auto kept = tail->get();
  EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.end()), expected);
  EXPECT_EQ(activity->load(), 30'500u);
}

// A long line is kept and logged as its start and the count of the rest; the lines after it are
// whole again.
TEST_F(StderrWatchTest, LongLinesAreCutWithTheirCount) {
  const std::string line(100'000, 'x');
  base::TestClock clock;
  read_all_of(line + "\r\nafter\n", clock, clock.steady_now());
  const std::string cut = std::string(kLogTextLimit, 'x') + fmt::format("... ({} more bytes)", 100'000 - kLogTextLimit);
  EXPECT_EQ(tail->get(), (std::deque<std::string>{cut, "after"}));
  EXPECT_EQ(logged(), (std::vector<std::string>{cut, "after"}));
}

}  // namespace
}  // namespace veltrane::host
