#include "base/process.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/child_processes.hpp"

namespace veltrane::base {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  return options;
}

RunOptions with_input(std::string input) {
  RunOptions run;
  run.input = std::move(input);
  return run;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "veltrane-process-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  std::filesystem::path write_file(const std::string& name, const std::string& text,
                                   mode_t mode) const {
    auto file = path_ / name;
    std::ofstream(file) << text;
    chmod(file.c_str(), mode);
    return file;
  }

 private:
  std::filesystem::path path_;
};

// Runs a whole test body once with pidfds and once with the watcher threads that stand in for
// them on older kernels.
class ProcessBothWays : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { detail::set_pidfd_disabled(GetParam()); }
  void TearDown() override { detail::set_pidfd_disabled(false); }
};

INSTANTIATE_TEST_SUITE_P(, ProcessBothWays, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "watcher" : "pidfd"; });

TEST_P(ProcessBothWays, ReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    ExitStatus expected;
  };
  const Case cases[] = {
      {"exit 0", {0, 0}},
      {"exit 3", {3, 0}},
      {"exit 255", {255, 0}},
      {"kill -TERM $$", {0, SIGTERM}},
      {"kill -KILL $$", {0, SIGKILL}},
  };
  for (const auto& c : cases) {
    auto result = run_process(shell(c.script));
    ASSERT_TRUE(result) << c.script << ": " << result.error().text();
    EXPECT_EQ(result->status, c.expected) << c.script;
    EXPECT_EQ(result->status.success(), c.expected.code == 0 && c.expected.signal == 0);
  }
}

TEST_P(ProcessBothWays, DroppedHandlesLeaveNoZombie) {
  // Our own pids are what is watched: they stay ours until reaped, so none can be mistaken for
  // another process, and a long wait costs nothing when the reaper does its job.
  std::vector<pid_t> pids;
  {
    std::vector<Process> dropped;
    for (int i = 0; i < 5; ++i) {
      auto process = Process::spawn(shell("exit 0"));
      ASSERT_TRUE(process);
      dropped.push_back(std::move(*process));
    }
    auto slow = Process::spawn(shell("sleep 0.2"));
    ASSERT_TRUE(slow);
    dropped.push_back(std::move(*slow));
    auto killed = shell("sleep 30");
    killed.kill_on_drop = true;
    auto hanging = Process::spawn(killed);
    ASSERT_TRUE(hanging);
    dropped.push_back(std::move(*hanging));
    for (const auto& process : dropped) pids.push_back(process.pid());
  }
  EXPECT_TRUE(test::wait_for_reaped(pids));
}

TEST_P(ProcessBothWays, WaitForTimesOutThenKillTreeEndsTheChild) {
  auto process = Process::spawn(shell("sleep 30"));
  ASSERT_TRUE(process);
  auto early = process->wait_for(50ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  EXPECT_FALSE(process->status());
  process->kill_tree();
  auto ended = process->wait_for(test::settle_limit);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(*ended);
  EXPECT_EQ((*ended)->signal, SIGKILL);
  EXPECT_EQ(process->status(), *ended);
  // Once reaped, the handle answers the same status and kill_tree sends nothing.
  process->kill_tree();
  EXPECT_EQ(process->wait(), **ended);
}

TEST(Process, PassesArgumentsUnchanged) {
  auto options = shell("printf '[%s]' \"$@\"");
  options.args.insert(options.args.end(), {"sh", "", "a b", "*", "$HOME", "\xff\xfe"});
  auto result = run_process(options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, "[][a b][*][$HOME][\xff\xfe]");
}

TEST(Process, RunsInTheChosenWorkingFolder) {
  TempDir dir;
  auto options = shell("pwd -P");
  options.working_dir = dir.path();
  auto result = run_process(options);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, dir.path().string() + "\n");
}

