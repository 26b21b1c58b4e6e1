// The agent host's log lines. The agent host owns no log file: the helper, which runs it, installs
// one sink for the whole process, and until then lines go to standard error.
#pragma once

#include <functional>
#include <string_view>

namespace veltrane::host {

// Receives one whole agent-host line (no line end). Called from any thread, also concurrently.
using AgentLogSink = std::function<void(std::string_view line)>;

// Writes one line that the caller built whole, prefix included ("[veltrane agent] ...",
// "[veltrane agent stderr] ...", "agent host: ..."): to the installed sink, unchanged, or, while
// none is installed, to standard error followed by a line feed. Never fails, never waits for more
// than the write itself.
void log_agent_line(std::string_view line);

// Installs the process's sink when none is installed yet; otherwise releases `sink` unused. The
// first installed sink stays for the rest of the process.
void install_agent_log_sink(AgentLogSink sink);

}  // namespace veltrane::host
