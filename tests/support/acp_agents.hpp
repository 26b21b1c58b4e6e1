// The scripted ACP agents of the agent host's tests: the fake adapter on the official ACP SDK
// (tests/support/fake-agent) and the raw scripted agent (tests/support/raw_agent.py). Each run gets
// a fresh scratch folder with its script and the journal the agent writes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrane::testing {

using Json = nlohmann::ordered_json;

// A scratch folder with the agent's script ("scenario.json") and its journal ("journal.jsonl").
struct ScriptedAgent {
  std::filesystem::path dir;
  std::filesystem::path script;
  std::filesystem::path journal;
  // The command line that starts the agent: program first.
  std::vector<std::string> command;
  // Removes the scratch folder when the last copy goes.
  std::shared_ptr<void> cleanup;
};

// The SDK fake agent, scripted by `scenario` (see fake-agent.mjs for its form).
ScriptedAgent make_fake_agent(const Json& scenario);
// The raw agent, running the steps of `script` (see raw_agent.py).
ScriptedAgent make_raw_agent(const Json& script);

// The fake agent's journal entries, in order (empty when it wrote none).
std::vector<Json> read_fake_agent_journal(const ScriptedAgent& agent);
// The lines the fake agent received, exactly as they arrived.
std::vector<std::string> fake_agent_received_lines(const ScriptedAgent& agent);
// The lines the raw agent read, exactly as they arrived.
std::vector<std::string> raw_agent_received_lines(const ScriptedAgent& agent);

// The agent-host log lines of this test process: the first call installs the process's log sink
// (log_agent_line), which collects every line from then on.
std::vector<std::string> captured_agent_log_lines();
void clear_captured_agent_log_lines();

}  // namespace veltrane::testing
