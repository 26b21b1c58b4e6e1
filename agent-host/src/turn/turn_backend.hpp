// TurnBackend: how turn code reaches the workspace's card and run endpoints and three services of
// the agent host. One object per agent host, shared by every TurnState and all of their tasks at
// once; its operations keep no state between calls and may run concurrently.
//
// PbTurnBackend carries the bodies of the four workspace calls over the host's backend client; the
// host derives from it and supplies the other three operations. Tests use recording fakes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/host_interface.hpp"
#include "base/json.hpp"

namespace veltrane::host {

class PbClient;

class TurnBackend {
 public:
  virtual ~TurnBackend() = default;

  // POST /v1/cards/{card}/heartbeat with {"agent_id"}; completes when the call ends, whatever its
  // outcome (failures leave no trace).
  virtual boost::asio::awaitable<void> send_card_heartbeat(std::string card_id,
                                                           std::string agent_id) = 0;

  // POST /v1/agent-kickoffs/{kickoff}/permission with `body`: the answer (null when empty), or the
  // failing HTTP status (0 when the workspace was not reached or the id was refused). Logs
  // nothing; the callers decide.
  virtual boost::asio::awaitable<std::expected<base::Json, std::uint16_t>>
  report_kickoff_permission(std::string kickoff_id, base::Json body) = 0;

  // PUT /v1/cards/{card}/questions/{question} with {"status": "dismissed"}; completes when the
  // call ends, whatever its outcome.
  virtual boost::asio::awaitable<void> update_card_question(std::string card_id,
                                                            std::string question_id) = 0;

  // A hold keeping the computer awake while the caller keeps it, or nothing; never waits.
  virtual std::unique_ptr<KeepAwakeHold> turn_hold_keep_awake() = 0;

  // Runs the agent host's setup sync for `text` and completes when it ends; an empty text does
  // nothing.
  virtual boost::asio::awaitable<void> run_setup_sync_task(std::string text) = 0;

  // POST /v1/agent-runs/card/{card}/usage with the report: success, or the failing HTTP status.
  // Every failure but a 404 is logged.
  virtual boost::asio::awaitable<std::expected<void, std::uint16_t>> report_run_usage(
      std::string card_id, base::Json report) = 0;

  // The billing text of the brand's coding tool ("api", "subscription"), empty for other brands
  // and when the look-up fails.
  virtual boost::asio::awaitable<std::string> agent_cli_name(std::string brand) = 0;
};

// The four workspace calls over a backend client. Every id goes into its path percent-encoded;
// an id that is empty, "." or ".." is refused before anything is sent (the heartbeat and the
// dismissal drop it, the two others fail with status 0).
class PbTurnBackend : public TurnBackend {
 public:
  explicit PbTurnBackend(std::shared_ptr<const PbClient> client);

  boost::asio::awaitable<void> send_card_heartbeat(std::string card_id,
                                                   std::string agent_id) final;
  boost::asio::awaitable<std::expected<base::Json, std::uint16_t>> report_kickoff_permission(
      std::string kickoff_id, base::Json body) final;
  boost::asio::awaitable<void> update_card_question(std::string card_id,
                                                    std::string question_id) final;
  boost::asio::awaitable<std::expected<void, std::uint16_t>> report_run_usage(
      std::string card_id, base::Json report) final;

  const PbClient& client() const { return *client_; }

 private:
  std::shared_ptr<const PbClient> client_;
};

}  // namespace veltrane::host
