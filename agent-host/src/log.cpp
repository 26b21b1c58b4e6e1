#include "agent-host/src/log.hpp"

#include <atomic>
#include <cstdio>

namespace veltrane::host {
namespace {

// Set once and never freed: the sink outlives every agent host of the process.
std::atomic<const AgentLogSink*> agent_log_sink{nullptr};

}  // namespace

void log_agent_line(std::string_view line) {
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

void install_agent_log_sink(AgentLogSink sink) {
  auto owned = std::make_unique<const AgentLogSink>(std::move(sink));
  const AgentLogSink* expected = nullptr;
  if (agent_log_sink.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel))
    owned.release();
}

}  // namespace veltrane::host
