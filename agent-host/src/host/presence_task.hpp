// The presence task: every period it builds this computer's agent inventory, learns which models
// and modes each coding tool offers (from live sessions, and for Codex and Grok from a short model
// read in the background), hands the models to the setup state, and merges this computer's
// presence document into the user's shared `desktop_presence`, writing only when the document
// changed or the last attempt is old enough. A success after a long gap asks for kickoffs that no
// computer took.
//
// It logs nothing itself; only a failed background model read writes a line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/host/services.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"

namespace veltrane::host {

struct HostState;

// Brand -> model ids found by the background reads; shared with the read tasks.
using ProbeResults = base::Locked<std::unordered_map<std::string, std::vector<std::string>>>;

// What the task keeps for its whole life; never cleared between passes.
struct PresenceTicker {
  std::unordered_map<std::string, std::vector<std::string>> models_by_brand;
  base::Json modes_by_brand = base::Json::object();
  std::shared_ptr<ProbeResults> probe_results = std::make_shared<ProbeResults>();
  // Brand -> when its last background read started.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_probe;
};

// One pass. Model reads and a kickoff ask go through the host state's task group, not waited for.
boost::asio::awaitable<void> run_presence_pass(PresenceTicker& ticker, std::shared_ptr<const HostServices> services,
                                               std::shared_ptr<HostState> state);

// One background model read of `brand`: its ids into `results` when there are any; a failure
// logged.
boost::asio::awaitable<void> read_brand_models(std::shared_ptr<AgentPool> pool, std::string brand,
                                               std::shared_ptr<ProbeResults> results);

// The task body: a pass at once, then one per `presence_period`. Ends only when aborted.
boost::asio::awaitable<void> run_presence_ticker(std::shared_ptr<const HostServices> services,
                                                 std::shared_ptr<HostState> state);

}  // namespace veltrane::host
