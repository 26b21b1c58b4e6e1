// Turn usage: reading a prompt result's usage into the turn's figures, the `tokens` summary, the
// model label of a report, the usage report a card task's turn sends to the workspace, and the
// per-turn queue through which those reports go (its consumer is forward_turn_usage, card_tasks.hpp).
//
// Everything that takes TurnData runs with the turn lock held and never waits; report_kickoff_turn
// waits for the thread's lock before it takes the turn lock, never while holding it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/turn/turn_state.hpp"
#include "base/json.hpp"

namespace veltrane::host {

// A count read from agent JSON: a number that is zero or positive and finite, rounded half away
// from zero and kept within the unsigned 64-bit range; anything else (absent included) gives 0.
std::uint64_t json_count(const base::Json* value);

// Dollars rounded to 4 decimal places (halves away from zero); null when not finite.
base::Json rounded_cost(double cost_usd);

// Adds the object's input, output, cached-read (under `cached_key`), cache-write and total counts
// to the counters and returns the object's total. Without a `totalTokens` number the total is the
// sum of the four others.
std::uint64_t add_usage_counts(TurnUsage& usage, const base::Json& object,
                               std::string_view cached_key);

// Reads the usage of one `session/prompt` result: the per-model list of `_meta.quota.model_usage`
// when it has entries, else the result's `usage` object. True when the result carried usage;
// false (and `call_ended` set) when it did not.
bool record_prompt_usage(TurnUsage& usage, const base::Json& result);

// {"input", "output", "cache_read", "cache_write", "total"}; total includes the banked context and
// the current peak.
base::Json build_token_summary(const TurnUsage& usage);

// The model text of a report: the agent-reported model, else the cached one for this session
// model, else the model list entry naming the session model (before any "["), else the entry with
// the largest total, else the session model.
std::string model_label(const TurnUsage& usage, const ModelLabelCache& cache,
                        std::string_view session_model);

// The turn's usage report. `now_ms` is the current Unix time in milliseconds.
base::Json build_usage_report(const TurnData& data, std::string_view agent_id,
                              std::string_view kickoff_id, std::string_view agent_session_id,
                              std::string_view session_model, bool ended, std::int64_t now_ms);

// Notes the report's model as reported and sends it on the turn's usage queue, making the queue
// (and starting its forwarder in the host's task group) on the turn's first report. Called with
// the turn lock held: `data` is the turn's data. A closed queue drops the report.
void queue_usage_report(TurnState& turn, TurnData& data, std::string card_id, base::Json report);

// Queues the usage report of a card task's turn (nothing for a session without card or agent);
// with `ended` the turn's queue is dropped afterwards, so its forwarder ends after the last report.
boost::asio::awaitable<void> report_kickoff_turn(TurnState& turn, bool ended);

// Flushes a report the forwarder kept back when it was kept at or before `cutoff`: queued again
// while the turn still runs for a card and no prompt result carried usage, dropped otherwise.
// Flushes at most once per turn.
void read_turn_usage(TurnState& turn, std::chrono::steady_clock::time_point cutoff);

}  // namespace veltrane::host
