// Short outside commands of the agent host, and taking down the docker compose projects that
// removed task worktrees leave behind.
//
// `capture_command_output` is how the agent host runs one short command (docker here, git and the
// port listing for the folder probes): the child PATH, the private temporary folder as its current
// folder, no input, no terminal (a session of its own, so a credential or host-key prompt fails
// instead of waiting), and its process group killed at the time-out or when the caller drops the
// call. Its failures are never reported upward: the caller learns only which of three outcomes it
// got, and a non-zero exit leaves one log line.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/tools/programs.hpp"

namespace veltrane::host {

// The three outcomes of a short command.
enum class CommandOutcome {
  output,     // ended with exit code 0; its standard output is in CommandAnswer::output
  nothing,    // not started (no program, no temporary folder, spawn or wait failed) or a non-zero exit
  timed_out,  // still running at the time-out: its process group was killed and reaped
};

struct CommandAnswer {
  CommandOutcome outcome = CommandOutcome::nothing;
  // With `output`: the whole standard output, invalid UTF-8 replaced by U+FFFD, not trimmed.
  // Empty otherwise.
  std::string output;

  bool has_output() const { return outcome == CommandOutcome::output; }
  // The output, or nothing for the other outcomes (which callers that only want an answer treat
  // alike).
  std::optional<std::string> text() const {
    if (!has_output()) return std::nullopt;
    return output;
  }
  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

// Runs `program` with `args` and waits at most `time_out` for it to end and close both outputs.
// No program answers nothing at once, without starting anything or logging. Exit code 0 answers
// the output; any other end (a signal included) logs
// "[veltrane agent] {program} {args joined by spaces}: {trimmed standard error}" and answers
// nothing; a failure to start answers nothing without a line. Standard error is otherwise dropped.
// The child's PATH is `programs.build_child_path()`. Any number of calls may run at once; each owns
// its child, which is killed with its group when the awaiting coroutine is cancelled or destroyed.
boost::asio::awaitable<CommandAnswer> capture_command_output(
    std::optional<std::filesystem::path> program, std::vector<std::string> args,
    std::chrono::milliseconds time_out, ProgramFinder& programs = program_finder());

// The limits of the compose reaper's two commands.
struct ReapTimings {
  std::chrono::milliseconds listing = std::chrono::seconds(30);
  std::chrono::milliseconds take_down = std::chrono::seconds(180);
};

// For each folder, in order: lists the compose projects whose containers were started there
// (docker's working-folder label equals the folder's text exactly) and takes each project down
// once, volumes and orphans included, logging
// "[veltrane agent] taking down the {} stack of a removed task worktree" before each. A folder
// whose listing answers nothing or times out is skipped; a failed take-down is not retried. Without
// folders, or without docker (found as `find_program("docker", claude_code)`), nothing runs and
// nothing is logged. Commands run one after another. Reports nothing to the caller.
boost::asio::awaitable<void> reap_compose_stacks(std::vector<std::filesystem::path> folders,
                                                 ReapTimings timings = {},
                                                 ProgramFinder& programs = program_finder());

}  // namespace veltrane::host
