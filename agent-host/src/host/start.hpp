// Starting and stopping one agent host: the set of long-running tasks that serve "Run my agents
// here" for one personal workspace. The helper's agents thread calls start_agent_host on its own
// runtime once it holds the workspace's agents lock, keeps the HostHandle, and gives it back to
// stop_agent_host when the host must go.
//
// Start-up never fails: every outside read it makes has a fallback, and it writes no log line.
// Stop ends every task the host started (pumps, tickers, and whatever those started in turn)
// before it shuts the adapters down, so nothing the host started outlives it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/pool.hpp"
#include "agent-host/src/host_interface.hpp"
#include "agent-host/src/pb/client.hpp"
#include "agent-host/src/pb/realtime.hpp"
#include "agent-host/src/relay/chat_open.hpp"
#include "agent-host/src/relay/hold.hpp"
#include "agent-host/src/relay/intake.hpp"
#include "agent-host/src/setup/service.hpp"
#include "base/clock.hpp"

namespace veltrane::host {

struct HostState;

// The computer's identity in the workspace: kind "helper" and the helper id.
struct HostIdentity {
  std::string kind;
  std::string id;
};

// The host's own periods and ages (the tasks keep theirs beside their bodies).
struct HostTimings {
  // The relay's cache of the user's agents is read again once it is older than this.
  std::chrono::milliseconds agent_cache_max_age{30'000};
  // A presence snapshot younger than this many whole seconds is reused.
  std::chrono::seconds presence_snapshot_max_age{10};
  // The period of the relay heartbeat over every held chat.
  std::chrono::milliseconds relay_heartbeat_period{25'000};
  // The message intake's wait per device ahead and its agent-list age.
  RelayIntakeTimings relay_intake;
  // The period of the asks for kickoffs nobody took.
  std::chrono::milliseconds kickoff_ask_period{20'000};
  // The period of the catch-up of missed chat messages.
  std::chrono::milliseconds catch_up_period{8'000};
};

// What a host is built with beside its five inputs; the defaults are the product's.
struct HostOptions {
  HostTimings timings;
  PoolOptions pool;
  RealtimeTimings realtime;
  SetupTimings setup;
  // The periods of the chats the host holds, and of their loading.
  ChatThreadTimings chat;
  RelayHoldTimings hold;
  // Every "now" of the host; must outlive the host and its tasks.
  const base::Clock* clock = &base::system_clock();
  // The runtime's worker executors, one io_context per thread: the host's tasks are spread over
  // them. Empty: every task on the executor that starts the host.
  std::vector<boost::asio::any_io_executor> workers;
};

// What start_agent_host answers and stop_agent_host takes. Move-only. Dropping a handle that was
// not given to stop_agent_host aborts every task of the host (it does not wait for them) but
// leaves the adapters running.
class HostHandle {
 public:
  HostHandle() = default;
  HostHandle(HostHandle&&) noexcept = default;
  HostHandle& operator=(HostHandle&& other) noexcept;
  ~HostHandle();

  // The names of the host tasks started, in spawn order (the realtime stream is "realtime").
  std::vector<std::string> tasks;
  std::shared_ptr<HostState> host_state;
  std::shared_ptr<AgentPool> pool;

 private:
  void abort_tasks() noexcept;
};

// Builds the agent pool, the setup and presence states, the host services, the relay registry,
// the host context and the host state; reads the user's language and agents; opens the realtime
// stream and starts the host's tasks on the calling task's runtime. `device_id`: this computer's
// device id; `agents_dir`: the agent host's folder (adapter pins, runtimes, session folders).
boost::asio::awaitable<HostHandle> start_agent_host(std::string device_id, std::filesystem::path agents_dir,
                                                    HostIdentity identity, std::shared_ptr<PbClient> backend,
                                                    std::shared_ptr<HostInterface> host,
                                                    HostOptions options = {});

// Ends every task of the host (no new one can start meanwhile) and waits until they have ended,
// then stops every adapter process of the pool, then lets the handle go.
boost::asio::awaitable<void> stop_agent_host(HostHandle handle);

}  // namespace veltrane::host
