/*
 * Holds the process-wide registries shared by the job side and agents threads: the set of
 * workspaces whose agent settings changed and the per-workspace counts of running agent tasks.
 * Each is guarded by its own mutex and lives on the heap without ever being freed.
 * check_agents_changed reads the set without changing it, and clear_agents_changed consumes an
 * entry. count_other_running_tasks sums every workspace but one. end_agent_adapters forwards to
 * the agent host's stop routine.
 */
#include "src/agents/agents.hpp"

#include <map>
#include <mutex>
#include <set>

#include "agent-host/src/agent/launch.hpp"

namespace veltrane::helper {

namespace {

// Never destroyed: an agents thread, which nobody waits for, may still use them at exit.
std::mutex& changed_mutex() {
  // Allocated with new and never deleted, so no destructor runs during exit.
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::set<std::string, std::less<>>& changed_set() {
  static auto* set = new std::set<std::string, std::less<>>;
  return *set;
}

std::mutex& tasks_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::map<std::string, std::uint32_t, std::less<>>& task_counts() {
  static auto* counts = new std::map<std::string, std::uint32_t, std::less<>>;
  return *counts;
}

}  // namespace

// The stop routine's result is discarded.
void end_agent_adapters() { (void)host::end_adapters_at_stop(); }

void mark_agents_changed(std::string_view workspace_address) {
  std::lock_guard lock(changed_mutex());
  changed_set().emplace(workspace_address);
}

bool check_agents_changed(std::string_view workspace_address) {
  std::lock_guard lock(changed_mutex());
  // Unlike clear_agents_changed, this leaves the address in the set, so a later check still sees
  // it.
  return changed_set().contains(workspace_address);
}

bool clear_agents_changed(std::string_view workspace_address) {
  std::lock_guard lock(changed_mutex());
  auto& set = changed_set();
  auto it = set.find(workspace_address);
  if (it == set.end()) return false;
  set.erase(it);
  return true;
}

void set_running_agent_tasks(std::string_view workspace_address, std::uint32_t count) {
  std::lock_guard lock(tasks_mutex());
  task_counts().insert_or_assign(std::string(workspace_address), count);
}

std::uint32_t count_running_agent_tasks() {
  std::lock_guard lock(tasks_mutex());
  std::uint32_t total = 0;
  for (const auto& [address, count] : task_counts()) total += count;
  return total;
}

// For counts {"a": 2, "b": 3}, asking about "a" gives 3; an address not in the map gives the full
// sum.
std::uint32_t count_other_running_tasks(std::string_view workspace_address) {
  std::lock_guard lock(tasks_mutex());
  std::uint32_t total = 0;
  for (const auto& [address, count] : task_counts()) {
    if (address != workspace_address) total += count;
  }
  return total;
}

AgentsStatus describe_agents_state(std::string_view reason, std::string_view device_id) {
  AgentsStatus status;
  // Every reason other than "off" waits; only "off", "no_tools" and "held" carry a sentence.
  status.state = reason == "off" ? "off" : "waiting";
  if (reason == "off") status.message = "Run my agents here is off.";
  if (reason == "no_tools") status.message = "Link a coding tool to run your agents here.";
  if (reason == "held") status.message = "Another Veltrane Helper runs your agents on this computer.";
  status.reason = reason;
  status.device = device_id;
  return status;
}

}  // namespace veltrane::helper
