// Sending a prompt to a chat's agent session (repairing a Claude adapter too old for the chosen
// model on the way: the newest adapter from the npm registry is pinned, the adapter restarted and
// the prompt sent once more), and the model probe: an adapter's `models` read through a
// throw-away session.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/pool.hpp"

namespace veltrane::host {

// The npm package of the Claude adapter.
inline constexpr std::string_view kClaudeAdapterPackage = "@agentclientprotocol/claude-agent-acp";

// Makes the session live and sends one text prompt, waiting without limit for the answer: the
// `session/prompt` result, or the failure of ensure_session or of the request.
boost::asio::awaitable<std::expected<Json, std::string>> send_prompt(std::shared_ptr<AgentPool> pool,
                                                                     std::string session_key,
                                                                     std::string text);

// Takes the lock; sets the session's busy flag and last use. Unknown keys do nothing.
boost::asio::awaitable<void> set_session_busy(std::shared_ptr<AgentPool> pool, std::string session_key,
                                              bool busy);

// The newest published Claude adapter version from `npm view`, or the reason it cannot be had:
// "npm is not installed", "could not run npm: {}", "the npm registry did not answer in time",
// "the npm registry could not be reached", "npm returned an unexpected version `{}`" (also for a
// text holding anything but ASCII letters, digits, ".", "+" and "-").
boost::asio::awaitable<std::expected<std::string, std::string>> newest_claude_adapter_version(
    const AgentPool& pool);

// Sends a prompt on the session: applies the requested key first (parking the session when it
// changes), marks the session busy for the whole operation (also when the task is abandoned), and
// on the Claude adapter's version failure updates the adapter and tries once more. Afterwards the
// idle live sessions beyond four are parked.
boost::asio::awaitable<std::expected<Json, std::string>> prompt_session(std::shared_ptr<AgentPool> pool,
                                                                        std::optional<AgentKey> requested,
                                                                        std::string session_key,
                                                                        std::string text);

// The `models` of a throw-away session on the brand's adapter (null when the answer has none);
// an adapter the probe started is stopped again unless it was used or a session of its key exists.
boost::asio::awaitable<std::expected<Json, std::string>> probe_agent_models(std::shared_ptr<AgentPool> pool,
                                                                            std::string brand);

}  // namespace veltrane::host
