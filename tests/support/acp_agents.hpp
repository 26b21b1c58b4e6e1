// The scripted ACP agents of the agent host's tests: the fake adapter on the official ACP SDK
// (tests/support/fake-agent) and the raw scripted agent (tests/support/raw_agent.py). Each run gets
// a fresh scratch folder with its script and the journal the agent writes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrane::test {

using Json = nlohmann::ordered_json;

// A scratch folder with the agent's script ("scenario.json") and its journal ("journal.jsonl").
struct ScriptedAgent {
  std::filesystem::path dir;
  std::filesystem::path script;
  std::filesystem::path journal;
  // The command line that starts the agent: program first.
  std::vector<std::string> command;
  // Keeps the scratch folder until the last copy goes.
  std::shared_ptr<void> cleanup;
};

// The SDK fake agent, scripted by `scenario` (see fake-agent.mjs for its form).
ScriptedAgent make_fake_agent(const Json& scenario);
// The raw agent, running the steps of `script` (see raw_agent.py).
ScriptedAgent make_raw_agent(const Json& script);

// The SDK fake agent run as the child of tests/support/fake-agent/wrapper.mjs, the way npx runs an
// adapter (the wrapper waits for it and shares its streams).
ScriptedAgent make_wrapped_fake_agent(const Json& scenario);

// Writes an executable launcher `folder/name` that starts `agent`'s fake agent (through the
// wrapper when `through_wrapper`), handing its own arguments on after the journal, so that the
// agent can stand in for a configured adapter path or for a program found on a search path
// (codex-acp, npx, grok, ...). Node is named by its full path. Returns the launcher's path.
std::filesystem::path write_fake_agent_launcher(const ScriptedAgent& agent, const std::filesystem::path& folder,
                                                const std::string& name, bool through_wrapper = false);

// Writes an executable launcher at `launcher` that runs `agent.command` (any scripted agent, the
// raw one included), handing its own arguments on after it. Returns `launcher`.
std::filesystem::path write_command_launcher(const ScriptedAgent& agent, const std::filesystem::path& launcher);

// The value of the first journal entry holding `key` ("env", "start", ...); null when none.
Json fake_agent_journal_entry(const ScriptedAgent& agent, const std::string& key);

// The fake agent's journal entries, in order (empty when it wrote none).
std::vector<Json> read_fake_agent_journal(const ScriptedAgent& agent);
// The journal entries of the answers the fake agent received to its own requests.
std::vector<Json> answers_received(const ScriptedAgent& agent);
// The lines the fake agent received, exactly as they arrived.
std::vector<std::string> fake_agent_received_lines(const ScriptedAgent& agent);
// The lines the raw agent read, exactly as they arrived.
std::vector<std::string> raw_agent_received_lines(const ScriptedAgent& agent);

// The agent-host log lines of this test process: the first call installs the process's log sink
// (log_agent_line), which collects every line from then on.
std::vector<std::string> captured_agent_log_lines();
void clear_captured_agent_log_lines();

}  // namespace veltrane::test
