/*
 * Answers the relay's question of room for tasks: each call reads the pool's status document, the
 * agent settings' task limit and the host's count of other workspaces' tasks, and builds a fresh
 * report from them.
 */
#include "agent-host/src/host/capacity.hpp"

#include "agent-host/src/agent/status.hpp"
#include "base/json.hpp"

namespace veltrane::host {

boost::asio::awaitable<CapacityReport> capacity_report(std::shared_ptr<AgentPool> pool,
                                                       std::shared_ptr<HostInterface> host) {
  const base::Json status = build_agent_status(*pool);
  const base::Json& running = base::json_member(base::json_member(status, "capacity"), "running");
  CapacityReport report;
  report.running = running.is_number() ? running.get<double>() : 0.0;
  report.task_limit = static_cast<double>(host->load_agent_settings().task_limit);
  report.running_elsewhere = static_cast<double>(host->count_other_running_tasks());
  co_return report;
}

CapacityCallback make_capacity_callback(std::shared_ptr<AgentPool> pool, std::shared_ptr<HostInterface> host) {
  // The lambda shares ownership of the pool and host, so both live as long as the registry keeps
  // the callback; each call starts a new report coroutine.
  return [pool = std::move(pool), host = std::move(host)] { return capacity_report(pool, host); };
}

}  // namespace veltrane::host
