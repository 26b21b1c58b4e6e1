// What the helper gives the agent host it runs for one paired workspace: the agent host never
// reads the helper's files, configuration or pairing secret itself. The helper implements it;
// every operation may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::host {

// The programs configured for the coding tools and their adapters.
struct Programs {
  std::string claude_code;
  std::string codex_cli;
  std::string cursor_cli;
  std::string grok_cli;
  std::string claude_acp;
  std::string codex_acp;
  std::string antigravity_acp;
};

// Which coding tools are linked on this computer.
struct Linked {
  bool claude = false;
  bool codex = false;
  bool cursor = false;
  bool grok = false;
  bool antigravity = false;
};

// The agent settings of the workspace on this computer, as the helper reads them.
struct AgentHostSettings {
  std::string workspace;
  Programs programs;
  std::vector<std::string> clone_roots;
  std::string app_name;
  std::string helper_id;
  std::uint32_t task_limit = 0;
  Linked linked;
  bool keep_awake = true;
  bool keeps_running = true;
  bool autostart = false;
};

// One keep-awake hold; destroying it gives the hold back.
class KeepAwakeHold {
 public:
  virtual ~KeepAwakeHold() = default;
};

class HostInterface {
 public:
  virtual ~HostInterface() = default;

  // The workspace's Gemini key, when one is stored and not empty.
  virtual std::optional<std::string> get_gemini_key() const = 0;
  virtual AgentHostSettings load_agent_settings() const = 0;
  // The helper's name for this computer.
  virtual std::string get_helper_name() const = 0;
  // A stored agent token (also an empty one), by scope and name.
  virtual std::optional<std::string> get_agent_token(const std::string& scope,
                                                     const std::string& name) const = 0;
  // Stores a token; the failure text when the file cannot be written.
  virtual std::optional<std::string> set_agent_token(const std::string& scope,
                                                     const std::string& name,
                                                     const std::string& token) const = 0;
  virtual void delete_agent_token(const std::string& scope, const std::string& name) const = 0;
  // A hold keeping the computer awake, or nothing when the settings turn keeping awake off.
  virtual std::unique_ptr<KeepAwakeHold> hold_keep_awake() const = 0;
  virtual bool is_kept_awake() const = 0;
  // The running agent tasks of the helper's other workspaces.
  virtual std::uint32_t count_other_running_tasks() const = 0;
  // The workspace's roots configured on this computer: root name to this computer's folder.
  virtual std::map<std::string, std::string> get_storage_roots() const = 0;
};

}  // namespace veltrane::host
