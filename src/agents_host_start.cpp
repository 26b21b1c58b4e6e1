// This program's agent host behind the supervisor's starter.
#include "src/agents_supervisor.hpp"

namespace veltrane::helper {

AgentHostStarter system_agent_host_starter() {
  return [](AgentHostStart) -> boost::asio::awaitable<std::expected<std::unique_ptr<RunningAgentHost>, std::string>> {
    co_return std::unexpected(std::string("this build of veltrane-helper cannot run the agent host yet"));
  };
}

}  // namespace veltrane::helper
