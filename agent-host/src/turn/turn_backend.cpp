/*
 * Implements PbTurnBackend's four workspace calls. Each builds its path from percent-encoded ids,
 * adds a JSON body and sends it over the shared client. An id refused by check_record_id stops its
 * call before anything is sent. The heartbeat and the dismissal discard their outcome; the kickoff
 * report and the usage report hand a failure back as an HTTP status.
 */
#include "agent-host/src/turn/turn_backend.hpp"

#include <utility>

#include <fmt/format.h>

#include "agent-host/src/log.hpp"
#include "agent-host/src/pb/records.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;

// The path segment of an id, or nothing for an id that percent-encoding cannot keep in its segment.
std::optional<std::string> id_segment(std::string_view id) {
  // check_record_id gives an error for a refused id and nothing for an accepted one.
  if (check_record_id(id)) return std::nullopt;
  return percent_encode(id);
}

}  // namespace

PbTurnBackend::PbTurnBackend(std::shared_ptr<const PbClient> client) : client_(std::move(client)) {}

asio::awaitable<void> PbTurnBackend::send_card_heartbeat(std::string card_id,
                                                         std::string agent_id) {
  auto card = id_segment(card_id);
  if (!card) co_return;
  base::Json body = base::Json::object();
  body["agent_id"] = std::move(agent_id);
  (void)co_await post_pb_json(*client_, fmt::format("/v1/cards/{}/heartbeat", *card), body);
}

asio::awaitable<std::expected<base::Json, std::uint16_t>> PbTurnBackend::report_kickoff_permission(
    std::string kickoff_id, base::Json body) {
  auto kickoff = id_segment(kickoff_id);
  // A refused id gets status 0, the same status an unreached workspace gives.
  if (!kickoff) co_return std::unexpected(std::uint16_t{0});
  auto answer = co_await post_pb_json(
      *client_, fmt::format("/v1/agent-kickoffs/{}/permission", *kickoff), body);
  // Only the status of the failure is passed on; its message is dropped.
  if (!answer) co_return std::unexpected(answer.error().status);
  co_return std::move(*answer);
}

asio::awaitable<void> PbTurnBackend::update_card_question(std::string card_id,
                                                          std::string question_id) {
  auto card = id_segment(card_id);
  auto question = id_segment(question_id);
  if (!card || !question) co_return;
  base::Json body = base::Json::object();
  body["status"] = "dismissed";
  (void)co_await put_pb_json(*client_, fmt::format("/v1/cards/{}/questions/{}", *card, *question),
                             body);
}

asio::awaitable<std::expected<void, std::uint16_t>> PbTurnBackend::report_run_usage(
    std::string card_id, base::Json report) {
  std::expected<base::Json, PbError> answer;
  // Unlike the other calls, a refused id becomes a PbError here, so it goes through the same
  // logging and status path as a failed request.
  if (auto refused = check_record_id(card_id)) {
    answer = std::unexpected(std::move(*refused));
  } else {
    answer = co_await post_pb_json(
        *client_, fmt::format("/v1/agent-runs/card/{}/usage", percent_encode(card_id)), report);
  }
  // A success discards the answer body.
  if (answer) co_return std::expected<void, std::uint16_t>{};
  const PbError& error = answer.error();
  // A 404 means the card has no running run (yet): the forwarder may keep the report back.
  if (error.status != 404) {
    log_agent_line(fmt::format("agent host: a task's usage did not reach its run ({}): {}",
                               error.status, error.message));
  }
  co_return std::unexpected(error.status);
}

}  // namespace veltrane::host