TEST(Process, GivesTheChildExactlyTheEnvironmentBlock) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"two entries in order", {"B=two words", "A=1"}, "B=two words\nA=1\n"},
      {"value with = and newline", {"X=a=b\nc"}, "X=a=b\nc\n"},
  };
  setenv("VELTRANE_PROCESS_TEST_MARKER", "inherited", 1);
  for (const auto& c : cases) {
    SpawnOptions options;
    options.program = "/usr/bin/env";
    options.environment = c.environment;
    auto result = run_process(options);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->out, c.expected) << c.name;
  }
  // Without an environment block the child gets a copy of ours.
  SpawnOptions inherit;
  inherit.program = "/usr/bin/env";
  auto result = run_process(inherit);
  ASSERT_TRUE(result);
  EXPECT_THAT(result->out, HasSubstr("VELTRANE_PROCESS_TEST_MARKER=inherited\n"));
  unsetenv("VELTRANE_PROCESS_TEST_MARKER");
}

TEST(Process, LooksBareNamesUpOnTheChildsPath) {
  TempDir dir;
  dir.write_file("veltrane-probe", "#!/bin/sh\necho probe \"$PATH\"\n", 0755);
  SpawnOptions options;
  options.program = "veltrane-probe";
  options.environment = {"PATH=/nonexistent:" + dir.path().string()};
  auto result = run_process(options);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->out, "probe /nonexistent:" + dir.path().string() + "\n");

  // Not on the child's PATH: not found, even though a program of that name is on ours.
  options.program = "sh";
  auto missing = run_process(options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);
}

TEST(Process, ResolvesARelativeProgramAgainstOurFolderNotTheChilds) {
  TempDir ours, theirs;
  ours.write_file("tool", "#!/bin/sh\necho ours\n", 0755);
  theirs.write_file("tool", "#!/bin/sh\necho theirs\n", 0755);
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(ours.path());
  SpawnOptions options;
  options.program = "./tool";
  options.working_dir = theirs.path();
  auto result = run_process(options);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, "ours\n");
}

TEST(Process, StartFailuresCarryTheSystemsErrorText) {
  TempDir dir;
  auto not_executable = dir.write_file("plain", "#!/bin/sh\n", 0644);
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string program;
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {"bare name on no PATH entry", "veltrane-no-such-program", {}, {}, "No such file or directory"},
      {"missing path", "/nonexistent/program", {}, {}, "No such file or directory"},
      {"not executable", not_executable.string(), {}, {}, "Permission denied"},
      {"missing working folder", "/bin/true", dir.path() / "missing", {}, "No such file or directory"},
      {"empty program", "", {}, {}, "No such file or directory"},
      {"NUL in an argument", "/bin/echo", {}, {"safe\0; rm -rf /"s}, "Invalid argument"},
  };
  for (const auto& c : cases) {
    SpawnOptions options;
    options.program = c.program;
    options.working_dir = c.working_dir;
    options.args = c.args;
    auto process = Process::spawn(options);
    ASSERT_FALSE(process) << c.name;
    EXPECT_EQ(process.error().program, c.program) << c.name;
    EXPECT_EQ(process.error().text(), c.text) << c.name;
    EXPECT_FALSE(process.error().started) << c.name;
    auto run = run_process(options);
    ASSERT_FALSE(run) << c.name;
    EXPECT_EQ(run.error().text(), c.text) << c.name;
  }
  EXPECT_EQ(test::count_children().children, 0u);
}

TEST(Process, DrainsAChattyChildOnBothStreamsWhileFeedingIt) {
  // 8 MiB on each output, far beyond a pipe's buffer: reading one stream to its end before the
  // other would leave the child blocked forever.
  auto chatty = run_process(shell("head -c 8388608 /dev/zero >&2 & head -c 8388608 /dev/zero; wait"));
  ASSERT_TRUE(chatty);
  EXPECT_TRUE(chatty->status.success());
  EXPECT_EQ(chatty->out.size(), 8388608u);
  EXPECT_EQ(chatty->err.size(), 8388608u);

  // 6 MiB of input through cat while its output comes back.
  std::string input;
  for (int i = 0; input.size() < 6u << 20; ++i) input += fmt::format("line {}\n", i);
  SpawnOptions cat;
  cat.program = "cat";
  auto echoed = run_process(cat, with_input(input));
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(echoed->input_complete);
  EXPECT_EQ(echoed->out, input);
}

