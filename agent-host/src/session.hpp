// The agent host's shared table of sessions. For now: whether an adapter's ACP runtime is live.
#pragma once

namespace veltrane::host {

struct AgentRuntime;

// True from the runtime's creation until its reader loop has ended: a plain read of the shared
// flag, no lock, no wait.
bool is_runtime_alive(const AgentRuntime& runtime);

}  // namespace veltrane::host
