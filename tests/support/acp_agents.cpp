#include "tests/support/acp_agents.hpp"

#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <stdexcept>

#include "agent-host/src/log.hpp"

namespace veltrane::testing {
namespace {

std::filesystem::path make_scratch_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-acp-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

ScriptedAgent prepare(const Json& script) {
  ScriptedAgent agent;
  agent.dir = make_scratch_dir();
  agent.script = agent.dir / "scenario.json";
  agent.journal = agent.dir / "journal.jsonl";
  agent.cleanup = std::shared_ptr<void>(nullptr, [dir = agent.dir](void*) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  std::ofstream(agent.script) << script.dump();
  return agent;
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
};

LogCapture& log_capture() {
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
  agent.command = {"node", script.string(), agent.script.string(), agent.journal.string()};
  return agent;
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
  for (const auto& line : read_lines(agent.journal)) entries.push_back(Json::parse(line));
  return entries;
}

std::vector<std::string> fake_agent_received_lines(const ScriptedAgent& agent) {
  std::vector<std::string> lines;
  for (const auto& entry : read_fake_agent_journal(agent))
    if (entry.contains("received")) lines.push_back(entry["received"].get<std::string>());
  return lines;
}

std::vector<std::string> raw_agent_received_lines(const ScriptedAgent& agent) {
  return read_lines(agent.journal);
}

}  // namespace veltrane::testing
