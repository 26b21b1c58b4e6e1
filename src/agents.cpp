/*
 * Keeps the process-wide state the job side shares with agents threads. It holds the set of
 * workspaces whose agent settings changed and the per-workspace counts of running agent tasks,
 * each guarded by its own mutex. It also locates the agent host home and deletes the lock files
 * that this process holds there. describe_agents_state builds the status file's agents block from
 * a reason. run_agents_thread only sets the thread's log tag and returns.
 */
#include "src/agents.hpp"

#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "base/json.hpp"
#include "src/log.hpp"

namespace veltrane::helper {

namespace {

std::mutex& changed_mutex() {
  // A function-local static is built on first use, and that first use is thread-safe.
  static std::mutex mutex;
  return mutex;
}
std::set<std::string, std::less<>>& changed_set() {
  // std::less<> allows lookup by string_view without building a std::string.
  static std::set<std::string, std::less<>> set;
  return set;
}

std::mutex& tasks_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, std::uint32_t, std::less<>>& task_counts() {
  static std::map<std::string, std::uint32_t, std::less<>> counts;
  return counts;
}

// The `pid` of a lock file's holder: an object with a text `app`, an unsigned 32-bit `pid` and an
// unsigned 64-bit `at`; none for anything else.
std::optional<std::uint32_t> holder_pid(const std::filesystem::path& file) {
  FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) return std::nullopt;
  std::string text;
  char buffer[512];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0 && text.size() < 65536) text.append(buffer, n);
  std::fclose(in);
  auto value = base::parse_json(text);
  // Any parse failure or mistyped field gives none, and such a file is never deleted.
  if (!value || !value->is_object()) return std::nullopt;
  const auto app = value->find("app");
  const auto pid = value->find("pid");
  const auto at = value->find("at");
  if (app == value->end() || !app->is_string()) return std::nullopt;
  // `at` must be present and unsigned even though only `pid` is returned.
  if (at == value->end() || !at->is_number_unsigned()) return std::nullopt;
  // A pid above 32 bits is rejected rather than truncated.
  if (pid == value->end() || !pid->is_number_unsigned() || pid->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid->get<std::uint64_t>());
}

}  // namespace

std::filesystem::path find_agent_host_home(const platform::Environment& environment,
                                           const platform::KnownFolders& folders) {
  if (auto home = environment.get("VELTRANE_AGENT_HOST_HOME")) return std::filesystem::path(*home);
  return folders.user_profile().value_or(".") / ".veltrane" / "agent-host";
}

void release_agent_locks(const std::filesystem::path& agent_host_home) {
  std::error_code error;
  std::filesystem::directory_iterator entries(agent_host_home, error);
  if (error) return;
  // Only an exact match with this process's id removes a file, so a lock left by another process
  // stays.
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const auto& path = it->path();
    if (!path.filename().string().starts_with("lock-")) continue;
    // An empty optional never equals `self`, so unreadable lock files are kept.
    if (holder_pid(path) == self) std::filesystem::remove(path, error);
  }
}

void release_agent_locks() { release_agent_locks(find_agent_host_home()); }

void mark_agents_changed(std::string_view workspace_address) {
  std::lock_guard lock(changed_mutex());
  changed_set().emplace(workspace_address);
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
  // The count replaces, rather than adds to, the workspace's earlier count; setting 0 keeps the
  // address in the map.
  task_counts().insert_or_assign(std::string(workspace_address), count);
}

std::uint32_t count_running_agent_tasks() {
  std::lock_guard lock(tasks_mutex());
  std::uint32_t total = 0;
  for (const auto& [address, count] : task_counts()) total += count;
  return total;
}

AgentsStatus describe_agents_state(std::string_view reason, std::string_view device_id) {
  AgentsStatus status;
  // Every reason other than "off", including an unknown one, gives state "waiting".
  status.state = reason == "off" ? "off" : "waiting";
  if (reason == "off") status.message = "Run my agents here is off.";
  if (reason == "no_tools") status.message = "Link a coding tool to run your agents here.";
  if (reason == "held") status.message = "Another Veltrane Helper runs your agents on this computer.";
  status.reason = reason;
  status.device = device_id;
  return status;
}

void run_agents_thread(AgentsThreadInputs inputs) { set_log_tag(inputs.log_tag); }

}  // namespace veltrane::helper
