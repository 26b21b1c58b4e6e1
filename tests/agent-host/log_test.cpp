#include "agent-host/src/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/stderr_capture.hpp"

namespace veltrane::host {
namespace {

using test::capture_stderr;

// The sink is set once per process, so the whole story runs in one test, the only one of its suite
// (ctest runs a suite's tests in one process).
TEST(AgentLogLines, GoToStandardErrorUntilTheFirstSinkIsInstalled) {
  std::string written = capture_stderr([] {
    log_agent_line("[veltrane agent] non-protocol output: x");
    log_agent_line("");
    log_agent_line("two\nlines");
  });
  EXPECT_EQ(written, "[veltrane agent] non-protocol output: x\n\ntwo\nlines\n");

  // Lines from many threads at once each come out whole.
  written = capture_stderr([] {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([t] {
        const std::string line = "agent host: thread " + std::to_string(t) + " " + std::string(300, 'a' + t);
        for (int i = 0; i < 50; ++i) log_agent_line(line);
      });
  });
  std::istringstream lines(written);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_GT(line.size(), 300u);
    EXPECT_EQ(line.substr(line.size() - 300), std::string(300, line.back())) << line;
  }
  EXPECT_EQ(count, 400);

  // The installed sink lives as long as the process, so what it fills does too.
  static std::mutex mutex;
  static std::vector<std::string> first, second;
  install_agent_log_sink([](std::string_view line) {
    std::lock_guard lock(mutex);
    first.emplace_back(line);
  });
  install_agent_log_sink([](std::string_view line) {
    std::lock_guard lock(mutex);
    second.emplace_back(line);
  });
  written = capture_stderr([] {
    log_agent_line("[veltrane agent] a");
    log_agent_line("");
    log_agent_line("b\nc");
  });
  EXPECT_EQ(written, "");
  EXPECT_EQ(first, (std::vector<std::string>{"[veltrane agent] a", "", "b\nc"}));
  EXPECT_TRUE(second.empty());
}

}  // namespace
}  // namespace veltrane::host