TEST(Process, StdinEndsWhenTheInputIsWrittenOrNotPiped) {
  SpawnOptions cat;
  cat.program = "cat";
  auto empty = run_process(cat);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->status.success());
  EXPECT_TRUE(empty->input_complete);
  EXPECT_EQ(empty->out, "");

  cat.stdin_mode = StdioMode::null;
  cat.stderr_mode = StdioMode::null;
  auto null = run_process(cat, with_input("ignored"));
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->status.success());
  EXPECT_FALSE(null->input_complete);
  EXPECT_EQ(null->out, "");
}

TEST(Process, ChildThatStopsReadingIsNoFailureEvenWithSigpipeAtItsDefault) {
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  auto result = run_process(shell("exit 4"), with_input(std::string(4 << 20, 'x')));
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status.code, 4);
  EXPECT_FALSE(result->input_complete);

  // The same through write_all on a pipe whose reader has gone.
  auto process = Process::spawn(shell("exit 0"));
  ASSERT_TRUE(process);
  auto in = process->take_stdin();
  ASSERT_TRUE(process->wait());
  std::signal(SIGPIPE, SIG_DFL);
  auto error = write_all(in.get(), "hello");
  std::signal(SIGPIPE, previous);
  EXPECT_EQ(error, std::errc::broken_pipe);
}

TEST(Process, ChildStartsWithDefaultSignalsAndNoBlockedOnes) {
  ignore_sigpipe();
  auto result = run_process(shell("grep -E '^Sig(Ign|Blk):' /proc/self/status"));
  ASSERT_TRUE(result);
  // dash itself may ignore nothing here; SIGPIPE (bit 13) must not be ignored, nothing blocked.
  std::istringstream lines(result->out);
  std::string name, mask;
  int seen = 0;
  while (lines >> name >> mask) {
    auto bits = std::stoull(mask, nullptr, 16);
    if (name == "SigBlk:") {
      EXPECT_EQ(bits, 0u);
    } else {
      EXPECT_EQ(bits & (1ull << (SIGPIPE - 1)), 0u) << name;
    }
    ++seen;
  }
  EXPECT_EQ(seen, 2);
}

