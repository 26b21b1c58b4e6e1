// AgentSetupService: the one object behind AgentSetup that the agent host builds when it starts
// and shares with every thread session. It holds the handles the set-up works through (agent pool,
// backend client, host interface) and the little state that set-ups share: the user's language,
// the boards an agent was added to in this process, the model ids each brand last reported, and
// one lock per agent for its token; and the host's warm lanes.
//
// Every lock here is held only to copy, look up or store a value, never across a wait; the
// per-agent token locks are asynchronous and are what a token step waits on.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/setup/agent_setup.hpp"
#include "agent-host/src/setup/lanes.hpp"
#include "base/async/mutex.hpp"
#include "base/clock.hpp"
#include "base/locked.hpp"

namespace veltrane::host {

struct AgentPool;
class PbClient;
class HostInterface;

// The set-up's periods and limits.
struct SetupTimings {
  // The token check against the workspace's /v1/users/me.
  std::chrono::milliseconds token_check{20'000};
  // Claiming a warm lane that another task holds: the pause between claims and the longest wait.
  std::chrono::milliseconds lane_claim_pause{250};
  std::chrono::milliseconds lane_busy_limit{30'000};
  // The tool endpoint probe: each attempt's limit (connect, send, the answer's head) and the
  // pause before the second attempt.
  std::chrono::milliseconds tools_probe{12'000};
  std::chrono::milliseconds tools_probe_pause{2'000};
};

class AgentSetupService final : public AgentSetup {
 public:
  // `clock` stamps the warm lanes; it must outlive the service.
  AgentSetupService(std::shared_ptr<AgentPool> pool, std::shared_ptr<PbClient> backend,
                    std::shared_ptr<const HostInterface> host, SetupTimings timings = {},
                    const base::Clock& clock = base::system_clock());
  AgentSetupService(const AgentSetupService&) = delete;
  AgentSetupService& operator=(const AgentSetupService&) = delete;

  const std::shared_ptr<AgentPool>& pool() const { return pool_; }
  const PbClient& backend() const { return *backend_; }
  const std::shared_ptr<PbClient>& backend_handle() const { return backend_; }
  const HostInterface& host() const { return *host_; }
  const std::shared_ptr<const HostInterface>& host_handle() const { return host_; }
  const SetupTimings& timings() const { return timings_; }
  LaneRegistry& lanes() { return lanes_; }

  boost::asio::awaitable<SetupOutcome> set_up_agent(SetupRequest request, ReplayHistory history) override;
  boost::asio::awaitable<bool> run_warm_lane(SetupRequest request, bool end_turn) override;

  // The user's language code for the preamble; "en" until the host sets the user's locale.
  std::string language() const { return language_.get(); }
  // Sets the locale when it is not empty, else "en".
  void set_language(std::string_view locale);

  // The boards this process has added agents to, by "{agent}:{board}".
  bool is_board_enrolled(std::string_view key) const;
  void enroll_board(std::string key);

  // The model ids the brand's adapter reported in the last session opened with it; empty when none.
  std::vector<std::string> reported_model_ids(std::string_view brand) const;
  // Replaces the brand's list.
  void store_model_ids(std::string brand, std::vector<std::string> ids);

  // The lock that keeps one token step of an agent at a time: the check, and the mint that may
  // follow it, are done by one set-up while another of the same agent waits and then checks the
  // token the first one kept.
  std::shared_ptr<base::async::AsyncMutex> token_lock(const std::string& agent_id);

  // A lane key that one set-up is finding or making a lane for: while it is reserved, another
  // set-up of the same key waits as for a busy lane, so two never both take or register it.
  // False when another set-up holds it.
  bool reserve_lane_key(const std::string& key);
  void release_lane_key(const std::string& key);

 private:
  std::shared_ptr<AgentPool> pool_;
  std::shared_ptr<PbClient> backend_;
  std::shared_ptr<const HostInterface> host_;
  SetupTimings timings_;

  base::Locked<std::string> language_{std::string("en")};
  base::Locked<std::set<std::string, std::less<>>> enrolled_boards_;
  base::Locked<std::map<std::string, std::vector<std::string>, std::less<>>> model_ids_by_brand_;
  base::Locked<std::map<std::string, std::shared_ptr<base::async::AsyncMutex>>> token_locks_;
  base::Locked<std::set<std::string, std::less<>>> reserved_lane_keys_;
  LaneRegistry lanes_;
};

}  // namespace veltrane::host
