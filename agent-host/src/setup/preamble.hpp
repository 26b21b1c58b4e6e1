// The agent's opening instructions and the replay of its thread: the preamble request's body
// (built from the setup request, the user's language, the folder's probe report and the agent's
// runtime description), its sending (POST, or GET with a query when the backend answers 404 or
// 405), the replay request over the thread's newest history rows, and both sent at once.
//
// Both requests go through the backend client under "/v1/", so they carry the agent host's own
// session token.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/pb/client.hpp"
#include "agent-host/src/setup/agent_setup.hpp"
#include "base/json.hpp"

namespace veltrane::host {

// The preamble request's body, and its answer ({"preamble", "task": {"key", "branch"}}).
using PreambleRequest = base::Json;
using PreambleAnswer = base::Json;

// Not more than this (estimated JSON length) of a probe report is sent.
inline constexpr std::uint64_t kProbeReportLimit = 3'800;
// The replay sends the newest rows only.
inline constexpr std::size_t kReplayRowLimit = 400;

// The body, keys in the backend's order; the board's lists of the view state only for a board
// (no card). Never fails: odd inputs become empty texts, lists or null.
PreambleRequest build_preamble_request(const SetupRequest& request, std::string_view language,
                                       const std::optional<base::Json>& probe, const base::Json& runtime);

// The report with `servers`, then `stacks`, shortened from the end and then `git` nulled until its
// estimate is within the limit; null when even that is too large.
base::Json fit_probe_report(base::Json report);

// The length the value's JSON text would have with every character outside printable ASCII
// escaped, measured without writing it (numbers excepted).
std::uint64_t estimate_json_size(const base::Json& value);

// The GET fallback's query (without "?"): the non-empty texts among board_id, card_id, agent_id,
// language, server and timezone, percent-encoded.
std::string build_preamble_query(const PreambleRequest& body);

// The preamble's answer, or the backend's error (the POST's, or after 404 or 405 the GET's).
boost::asio::awaitable<std::expected<PreambleAnswer, PbError>> request_preamble(const PbClient& client,
                                                                               PreambleRequest body);

// The replay text; empty without rows, and empty (with a log line) when the request fails.
boost::asio::awaitable<std::string> request_thread_replay(const PbClient& client, ReplayHistory history,
                                                          std::string model);

// Runs both to their ends at the same time; neither's failure cuts the other short.
boost::asio::awaitable<std::pair<std::expected<PreambleAnswer, PbError>, std::string>> join_preamble_and_replay(
    boost::asio::awaitable<std::expected<PreambleAnswer, PbError>> preamble,
    boost::asio::awaitable<std::string> replay);

// The agent's opening text: the preamble's text, the worktree section, then two line feeds and the
// replay when there is one.
std::string compose_setup_text(const PreambleAnswer& answer, std::string_view worktree_section,
                               std::string_view replay);

}  // namespace veltrane::host