TEST(Process, SecondChildHoldsNoneOfTheFirstChildsPipes) {
  SpawnOptions cat;
  cat.program = "cat";
  auto first = Process::spawn(cat);
  ASSERT_TRUE(first);
  auto first_in = first->take_stdin();
  SpawnOptions sleep;
  sleep.program = "sleep";
  sleep.args = {"30"};
  auto second = Process::spawn(sleep);
  ASSERT_TRUE(second);

  // The second child has its three streams and nothing else. Looked at once it sleeps: before,
  // the loader's short-lived descriptors would show up too.
  auto syscall_file = fmt::format("/proc/{}/syscall", second->pid());
  auto deadline = std::chrono::steady_clock::now() + test::settle_limit;
  for (;;) {
    std::string call;
    std::ifstream(syscall_file) >> call;
    if (call == std::to_string(SYS_clock_nanosleep)) break;
#ifdef SYS_nanosleep
    if (call == std::to_string(SYS_nanosleep)) break;
#endif
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sleep never slept";
    std::this_thread::sleep_for(5ms);
  }
  std::vector<std::string> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", second->pid()))) {
    fds.push_back(entry.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_THAT(fds, ElementsAre("0", "1", "2"));

  // Closing our end of the first child's input ends it, though the second child still runs.
  first_in.reset();
  auto ended = first->wait_for(test::settle_limit);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(*ended);
  EXPECT_TRUE((*ended)->success());
  second->kill_tree();
  EXPECT_EQ(second->wait()->signal, SIGKILL);
}

TEST(Process, ChildRunsInItsOwnProcessGroup) {
  auto process = Process::spawn(shell("ps -o pgid= -p $$"));
  ASSERT_TRUE(process);
  PipeReader out(process->take_stdout());
  auto line = out.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(std::stoi(*line), process->pid());
  EXPECT_NE(process->pid(), getpgrp());
  EXPECT_TRUE(process->wait());
}

TEST(Process, AChildWithAParentDeathSignalStartsLikeAnyOther) {
  // Its own group (or session), its three streams only, default signals, and its output piped.
  for (bool session : {false, true}) {
    auto options = shell("ps -o sid=,pgid= -p $$; ls /proc/self/fd | tr '\\n' ' '; echo; grep '^SigBlk:' /proc/self/status");
    options.parent_death_signal = true;
    options.new_session = session;
    auto result = run_process(options);
    ASSERT_TRUE(result) << result.error().text();
    std::istringstream lines(result->out);
    int sid = 0, pgid = 0;
    lines >> sid >> pgid;
    EXPECT_NE(pgid, getpgrp()) << session;
    EXPECT_EQ(sid != getsid(0), session) << result->out;
    std::string rest((std::istreambuf_iterator<char>(lines)), {});
    EXPECT_THAT(rest, HasSubstr("\n0 1 2 3 \n")) << "ls holds 3 for its listing: " << rest;
    EXPECT_THAT(rest, HasSubstr("SigBlk:\t0000000000000000"));
    EXPECT_TRUE(result->status.success());
  }
  SpawnOptions missing;
  missing.program = "/nonexistent/program";
  missing.parent_death_signal = true;
  auto failed = Process::spawn(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error, std::errc::no_such_file_or_directory);
}

TEST(Process, AChildWithAParentDeathSignalEndsWhenItsParentIsKilled) {
  // A process of its own starts the child and is then killed outright: the child goes with it.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  if (parent == 0) {
    SpawnOptions options;
    options.program = "sleep";
    options.args = {"60"};
    options.parent_death_signal = true;
    auto child = Process::spawn(options);
    const pid_t pid = child ? child->pid() : 0;
    (void)::write(report[1], &pid, sizeof pid);
    for (;;) ::pause();
  }
  pid_t child = 0;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  ::close(report[1]);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(test::process_alive(child));
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  EXPECT_TRUE(test::wait_for_end(child));
}

TEST(Process, EndingTheChildrenListedForTheStopEndsTheirGroupsAndNoOther) {
  // One child ends on SIGTERM; one ignores it, SIGINT and SIGHUP, and has a child of its own in its
  // group that ignores them too (its pid on the output); one was not listed.
  auto listed = [](std::string script, bool session) {
    SpawnOptions options = shell(std::move(script));
    options.end_at_stop = true;
    options.new_session = session;
    return Process::spawn(options);
  };
  auto polite = listed("exec sleep 60", false);
  auto stubborn = listed("trap '' TERM INT HUP; sleep 60 & echo $!; wait", true);
  auto other = Process::spawn(shell("exec sleep 60"));
  ASSERT_TRUE(polite && stubborn && other);
  PipeReader out(stubborn->take_stdout());
  const auto line = out.read_line();
  ASSERT_TRUE(line);
  const pid_t grandchild = std::stoi(*line);

  EXPECT_EQ(end_children_at_stop(std::chrono::milliseconds(300)), 2u);
  EXPECT_EQ(polite->wait()->signal, SIGTERM);
  EXPECT_EQ(stubborn->wait()->signal, SIGKILL);
  EXPECT_TRUE(test::wait_for_end(grandchild));
  EXPECT_TRUE(test::process_alive(other->pid()));
  other->kill_tree();
  EXPECT_TRUE(other->wait());
  // Reaped children are no longer listed: nothing is left to end.
  EXPECT_EQ(end_children_at_stop(std::chrono::milliseconds(0)), 0u);
}

