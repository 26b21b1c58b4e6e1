// This program's agent host behind the supervisor's starter.
#include "agent-host/src/agent/status.hpp"
#include "agent-host/src/host/start.hpp"
#include "src/agents/supervisor.hpp"

namespace veltrane::helper {

namespace {

class SystemAgentHost final : public RunningAgentHost {
 public:
  explicit SystemAgentHost(host::HostHandle handle) : handle_(std::move(handle)) {}

  boost::asio::awaitable<base::Json> agent_status() override {
    if (!handle_.pool) co_return base::Json::object();
    co_return host::build_agent_status(*handle_.pool);
  }

  boost::asio::awaitable<void> stop() override {
    auto stopping = host::stop_agent_host(std::move(handle_));
    co_await std::move(stopping);
  }

 private:
  host::HostHandle handle_;
};

}  // namespace

AgentHostStarter system_agent_host_starter(std::vector<boost::asio::any_io_executor> workers) {
  return [workers = std::move(workers)](AgentHostStart start) -> boost::asio::awaitable<std::expected<std::unique_ptr<RunningAgentHost>, std::string>> {
    // The call is made before its co_await: g++ 12 destroys twice the temporaries (the default
    // options among them) of an expression that awaits.
    host::HostIdentity identity{std::move(start.program), std::move(start.helper_id)};
    host::HostOptions options;
    options.workers = workers;
    auto starting = host::start_agent_host(std::move(start.device_id), std::move(start.data_folder),
                                           std::move(identity), std::move(start.client),
                                           std::move(start.host_interface), std::move(options));
    host::HostHandle handle = co_await std::move(starting);
    co_return std::make_unique<SystemAgentHost>(std::move(handle));
  };
}

}  // namespace veltrane::helper
