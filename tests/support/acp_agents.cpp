/*
 * Builds scripted ACP agents for tests. prepare writes the script into a fresh scratch folder, and
 * the agent keeps that folder alive. The make_ functions then fill in the command that starts the
 * Node fake agent, the same agent behind the wrapper, or the Python raw agent. The launcher
 * writers turn an agent into a /bin/sh script, and the journal readers turn the agent's journal
 * into lines or JSON. A process-wide sink collects agent-host log lines behind one mutex.
 */
#include "tests/support/acp_agents.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "agent-host/src/log.hpp"
#include "base/process.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::test {
namespace {

// The TempFolder is held only through agent.cleanup, so the folder stays as long as any copy of
// the returned agent does.
ScriptedAgent prepare(const Json& script) {
  auto folder = std::make_shared<TempFolder>();
  ScriptedAgent agent;
  agent.dir = folder->path();
  agent.script = agent.dir / "scenario.json";
  agent.journal = agent.dir / "journal.jsonl";
  agent.cleanup = folder;
  write_text(agent.script, script.dump());
  return agent;
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  // Binary mode keeps any carriage returns, so lines come back exactly as written; a journal that
  // does not exist yet gives no lines, not an error.
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
};

LogCapture& log_capture() {
  // The lambda runs only on the first call, even across threads, so the sink is installed once;
  // the sink and both readers below take the capture's mutex.
  static LogCapture* capture = [] {
    auto* created = new LogCapture;  // lives as long as the sink, which is the whole process
    host::install_agent_log_sink([created](std::string_view line) {
      std::lock_guard lock(created->mutex);
      created->lines.emplace_back(line);
    });
    return created;
  }();
  return *capture;
}

}  // namespace

std::vector<std::string> captured_agent_log_lines() {
  LogCapture& capture = log_capture();
  std::lock_guard lock(capture.mutex);
  // Returns a copy taken under the lock, so the caller can read it while the sink goes on
  // appending.
  return capture.lines;
}

void clear_captured_agent_log_lines() {
  LogCapture& capture = log_capture();
  std::lock_guard lock(capture.mutex);
  capture.lines.clear();
}

ScriptedAgent make_fake_agent(const Json& scenario) {
  ScriptedAgent agent = prepare(scenario);
  const std::filesystem::path script =
      std::filesystem::path(VELTRANE_SOURCE_DIR) / "tests/support/fake-agent/fake-agent.mjs";
  // Here node is named bare and found on PATH when the command starts; the wrapped agent and the
  // launchers use the full path found at start-up.
  agent.command = {"node", script.string(), agent.script.string(), agent.journal.string()};
  return agent;
}

namespace {

std::filesystem::path fake_agent_dir() {
  return std::filesystem::path(VELTRANE_SOURCE_DIR) / "tests/support/fake-agent";
}

// Node as the process's PATH found it at start-up: tests may give the process a PATH of their own.
const std::optional<std::string>& node_at_start() {
  static const std::optional<std::string> node = [] {
    const char* path = std::getenv("PATH");
    return base::locate_program("node", path ? path : "");
  }();
  return node;
}
// Initialized during static initialization, so the lookup runs before any test can change PATH.
[[maybe_unused]] const bool node_looked_up = node_at_start().has_value();

std::string node_program() {
  if (!node_at_start()) throw std::runtime_error("node is not on PATH");
  return *node_at_start();
}

// Wraps the text in single quotes and writes each quote inside as '\'' (close, escaped quote,
// reopen): it's becomes 'it'\''s', which sh reads back as it's.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

ScriptedAgent make_wrapped_fake_agent(const Json& scenario) {
  ScriptedAgent agent = make_fake_agent(scenario);
  const std::string node = node_program();
  // node appears twice: first to run wrapper.mjs, then as the program of the child the wrapper
  // starts.
  agent.command = {node, (fake_agent_dir() / "wrapper.mjs").string(), node,
                   (fake_agent_dir() / "fake-agent.mjs").string(), agent.script.string(), agent.journal.string()};
  return agent;
}

std::filesystem::path write_command_launcher(const ScriptedAgent& agent, const std::filesystem::path& launcher) {
  std::string line = "exec";
  for (const std::string& part : agent.command) {
    std::string quoted = "'";
    // The same quoting as shell_quote; exec replaces the shell with the agent, and "$@" hands the
    // launcher's own arguments on after the command.
    for (char c : part) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += " " + quoted + "'";
  }
  std::filesystem::create_directories(launcher.parent_path());
  write_text(launcher, "#!/bin/sh\n" + line + " \"$@\"\n");
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  return launcher;
}

std::filesystem::path write_fake_agent_launcher(const ScriptedAgent& agent, const std::filesystem::path& folder,
                                                const std::string& name, bool through_wrapper) {
  const std::string node = node_program();
  std::string line = "exec " + shell_quote(node);
  if (through_wrapper) line += " " + shell_quote((fake_agent_dir() / "wrapper.mjs").string()) + " " + shell_quote(node);
  line += " " + shell_quote((fake_agent_dir() / "fake-agent.mjs").string()) + " " + shell_quote(agent.script.string()) +
          " " + shell_quote(agent.journal.string()) + " \"$@\"\n";
  std::filesystem::create_directories(folder);
  const std::filesystem::path launcher = folder / name;
  write_text(launcher, "#!/bin/sh\n" + line);
  // Unlike write_command_launcher, this also lets the group read and run the launcher.
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec);
  return launcher;
}

// Scans the journal in order and returns the value under key of the first entry that has it, or a
// JSON null when none does.
Json fake_agent_journal_entry(const ScriptedAgent& agent, const std::string& key) {
  for (const auto& entry : read_fake_agent_journal(agent))
    if (entry.contains(key)) return entry[key];
  return nullptr;
}

ScriptedAgent make_raw_agent(const Json& script) {
  ScriptedAgent agent = prepare(script);
  const std::filesystem::path program =
      std::filesystem::path(VELTRANE_SOURCE_DIR) / "tests/support/raw_agent.py";
  agent.command = {"python3", program.string(), agent.script.string(), agent.journal.string()};
  return agent;
}

std::vector<Json> read_fake_agent_journal(const ScriptedAgent& agent) {
  std::vector<Json> entries;
  // Each line must be one JSON document; Json::parse throws on a line that is not.
  for (const auto& line : read_lines(agent.journal)) entries.push_back(Json::parse(line));
  return entries;
}

std::vector<Json> answers_received(const ScriptedAgent& agent) {
  std::vector<Json> answers;
  for (const Json& entry : read_fake_agent_journal(agent))
    if (entry.contains("answered")) answers.push_back(entry);
  return answers;
}

std::vector<std::string> fake_agent_received_lines(const ScriptedAgent& agent) {
  std::vector<std::string> lines;
  for (const auto& entry : read_fake_agent_journal(agent))
    if (entry.contains("received")) lines.push_back(entry["received"].get<std::string>());
  return lines;
}

std::vector<std::string> raw_agent_received_lines(const ScriptedAgent& agent) {
  // The raw agent's journal is returned line by line without parsing.
  return read_lines(agent.journal);
}

}  // namespace veltrane::test