TEST(Process, NewSessionLeavesTheTerminalBehindAndKeepsTheGroup) {
  auto options = shell("ps -o sid=,pgid=,tty= -p $$");
  options.new_session = true;
  auto process = Process::spawn(options);
  ASSERT_TRUE(process);
  PipeReader out(process->take_stdout());
  auto line = out.read_line();
  ASSERT_TRUE(line);
  std::istringstream fields(*line);
  int sid = 0, pgid = 0;
  std::string tty;
  fields >> sid >> pgid >> tty;
  EXPECT_EQ(sid, process->pid());
  EXPECT_EQ(pgid, process->pid());
  EXPECT_EQ(tty, "?");
  EXPECT_TRUE(process->wait());
}

TEST(Process, TimeOutKillsTheChildAndWhatItStarted) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      // The child itself hangs.
      {"child waits", "sleep 30 & echo $!; wait"},
      // The child is long gone; its grandchild still holds the output pipe open.
      {"child exited", "sleep 30 & echo $!"},
  };
  for (const auto& c : cases) {
    // The time-out has to come after the script started its grandchild and printed its pid. On a
    // loaded machine the shell may not get that far in 300 ms: then the run is repeated with a
    // longer time-out.
    for (auto timeout = 300ms;; timeout *= 2) {
      auto started = std::chrono::steady_clock::now();
      RunOptions run;
      run.timeout = timeout;
      auto result = run_process(shell(c.script), run);
      ASSERT_TRUE(result) << c.name;
      // Well short of the grandchild's 30 s: the run did not wait for it or for its pipe.
      EXPECT_LT(std::chrono::steady_clock::now() - started, timeout + 20s) << c.name;
      EXPECT_TRUE(result->timed_out) << c.name;
      EXPECT_FALSE(result->stopped) << c.name;
      if (result->out.empty() && timeout < 4s) continue;
      ASSERT_FALSE(result->out.empty()) << c.name << ": no grandchild was started";
      pid_t grandchild = std::stoi(result->out);
      EXPECT_TRUE(test::wait_for_end(grandchild)) << c.name;
      break;
    }
  }
  EXPECT_EQ(test::count_children().children, 0u);
}

TEST(Process, StopRequestKillsTheChild) {
  // The stop comes once the child has written its line (it then creates the marker file), so
  // that what it wrote before the stop is there to be kept.
  TempDir dir;
  const auto marker = dir.path() / "started";
  std::stop_source stop;
  std::jthread stopper([&](std::stop_token done) {
    auto deadline = std::chrono::steady_clock::now() + test::settle_limit;
    while (!std::filesystem::exists(marker) && !done.stop_requested() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    stop.request_stop();
  });
  RunOptions run;
  run.stop = stop.get_token();
  auto options = shell("echo started; : > \"$1\"; sleep 30");
  options.args.insert(options.args.end(), {"sh", marker.string()});
  auto result = run_process(options, run);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->stopped);
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->status.signal, SIGKILL);
  EXPECT_EQ(result->out, "started\n");
}

TEST(Process, StreamsLinesToCallbacksByteForByte) {
  // A 5 MiB line, invalid UTF-8, CRLF, an empty line and an unterminated last line, on both
  // streams.
  const std::string script =
      "emit() { head -c 5242880 /dev/zero | tr '\\0' a; printf '\\n\\377\\376x\\r\\n\\nlast'; };"
      "emit; emit >&2";
  std::vector<std::string> out_lines, err_lines;
  RunOptions run;
  run.on_stdout_line = [&](std::string_view line) { out_lines.emplace_back(line); };
  run.on_stderr_line = [&](std::string_view line) { err_lines.emplace_back(line); };
  auto result = run_process(shell(script), run);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->status.success());
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->err, "");
  for (auto* lines : {&out_lines, &err_lines}) {
    ASSERT_EQ(lines->size(), 4u);
    EXPECT_EQ((*lines)[0], std::string(5242880, 'a'));
    EXPECT_EQ((*lines)[1], "\xff\xfex");
    EXPECT_EQ((*lines)[2], "");
    EXPECT_EQ((*lines)[3], "last");
  }
}

