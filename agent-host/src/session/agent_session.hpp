// The agent host's session records: one `AgentSession` for every ACP session that the agent pool
// has opened on an adapter, kept in the pool's session table, and whether an adapter's ACP
// runtime is live.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-host/src/agent/launch.hpp"

namespace veltrane::host {

struct AgentRuntime;

// One ACP session held by the agent pool under its session key. A plain value: a copy is
// independent of the stored record, and storing a record again replaces it whole.
struct AgentSession {
  // The session key: the ACP session id the agent gave when the session was opened; the table's
  // key for this record. Never changes.
  std::string key;
  // The ACP session id the adapter knows the session by now; equal to `key` until a recovery on
  // a restarted adapter gives it a new one.
  std::string session_id;
  // The working folder sent in `session/new`.
  std::filesystem::path cwd;
  // MCP servers of the project that the agent is told not to start (Claude only).
  std::vector<std::string> denied_mcp_servers;
  // The adapter that holds the session.
  AgentKey agent_key;
  // The session's own token (Claude only).
  std::optional<std::string> session_token;
  // The `mcpServers` list sent in `session/new`.
  nlohmann::ordered_json mcp_servers;
  // The agent's `modes`, the brand's mode surface, or null.
  nlohmann::ordered_json modes;
  // The `models` of the `session/new` answer, or null.
  nlohmann::ordered_json models;
  // Last use, on the monotonic clock.
  std::chrono::steady_clock::time_point last_used{};
  // The id of the adapter process the session is open on; 0: on none (parked). Adapter ids start
  // at 1 and only grow, so a different id under the same key means the session must be reopened.
  std::uint64_t adapter_generation = 0;
  // Whether the `session/new` answer carried the agent's own `modes`.
  bool agent_modes = false;
  // A prompt runs on the session.
  bool busy = false;
  // A warm lane holds the session.
  bool lane_held = false;
};

// True from the runtime's creation until its reader loop has ended: a plain read of the shared
// flag, no lock, no wait.
bool is_runtime_alive(const AgentRuntime& runtime);

}  // namespace veltrane::host
