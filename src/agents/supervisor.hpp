// The agents supervisor of one personal workspace: pass after pass it reads "Run my agents here"
// (at most every 30 s, at once when the workspace is marked changed), checks the agents lock,
// starts the agent host when the switch is on and the lock free, stops it when the switch goes off
// or another helper holds the lock, and publishes the outcome as the status file's agents block and
// the workspace's running task count. The stop flag ends it: the host stopped, the count 0, the
// lock released.
//
// The supervisor is one sequential task; the agent host's tasks run beside it on the same runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "src/home/workspace_config.hpp"

namespace veltrane::host {
class HostInterface;
class PbClient;
}  // namespace veltrane::host

namespace veltrane::helper {

class StatusBoard;

struct AgentsTimings {
  std::chrono::milliseconds pass{std::chrono::seconds(10)};       // the wait after each pass
  std::chrono::milliseconds read_every{std::chrono::seconds(30)};  // between reads of the switch
  std::chrono::milliseconds poll{250};                             // the wait's look at stop and marks
};

// What the agent host is started with.
struct AgentHostStart {
  std::string device_id;
  std::filesystem::path data_folder;  // `agents` in the helper home
  std::string program;                // "helper"
  std::string helper_id;
  std::shared_ptr<host::PbClient> client;
  std::shared_ptr<host::HostInterface> host_interface;
};

// A running agent host.
class RunningAgentHost {
 public:
  virtual ~RunningAgentHost() = default;
  // The agent status document of its pool (its `capacity.running` is the running task count).
  virtual boost::asio::awaitable<base::Json> agent_status() = 0;
  // Stops its tasks and adapters.
  virtual boost::asio::awaitable<void> stop() = 0;
};

// Starts an agent host on the calling task's runtime: the host, or the failure text (a token
// provider's "agents_off" comes back unchanged).
using AgentHostStarter = std::function<boost::asio::awaitable<
    std::expected<std::unique_ptr<RunningAgentHost>, std::string>>(AgentHostStart start)>;

// This program's agent host, its tasks spread over `workers` (the runtime's threads).
AgentHostStarter system_agent_host_starter(std::vector<boost::asio::any_io_executor> workers = {});

struct SupervisorInputs {
  std::filesystem::path helper_home;
  WorkspaceConfig config;
  std::string secret;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<StatusBoard> board;
  std::filesystem::path agent_home;  // the agent host home
  AgentsTimings timings;
  AgentHostStarter start_host;
};

// Runs passes until the stop flag is seen, then shuts down. Reports nothing to its caller.
boost::asio::awaitable<void> supervise_agents(SupervisorInputs inputs);

}  // namespace veltrane::helper
