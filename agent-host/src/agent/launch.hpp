// What the agent pool decides before it starts an adapter process: which coding tool a key names
// (`parse_brand`, `normalize_agent_key`), which program to run with which arguments (one builder
// per tool), which environment variables to add, which adapter paths the user configured, and the
// per-session working folders under the agent host's folder with their clean-up. No shared state
// of its own; the configured paths live in the pool (agent/pool.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-host/src/agent/npm_acp.hpp"
#include "agent-host/src/host_interface.hpp"
#include "agent-host/src/setup/texts.hpp"
#include "base/clock.hpp"
#include "base/process.hpp"
#include "platform/process_tree.hpp"

namespace veltrane::host {

// The identity of one adapter process: brand, model, effort. Equal when all three texts are equal
// byte for byte. After normalize_agent_key the brand is canonical and a Claude key has a model.
struct AgentKey {
  std::string brand;
  std::string model;
  std::string effort;
  friend bool operator==(const AgentKey&, const AgentKey&) = default;
};

struct AgentKeyHash {
  std::size_t operator()(const AgentKey& key) const noexcept;
};

// An independent copy of the three texts.
AgentKey clone_agent_key(const AgentKey& key);

// The canonical brand of a text: "claude" (also for the empty text), "codex", "cursor", "grok" or
// "antigravity", compared exactly; anything else is the error "unsupported agent brand `{}`".
std::expected<std::string, std::string> parse_brand(std::string_view brand);

// Makes the brand canonical and gives a Claude key with an empty model the model "fable". On an
// unsupported brand the key is left as it was and the brand's error comes back.
std::expected<void, std::string> normalize_agent_key(AgentKey& key);

inline constexpr std::string_view kDefaultClaudeModel = "fable";

// The start command of one adapter process: a program path and its arguments.
struct AdapterCommand {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const AdapterCommand&, const AdapterCommand&) = default;
};

// The adapter programs the user configured, each trimmed; empty: the tool's default command.
struct AdapterPaths {
  std::string claude_acp;
  std::string codex_acp;
  std::string antigravity_acp;
  std::string cursor_cli;
  std::string grok_cli;
  friend bool operator==(const AdapterPaths&, const AdapterPaths&) = default;
};

// The entry of `paths` that configures a canonical brand's adapter ("claude" for any brand that is
// none of the other four).
const std::string& configured_adapter_path(const AdapterPaths& paths, std::string_view brand);

// Where the install hints of the start errors send the user (configuration).
struct InstallHints {
  std::string node_download{kNodeDownloadPage};
  std::string grok_cli_download = "https://x.ai/cli";
  std::string cursor_cli_download = "https://cursor.com/cli";
};

// The Claude adapter version in force and whether it comes from a pin.
struct ClaudeAdapterVersion {
  std::string version;
  bool pinned = false;
};

// Claude and Codex: a configured path must be found (no fallback); otherwise, for a pinned Claude
// version, the installed copy, then npx; otherwise the command found by name, the installed copy,
// npx; else the Node.js message.
std::expected<AdapterCommand, std::string> claude_codex_adapter_command(
    std::string_view brand, std::string_view configured_path, const ClaudeAdapterVersion& claude,
    const std::filesystem::path& home, const AdapterVersions& versions = {},
    const InstallHints& hints = {});

// Grok Build: "--no-auto-update agent --no-leader [--model M] [--effort E] stdio".
std::expected<AdapterCommand, std::string> grok_adapter_command(std::string_view configured_path,
                                                                const AgentKey& key,
                                                                const InstallHints& hints = {});

// Cursor CLI: "[--model M] --approve-mcps --trust acp".
std::expected<AdapterCommand, std::string> cursor_adapter_command(std::string_view configured_path,
                                                                  const AgentKey& key,
                                                                  const InstallHints& hints = {});

// Antigravity: the configured server, else the installed one; no arguments.
std::expected<AdapterCommand, std::string> antigravity_adapter_command(
    std::string_view configured_path, const std::filesystem::path& home);

// The builder that a normalised key's brand picks, with that brand's configured path.
std::expected<AdapterCommand, std::string> adapter_command_for_key(
    const AgentKey& key, const AdapterPaths& paths, const ClaudeAdapterVersion& claude,
    const std::filesystem::path& home, const AdapterVersions& versions = {},
    const InstallHints& hints = {});

// How long the adapters may take to end on SIGTERM when the helper stops, before they are killed.
inline constexpr std::chrono::milliseconds kAdapterStopGrace{2'000};

// How an adapter process is started so that nothing of its tree outlives the helper: in a session
// of its own (no controlling terminal: the stand-in for starting it without a console window),
// under a keeper (base::SpawnOptions::keep_tree) that ends the whole tree when its handle is
// released and when the helper ends in any way (kill -9 included), and ended by
// `end_adapters_at_stop`, whose grace `stop_grace` is: the keeper gives it to the rest of the tree
// when the adapter ends on the stop's signal before what it started.
void set_adapter_process_flags(base::SpawnOptions& spawn, std::chrono::milliseconds stop_grace = kAdapterStopGrace);

// The helper's stop has begun ending the adapters (end_adapters_at_stop); never cleared, the
// helper ends with its stop. Any thread.
inline std::atomic<bool>& adapters_stopping_flag() {
  static std::atomic<bool> stopping{false};
  return stopping;
}
inline bool adapters_stopping() { return adapters_stopping_flag().load(); }

// For the helper's last moments (Ctrl-C, a termination request): SIGTERM to every adapter still
// running, then, once they have ended or after `grace`, each adapter's whole tree is killed
// (platform::kill_process_tree: also what moved to a group or session of its own, and an adapter
// that ignores SIGTERM and the end of its input). Answers how many were asked to end. From its
// start the pool no longer kills the adapters it collects (adapters_stopping).
inline std::size_t end_adapters_at_stop(std::chrono::milliseconds grace = kAdapterStopGrace) {
  adapters_stopping_flag().store(true);
  return base::end_children_at_stop(grace, [](pid_t pid) { platform::kill_process_tree(static_cast<std::uint32_t>(pid)); });
}

// The variables added to an adapter's environment for a canonical brand, in order.
using EnvironmentList = std::vector<std::pair<std::string, std::string>>;
EnvironmentList adapter_env(std::string_view brand, const AgentKey& key);

// A copy of `programs` in which each of the four command-line programs that is blank gets its
// default ("claude", "codex", "agent", "grok"); the adapter entries and every other value are
// returned unchanged (untrimmed).
Programs apply_default_tool_paths(Programs programs);

// True when program lookup finds "npm", else "npx".
bool find_npm();

// Makes a new working folder HOME/agent-sessions/{name}-{unix milliseconds} (parents as needed).
// A folder of that name that exists already is never shared: "-1", "-2", ... are added until the
// name is new. Fails with "could not create session dir: {}".
std::expected<std::filesystem::path, std::string> create_session_dir(
    const std::filesystem::path& home, std::string_view name,
    const base::Clock& clock = base::system_clock());

// Removes the folders of HOME/agent-sessions last written more than `max_age` ago (a folder's time
// moves only with its direct entries), except a folder that is or holds one of `in_use`, the
// working folders of the pool's sessions. Plain files and links are left alone and no link is
// followed. Never fails.
void prune_session_dirs(const std::filesystem::path& home,
                        const std::vector<std::filesystem::path>& in_use,
                        const base::Clock& clock = base::system_clock(),
                        std::chrono::seconds max_age = std::chrono::seconds(604'800));

}  // namespace veltrane::host