TEST(PipeReader, ReadsLinesThroughASmallBuffer) {
  auto process = Process::spawn(shell("printf 'one\\r\\n\\ntwo\\r'"));
  ASSERT_TRUE(process);
  PipeReader reader(process->take_stdout(), 3);
  std::vector<std::string> lines;
  while (auto line = reader.read_line()) lines.push_back(*line);
  EXPECT_FALSE(reader.error());
  // A lone '\r' at the very end is no line end.
  EXPECT_THAT(lines, ElementsAre("one", "", "two\r"));
  EXPECT_FALSE(reader.read_line());
  EXPECT_TRUE(process->wait());
}

TEST(PipeReader, ReadAllKeepsWhatReadLineLeft) {
  auto process = Process::spawn(shell("printf 'head\\nrest\\nof it'"));
  ASSERT_TRUE(process);
  PipeReader reader(process->take_stdout());
  EXPECT_EQ(reader.read_line(), "head");
  EXPECT_EQ(reader.read_all(), "rest\nof it");
  EXPECT_TRUE(process->wait());
}

TEST(LineSplitter, SplitsFedChunks) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  for (std::string_view chunk : {"a", "b\r", "\nc\n\n", "d\re", "\r\nf"}) {
    splitter.feed(chunk);
    while (auto line = splitter.next_line()) lines.push_back(*line);
  }
  EXPECT_THAT(lines, ElementsAre("ab", "c", "", "d\re"));
  EXPECT_EQ(splitter.take_rest(), "f");
  EXPECT_EQ(splitter.take_rest(), std::nullopt);
}

TEST(LocateProgram, SearchesPathEntriesInOrder) {
  TempDir first, second;
  first.write_file("plain", "", 0644);
  std::filesystem::create_directory(first.path() / "folder");
  second.write_file("plain", "", 0755);
  second.write_file("folder", "", 0755);
  second.write_file("tool", "", 0755);
  auto in = [](const TempDir& dir, const char* name) { return (dir.path() / name).string(); };
  const std::string path = first.path().string() + "::" + second.path().string() + "/";
  struct Case {
    const char* name;
    std::string path_value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"tool", path, in(second, "tool")},
      {"plain", path, in(second, "plain")},    // not executable in the first folder
      {"folder", path, in(second, "folder")},  // a folder in the first is no program
      {"missing", path, std::nullopt},
      {"tool", "", std::nullopt},
      {"tool", ":", std::nullopt},
      {"./tool", "", "./tool"},  // a path is not looked up
      {"a/b", path, "a/b"},
      {"", path, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locate_program(c.name, c.path_value), c.expected) << c.name << " in " << c.path_value;
  }
}

TEST(Environment, SetsReplacesAndReadsVariables) {
  std::vector<std::string> environment = {"PATH=/bin", "PATHX=1", "A=1", "PATH=/dup", "EMPTY="};
  set_environment_variable(environment, "PATH", "/usr/bin");
  set_environment_variable(environment, "NEW", "x=y");
  EXPECT_THAT(environment, ElementsAre("PATH=/usr/bin", "PATHX=1", "A=1", "EMPTY=", "NEW=x=y"));
  EXPECT_EQ(environment_value(environment, "PATH"), "/usr/bin");
  EXPECT_EQ(environment_value(environment, "EMPTY"), "");
  EXPECT_EQ(environment_value(environment, "PAT"), std::nullopt);
  EXPECT_EQ(environment_value(environment, "MISSING"), std::nullopt);

  setenv("VELTRANE_PROCESS_TEST_MARKER", "1", 1);
  EXPECT_EQ(environment_value(current_environment(), "VELTRANE_PROCESS_TEST_MARKER"), "1");
  unsetenv("VELTRANE_PROCESS_TEST_MARKER");
}

}  // namespace
}  // namespace veltrane::base
