#include "src/home/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"

using namespace veltrane::helper;
using veltrane::test::read_text;
using veltrane::test::TempFolder;
using veltrane::test::write_text;
using testing::MatchesRegex;
using testing::StartsWith;

namespace {

void make_sized_file(const std::filesystem::path& file, std::uint64_t size) {
  write_text(file, "");
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
}

TEST(Log, ClockTime) {
  using namespace std::chrono;
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "00:00:00Z"},
      {7 * 3600 + 4 * 60 + 9, "07:04:09Z"},
      {3 * 86400 + 23 * 3600 + 59 * 60 + 59, "23:59:59Z"},
      {-5, "00:00:00Z"},  // a clock before 1970
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_clock_time(system_clock::time_point(seconds(c.seconds))), c.text) << c.seconds;
  }
}

TEST(Log, TagsArePerThread) {
  EXPECT_EQ(make_log_prefix(), "");
  EXPECT_THAT(make_log_line("hello"), MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}Z hello"));
  set_log_tag("team.example");
  EXPECT_EQ(make_log_prefix(), "[team.example] ");
  EXPECT_THAT(make_log_line("hello"), MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}Z \\[team.example\\] hello"));
  std::string other_prefix = "unset";
  std::thread([&] { other_prefix = make_log_prefix(); }).join();
  EXPECT_EQ(other_prefix, "");
  set_log_tag("");
  EXPECT_THAT(make_log_line("hello"), MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}Z hello"));
}

TEST(Log, AppendCountsBytesAndRotatesAfterTheCrossingLine) {
  TempFolder home;
  make_sized_file(home / "helper.log", 8'388'600);
  LogFile log;
  ASSERT_TRUE(log.open(home.path()));
  EXPECT_EQ(log.written(), 8'388'600u);
  log.append("short");  // 6 bytes: 8,388,606
  EXPECT_EQ(log.written(), 8'388'606u);
  EXPECT_FALSE(std::filesystem::exists(home / "helper.log.1"));
  log.append("x");  // 2 bytes: 8,388,608, the crossing line
  ASSERT_TRUE(std::filesystem::exists(home / "helper.log.1"));
  EXPECT_EQ(std::filesystem::file_size(home / "helper.log.1"), 8'388'608u);
  const std::string fresh = read_text(home / "helper.log");
  EXPECT_THAT(fresh, MatchesRegex("[0-9:]{8}Z The log reached 8 MiB: the lines before this are in helper\\.log\\.1\\.\n"));
  EXPECT_EQ(log.written(), fresh.size());
  log.append("after");
  EXPECT_EQ(read_text(home / "helper.log"), fresh + "after\n");
}

TEST(Log, OpeningRotatesOnlyFromTheRotationSize) {
  {
    TempFolder home;
    make_sized_file(home / "helper.log", 8'388'607);
    LogFile log;
    ASSERT_TRUE(log.open(home.path()));
    EXPECT_FALSE(std::filesystem::exists(home / "helper.log.1"));
    EXPECT_EQ(log.written(), 8'388'607u);
  }
  {
    TempFolder home;
    make_sized_file(home / "helper.log", 8'388'608);
    LogFile log;
    ASSERT_TRUE(log.open(home.path()));
    EXPECT_TRUE(std::filesystem::exists(home / "helper.log.1"));
    log.append("first");
    EXPECT_THAT(read_text(home / "helper.log"), MatchesRegex("[0-9:]{8}Z The log reached 8 MiB: [^\n]*\nfirst\n"));
  }
}

TEST(Log, OldGenerationThatCannotBeReplacedEmptiesTheLogInPlace) {
  TempFolder home;
  write_text(home / "helper.log.1" / "blocker", "x");  // a non-empty folder cannot be renamed over
  make_sized_file(home / "helper.log", 8'388'608);
  LogFile log;
  ASSERT_TRUE(log.open(home.path()));
  log.append("next");
  EXPECT_THAT(read_text(home / "helper.log"),
              MatchesRegex("[0-9:]{8}Z The log reached 8 MiB: the lines before this could not be kept\\.\nnext\n"));
}

TEST(Log, ALinkInPlaceOfTheLogIsReplacedAndSaidSo) {
  // Under the service the helper runs as the system: a planted link would make it append to any
  // file of the computer.
  TempFolder home;
  TempFolder outside;
  write_text(outside / "victim", "precious");
  std::filesystem::create_symlink(outside / "victim", home / "helper.log");
  {
    LogFile log;
    ASSERT_TRUE(log.open(home.path()));
    log.append("line");
  }
  EXPECT_EQ(read_text(outside / "victim"), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(home / "helper.log"));
  EXPECT_THAT(read_text(home / "helper.log"),
              MatchesRegex("[0-9:]{8}Z helper\\.log was a link to another file; it was replaced by a new file\\.\nline\n"));

  // Something else that is not a regular file is not opened (a FIFO would block the helper).
  TempFolder other;
  ASSERT_EQ(::mkfifo((other / "helper.log").c_str(), 0600), 0);
  LogFile fifo;
  EXPECT_FALSE(fifo.open(other.path()));
}

TEST(Log, UnopenableFolderFails) {
  TempFolder home;
  LogFile log;
  EXPECT_FALSE(log.open(home / "missing"));
  log.append("dropped");  // no crash, nothing written
  EXPECT_FALSE(std::filesystem::exists(home / "missing"));
}

TEST(Log, ConcurrentLinesStayWhole) {
  TempFolder home;
  LogFile log;
  ASSERT_TRUE(log.open(home.path()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.append(std::string(50, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = read_text(home / "helper.log");
  EXPECT_EQ(text.size(), 4u * 200u * 51u);
  EXPECT_EQ(log.written(), text.size());
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line, std::string(50, line[0]));
  }
}

// The agent host's lines carry texts from outside (an agent's error, a backend's message): they
// can neither start a line of their own nor reach the terminal as a control sequence.
TEST(Log, AgentsLinesShowOutsideControlCharactersAsEscapes) {
  testing::internal::CaptureStdout();
  log_agents_line("agent said \x1b]0;owned\x07no\n12:00:00Z [w] Done: forged.");
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              MatchesRegex("[0-9:]{8}Z Agents: agent said \\\\x1b\\]0;owned\\\\x07no\\\\n12:00:00Z \\[w\\] Done: forged\\.\n"));
}

// The process-wide file: before open_log_file lines only go to the console; a quiet open moves
// them to the file only; a second open changes nothing. A suite of its own: ctest runs it in a
// process of its own, as the file stays open.
TEST(ProcessLogFile, IsOpenedOnceAndQuietsTheConsole) {
  TempFolder home;
  TempFolder other;
  testing::internal::CaptureStdout();
  print_log_line("to the console");
  append_log_line("nowhere");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to the console\n");

  open_log_file(home.path(), true);
  open_log_file(other.path(), false);
  testing::internal::CaptureStdout();
  print_log_line("to the file");
  set_log_tag("ws");
  log_agents_line("started");
  set_log_tag("");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string text = read_text(home / "helper.log");
  EXPECT_THAT(text, StartsWith("to the file\n"));
  EXPECT_THAT(text, MatchesRegex("to the file\n[0-9:]{8}Z \\[ws\\] Agents: started\n"));
  EXPECT_FALSE(std::filesystem::exists(other / "helper.log"));
}

}  // namespace
