/*
 * Reports whether an adapter runtime is live by loading its shared alive flag.
 */
#include "agent-host/src/session/agent_session.hpp"

#include "agent-host/src/agent/runtime.hpp"

namespace veltrane::host {

bool is_runtime_alive(const AgentRuntime& runtime) { return runtime.alive->load(); }

}  // namespace veltrane::host
