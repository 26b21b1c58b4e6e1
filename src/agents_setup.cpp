// This program's agent setup behind the agents commands and jobs.
#include <fmt/format.h>

#include "src/agents_commands.hpp"

namespace veltrane::helper {

// Services that cannot make tools ready: prepare ignores its pool, host, text and progress and
// returns a "tool_failed" link error at once, and check returns a default ToolCheck whatever it is
// given.
CodingToolServices system_coding_tool_services() {
  CodingToolServices services;
  services.prepare = [](std::shared_ptr<host::AgentPool>, std::shared_ptr<host::HostInterface>, std::string,
                        SetupProgress) -> boost::asio::awaitable<std::optional<LinkError>> {
    co_return LinkError{"tool_failed", "This build of veltrane-helper cannot make coding tools ready yet."};
  };
  services.check = [](const Programs&, std::string_view, bool) { return ToolCheck{}; };
  return services;
}

}  // namespace veltrane::helper
