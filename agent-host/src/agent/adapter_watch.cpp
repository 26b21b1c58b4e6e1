#include "agent-host/src/agent/adapter_watch.hpp"

#include <csignal>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/agent/launch.hpp"
#include "agent-host/src/log.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace {

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string redact_tokens(std::string_view text, std::string_view prefix) {
  if (prefix.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const auto at = text.find(prefix);
    if (at == std::string_view::npos) {
      out.append(text);
      return out;
    }
    out.append(text.substr(0, at));
    out.append(prefix);
    out.append("[redacted]");
    std::size_t end = at + prefix.size();
    while (end < text.size() && is_token_char(text[end])) ++end;
    text.remove_prefix(end);
  }
}

boost::asio::awaitable<void> read_adapter_stderr(base::AsyncPipeReader pipe,
                                                 std::chrono::steady_clock::time_point started_at,
                                                 std::shared_ptr<std::atomic<std::uint64_t>> activity,
                                                 std::shared_ptr<StderrTail> tail, std::string token_prefix,
                                                 const base::Clock& clock) {
  using namespace std::chrono;
  // A line is kept (in the log and the tail) up to the log's limit for outside text; the rest of a
  // longer one is read and dropped, so an endless line costs no memory.
  pipe.set_line_limit(kLogTextLimit, base::AsyncPipeReader::LongLines::cut);
  AgentLogBudget log_budget("[veltrane agent stderr]");
  while (auto raw = co_await pipe.read_line()) {
    std::string line = redact_tokens(base::to_valid_utf8(*raw), token_prefix);
    raw->clear();
    if (pipe.cut_bytes() > 0) line = base::cut_for_log(line, kLogTextLimit, pipe.cut_bytes());
    const bool logged = log_budget.log(fmt::format("[veltrane agent stderr] {}", line), clock.steady_now());
    const auto elapsed = clock.steady_now() - started_at;
    activity->store(elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(duration_cast<milliseconds>(elapsed).count()));
    tail->add_line(std::move(line), logged);
  }
  log_budget.flush();
  tail->note_stream_end();
}

void StderrTail::add_line(std::string line, bool logged) {
  ending_.update([&](Ending& ending) {
    if (ending.newest.size() >= kStderrReasonLines) ending.newest.pop_front();
    ending.newest.emplace_back(line, logged);
  });
  update([&](std::deque<std::string>& lines) {
    if (lines.size() >= kStderrTailLines) lines.pop_front();
    lines.push_back(std::move(line));
  });
}

void StderrTail::note_stream_end() {
  ending_.update([](Ending& ending) { ending.stream_ended = true; });
  report_when_known();
}

void StderrTail::note_exit(base::ExitStatus status) {
  ending_.update([&](Ending& ending) {
    if (!ending.status) ending.status = status;
  });
  report_when_known();
}

void StderrTail::report_when_known() {
  std::vector<std::string> lines;
  std::optional<base::ExitStatus> status;
  ending_.update([&](Ending& ending) {
    if (ending.reported || !ending.stream_ended || !ending.status) return;
    ending.reported = true;
    if (!adapter_failed(*ending.status)) return;
    status = ending.status;
    for (auto& [line, logged] : ending.newest) {
      if (!logged) lines.push_back(std::move(line));
    }
    ending.newest.clear();
  });
  // Lines the log already holds are not repeated; nothing left out, nothing to add.
  if (!status || lines.empty()) return;
  const std::string how = status->exited() ? fmt::format("exited with code {}", status->code)
                                           : fmt::format("was ended by signal {}", status->signal);
  log_agent_line(fmt::format("[veltrane agent] the adapter {}; its last stderr lines that the log left out follow", how));
  for (const std::string& line : lines) log_agent_line(fmt::format("[veltrane agent stderr] {}", line));
}

bool adapter_failed(const base::ExitStatus& status) {
  if (status.exited()) return status.code != 0;
  return status.signal != SIGKILL && status.signal != SIGTERM;
}

boost::asio::awaitable<void> end_adapter_process(base::AsyncProcess child, std::shared_ptr<StderrTail> tail) {
  // During the stop, dropping a keeper's handle would end its tree at once, cutting short the save
  // of a program the adapter started with streams of its own (the adapter's end is seen before
  // it). The keeper ends once none of the tree is left or the grace is over; the stop ends what is
  // left after the grace all the same.
  if (!adapters_stopping()) child.kill_tree();
  auto status = co_await child.wait();
  if (status && tail) tail->note_exit(*status);
}

}  // namespace veltrane::host
