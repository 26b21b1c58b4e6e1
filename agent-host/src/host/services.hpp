// The agent host's shared services: the value that stands behind the host backend (the
// backend-backed operations of host_backend.hpp) and the turn code's backend table, with the two
// small states they read: the presence state (the presence store and the snapshot of the user's
// devices) and the setup state (the user's language, the model ids each brand last reported).
//
// Built once by start_agent_host, shared and never replaced; each mutable part carries its own
// lock, held only to copy or replace a value, never across a wait (the presence cache's
// asynchronous lock is held only to read or store the snapshot, never during the backend read).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent-host/src/agent/pool.hpp"
#include "agent-host/src/host/start.hpp"
#include "agent-host/src/host_backend.hpp"
#include "agent-host/src/host_interface.hpp"
#include "agent-host/src/pb/client.hpp"
#include "agent-host/src/setup/lanes.hpp"
#include "agent-host/src/tools/presence_store.hpp"
#include "agent-host/src/turn/turn_backend.hpp"
#include "base/async/mutex.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"

namespace veltrane::host {

// The presence publisher's remembered state: under PresenceState::presence_lock.
struct PresenceCache {
  struct Snapshot {
    base::Json presence;  // the whole `desktop_presence` object last read or written
    std::chrono::steady_clock::time_point taken_at;
  };
  std::string last_fingerprint;
  std::optional<Snapshot> snapshot;
  std::optional<std::chrono::steady_clock::time_point> last_attempt;
  std::optional<std::chrono::steady_clock::time_point> last_success;
};

struct PresenceState {
  std::string device_id;
  std::string helper_name;
  HostIdentity identity;
  std::shared_ptr<PresenceStore> store;
  base::async::AsyncMutex presence_lock;
  PresenceCache presence_cache;  // only with presence_lock held
};

// What the agent setup works with; shared.
struct SetupState {
  std::shared_ptr<AgentPool> pool;
  std::shared_ptr<PbClient> backend;
  std::shared_ptr<HostInterface> host;
  std::shared_ptr<LaneRegistry> lanes;
  // The user's language; "en" until start-up has read it.
  base::Locked<std::string> language{std::string("en")};
  // Brand -> the model ids the brand's sessions last offered (filled by the presence task).
  base::Locked<std::unordered_map<std::string, std::vector<std::string>>> brand_models;
};

// The largest attached file that is staged for an agent (100 MiB).
inline constexpr std::uint64_t kMaxStagedFileBytes = 104'857'600;
// The periods and limits of the presence task, the idle sweep and the setup sync; the defaults are
// the product's.
struct HostTaskTimings {
  // Presence: one pass per period; an unchanged document is written again after this many whole
  // seconds since the last attempt; a success after a longer gap asks for kickoffs; a brand's
  // models are read in the background at most once per `model_read_every`.
  std::chrono::milliseconds presence_period{10'000};
  std::chrono::seconds presence_rewrite{30};
  std::chrono::seconds presence_kickoff_gap{60};
  std::chrono::seconds model_read_every{600};
  // Idle sweep: its period, and the idle ages from which a free lane retires, a session parks and
  // an adapter closes.
  std::chrono::milliseconds sweep_period{60'000};
  std::chrono::seconds lane_idle{1200};
  std::chrono::seconds session_idle{600};
  std::chrono::seconds adapter_idle{1200};
  // Setup sync: one run over the session folders per period.
  std::chrono::milliseconds setup_sync_period{300'000};
};

struct HostServices {
  std::shared_ptr<PbClient> backend;
  std::shared_ptr<HostInterface> host;
  std::shared_ptr<PresenceState> presence;
  std::shared_ptr<SetupState> setup;
  std::shared_ptr<AgentPool> pool;
  HostTimings timings;
  // Must outlive the services.
  const base::Clock* clock = &base::system_clock();
  // The clean-up of landed task worktrees for one working folder; none in a build without it.
  std::function<boost::asio::awaitable<void>(std::string folder)> run_setup_sync;
  // Attached files larger than this are not staged.
  std::uint64_t max_staged_file_bytes = kMaxStagedFileBytes;
  HostTaskTimings task_timings;
  // Asks the workspace at once for the kickoffs that no computer took; none in a build without
  // the kickoff asks (the presence task then asks nothing).
  std::function<boost::asio::awaitable<void>(std::shared_ptr<HostState>)> ask_kickoffs_soon;
};

// The host backend over the services.
std::shared_ptr<HostBackend> make_host_backend(std::shared_ptr<const HostServices> services);

// The turn code's backend over the services: the workspace calls over the backend client, and
// this computer's keep-awake hold, setup sync and billing kinds.
std::shared_ptr<TurnBackend> make_turn_backend(std::shared_ptr<const HostServices> services);

}  // namespace veltrane::host
