// The `agents` commands (status, link, unlink, on, off) and the operations behind them that the
// agents jobs share: linking a coding tool (made ready on a private runtime, then recorded in
// `agents.json`), unlinking it, listing the coding tools, and setting "Run my agents here" in the
// workspace.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/setup/texts.hpp"
#include "base/json.hpp"
#include "src/agents/files.hpp"
#include "src/cli/dispatch.hpp"
#include "src/home/workspace_config.hpp"

namespace veltrane::host {
struct AgentPool;
class HostInterface;
}  // namespace veltrane::host

namespace veltrane::helper {

// The coding tools, in their order.
inline constexpr std::array<std::string_view, 5> kCodingTools{"claude", "codex", "cursor", "grok", "antigravity"};
bool is_coding_tool(std::string_view tool);

// The failure of linking a coding tool: "tool_failed", "config_write_failed" or the preparation's
// code, and a sentence for the user.
struct LinkError {
  std::string code;
  std::string message;
  bool operator==(const LinkError&) const = default;
};

// A setup progress event: the phase and its event object. May be called from any thread.
using SetupProgress = host::SetupProgress;

enum class SignedIn { yes, no, unknown };

struct ToolCheck {
  bool installed = false;
  SignedIn signed_in = SignedIn::unknown;
};

// What linking and listing use of the agent setup.
struct CodingToolServices {
  // Makes the tool ready in the pool (sign-in checked, runtime and adapter installed, the adapter
  // started once), reporting its phases; nothing, or the failure's code and message.
  std::function<boost::asio::awaitable<std::optional<LinkError>>(
      std::shared_ptr<host::AgentPool> pool, std::shared_ptr<host::HostInterface> host_interface,
      std::string tool, SetupProgress progress)>
      prepare;
  // Whether the tool's program is here and whether it is signed in.
  std::function<ToolCheck(const Programs& programs, std::string_view tool, bool gemini_key_kept)> check;
};

// "Claude Code", "Codex", "Cursor", "Grok Build", "Antigravity"; the text itself for any other.
std::string coding_tool_display_name(std::string_view tool);

// This program's agent setup.
CodingToolServices system_coding_tool_services();

bool is_tool_linked(const Linked& linked, std::string_view tool);
void set_tool_linked(Linked& linked, std::string_view tool, bool value);

// The event's `size_mb` when it is a whole number of 0 or more.
std::optional<std::uint64_t> setup_size_mb(const base::Json& event);
// The sentence printed for a progress event (without the "...").
std::string describe_setup_progress(std::string_view phase, const base::Json& event);

// PUT {workspace}/v1/helpers/self/agents {"on": on}; on success the workspace is marked changed.
// Failures: "could not reach the workspace: {}", the answer's `detail.message`, else "the workspace
// answered {status}".
std::optional<std::string> set_run_my_agents_here(std::string_view workspace, std::string_view secret, bool on);

// Makes the tool ready on a private 2-thread runtime (the pool's adapters are shut down before it
// returns), then records it as linked. Blocks; never call it from a runtime thread.
std::optional<LinkError> link_coding_tool(const std::filesystem::path& helper_home, const WorkspaceConfig& config,
                                          std::string_view tool, SetupProgress progress,
                                          const CodingToolServices& services);
// Clears the tool's flag and writes `agents.json` (also when it was not linked).
std::optional<std::string> unlink_coding_tool(const std::filesystem::path& helper_home, std::string_view tool);

struct ProgramEntry {
  std::string tool;
  std::string display_name;
  bool installed = false;
  bool linked = false;
  SignedIn signed_in = SignedIn::unknown;
};
std::vector<ProgramEntry> list_agent_programs(const std::filesystem::path& helper_home,
                                              const CodingToolServices& services);

// The `agents` command family. `read_secret` reads a workspace's pairing secret for `on` and `off`.
int agents_handler(const CommandContext& context, const AgentsCli& agents, const SecretReader& read_secret,
                   const CodingToolServices& services);

}  // namespace veltrane::helper
