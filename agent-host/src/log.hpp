// The agent host's log lines. The agent host owns no log file: the helper, which runs it, installs
// one sink for the whole process, and until then lines go to standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace veltrane::host {

// Receives one whole agent-host line (no line end). Called from any thread, also concurrently.
using AgentLogSink = std::function<void(std::string_view line)>;

// The most of an outside text (an adapter's output, an error's text) that goes into one log line;
// the rest is left out and counted (base::cut_for_log).
constexpr std::size_t kLogTextLimit = 4096;
// The most of any one line: longer lines are cut likewise, whoever built them.
constexpr std::size_t kLogLineLimit = 4 * kLogTextLimit;

// Writes one line that the caller built whole, prefix included ("[veltrane agent] ...",
// "[veltrane agent stderr] ...", "agent host: ..."): to the installed sink, or, while none is
// installed, to standard error followed by a line feed. A line of more than kLogLineLimit bytes is
// cut to fit, with "... (N more bytes)"; any other goes on unchanged. Never fails, never waits for
// more than the write itself.
void log_agent_line(std::string_view line);

// How much of one adapter's output reaches the log: lines that carry its text are logged while
// they stay within `bytes` per `window`; later ones in the same window are left out and counted,
// and the count is logged when the next window begins or the budget is flushed. Used by one task.
class AgentLogBudget {
 public:
  // `prefix` starts the line that gives the count ("[veltrane agent stderr]").
  explicit AgentLogBudget(std::string prefix, std::size_t bytes = 512 * 1024,
                          std::chrono::steady_clock::duration window = std::chrono::minutes(1));
  // Logs `line` (through log_agent_line) when the budget allows (true), else counts it (false).
  bool log(std::string_view line, std::chrono::steady_clock::time_point now);
  // Logs the count of the lines left out since the last count, if any.
  void flush();

 private:
  std::string prefix_;
  std::size_t bytes_;
  std::chrono::steady_clock::duration window_;
  std::chrono::steady_clock::time_point window_start_{};
  bool started_ = false;
  std::size_t used_ = 0;
  std::uint64_t left_out_lines_ = 0;
  std::uint64_t left_out_bytes_ = 0;
};

// Installs the process's sink when none is installed yet; otherwise releases `sink` unused. The
// first installed sink stays for the rest of the process.
void install_agent_log_sink(AgentLogSink sink);

}  // namespace veltrane::host
