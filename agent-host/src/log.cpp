#include "agent-host/src/log.hpp"

#include <atomic>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/text.hpp"

namespace veltrane::host {
namespace {

// Set once and never freed: the sink outlives every agent host of the process.
std::atomic<const AgentLogSink*> agent_log_sink{nullptr};

void write_line(std::string_view line) {
  if (const AgentLogSink* sink = agent_log_sink.load(std::memory_order_acquire)) {
    (*sink)(line);
    return;
  }
  // One locked write per line, so that lines of other threads never interleave with it. Errors
  // (including a closed standard error) are dropped.
  flockfile(stderr);
  if (!line.empty()) fwrite_unlocked(line.data(), 1, line.size(), stderr);
  fputc_unlocked('\n', stderr);
  fflush_unlocked(stderr);
  funlockfile(stderr);
}

}  // namespace

void log_agent_line(std::string_view line) {
  if (line.size() <= kLogLineLimit) {
    write_line(line);
    return;
  }
  // Room for the count, so that the cut line stays within the limit.
  write_line(base::cut_for_log(line, kLogLineLimit - 32));
}

void install_agent_log_sink(AgentLogSink sink) {
  auto owned = std::make_unique<const AgentLogSink>(std::move(sink));
  const AgentLogSink* expected = nullptr;
  if (agent_log_sink.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel))
    owned.release();
}

AgentLogBudget::AgentLogBudget(std::string prefix, std::size_t bytes, std::chrono::steady_clock::duration window)
    : prefix_(std::move(prefix)), bytes_(bytes), window_(window) {}

bool AgentLogBudget::log(std::string_view line, std::chrono::steady_clock::time_point now) {
  if (!started_ || now - window_start_ >= window_ || now < window_start_) {
    flush();
    started_ = true;
    window_start_ = now;
    used_ = 0;
  }
  const std::size_t size = line.size() + 1;
  if (used_ + size > bytes_) {
    ++left_out_lines_;
    left_out_bytes_ += size;
    return false;
  }
  used_ += size;
  log_agent_line(line);
  return true;
}

void AgentLogBudget::flush() {
  if (left_out_lines_ == 0) return;
  log_agent_line(fmt::format("{} {} lines ({} bytes) left out of the log: more than {} bytes of this adapter's output "
                             "in {} s",
                             prefix_, left_out_lines_, left_out_bytes_, bytes_,
                             std::chrono::duration_cast<std::chrono::seconds>(window_).count()));
  left_out_lines_ = left_out_bytes_ = 0;
}

}  // namespace veltrane::host
