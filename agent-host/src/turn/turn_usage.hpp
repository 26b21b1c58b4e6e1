// The usage figures of one turn: context window, tokens by kind and per model, cost and the
// model the agent reports. They live in the turn data of the chat's TurnState, behind its turn
// lock; two writers fill them: the prompt results of the turn (record_prompt_usage) and the
// agent's streamed `usage_update`s (record_session_usage of the thread session). The turn's
// record and usage reports read them.
//
// Plain data, no lock of its own: whoever touches it holds the turn lock. The start of a turn
// puts the whole struct back to its default (`usage = {}`); the label cache beside it survives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::host {

struct TurnUsage {
  // (used, size) of the agent's last context-window report.
  std::optional<std::pair<std::int64_t, std::int64_t>> context;
  // (model, total tokens), in order of first appearance.
  std::vector<std::pair<std::string, std::uint64_t>> model_totals;
  // The model the agent last reported in its usage updates; empty when none.
  std::string model;
  // Summed over the prompt results of the turn; sums wrap.
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t total_tokens = 0;
  double cost_usd = 0.0;
  bool cost_known = false;
  // Both go into the summary's total. The peak is the largest context "used" figure since it last
  // restarted; once a tool call finishes or a prompt round ends without usage (`call_ended`), the
  // next context figure banks the peak and starts a new one.
  std::uint64_t banked_context_tokens = 0;
  std::uint64_t context_peak = 0;
  bool call_ended = false;
  // A prompt result of this turn carried usage.
  bool prompt_usage_seen = false;
};

// The session model and the agent-reported model remembered for the turn's model label: written
// by the usage-update handling whenever the turn's model is not empty after an update; not reset
// between turns.
struct ModelLabelCache {
  std::string label_cache_key;    // the session's model at that moment
  std::string label_cache_model;  // the model the agent reported
};

}  // namespace veltrane::host
