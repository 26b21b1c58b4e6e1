/*
 * Turns a turn's usage figures into usage reports and hands them to a forwarding task.
 * record_prompt_usage and add_usage_counts fold prompt results into TurnUsage. build_usage_report
 * shapes one report from TurnData, and queue_usage_report sends it over a channel created with the
 * turn's first report, whose receiver goes to a spawned forward_turn_usage task.
 * report_kickoff_turn reports on demand, and read_turn_usage releases a deferred report once its
 * time has come.
 */
#include "agent-host/src/turn/usage_report.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/card_tasks.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"

namespace veltrane::host {
namespace {

using base::Json;

constexpr std::size_t kLabelLimit = 120;
constexpr std::size_t kReportModels = 12;

// "{agent session}:{started_ms}", the turn a report belongs to.
std::string turn_text(std::string_view agent_session_id, std::int64_t started_ms) {
  return fmt::format("{}:{}", agent_session_id, started_ms);
}

}  // namespace

std::uint64_t json_count(const Json* value) {
  // Any missing, non-numeric, negative or non-finite value counts as 0, so a malformed figure
  // never lowers a sum.
  if (!value || !value->is_number()) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto whole = value->get<std::int64_t>();
    return whole < 0 ? 0 : static_cast<std::uint64_t>(whole);
  }
  const double number = value->get<double>();
  if (!std::isfinite(number) || number < 0) return 0;
  return base::round_to_uint64(number);
}

Json rounded_cost(double cost_usd) {
  if (!std::isfinite(cost_usd)) return nullptr;
  // Rounds to four decimal places: 0.123456 becomes 0.1235. A cost so large that scaling it
  // overflows also ends as null.
  const double rounded = std::round(cost_usd * 10'000.0) / 10'000.0;
  if (!std::isfinite(rounded)) return nullptr;
  return rounded;
}

std::uint64_t add_usage_counts(TurnUsage& usage, const Json& object, std::string_view cached_key) {
  const std::uint64_t input = json_count(base::find_key(object, "inputTokens"));
  const std::uint64_t output = json_count(base::find_key(object, "outputTokens"));
  const std::uint64_t cached = json_count(base::find_key(object, cached_key));
  // The two spellings of the cache-write count are not added; the larger is taken, so a count
  // given under both names counts once.
  const std::uint64_t write = std::max(json_count(base::find_key(object, "cachedWriteTokens")),
                                       json_count(base::find_key(object, "cacheWriteInputTokens")));
  const Json* total_value = base::find_key(object, "totalTokens");
  // A numeric `totalTokens` wins; otherwise the parts are summed, so input 100, output 20, cached
  // 30 and write 0 give 150. This call's total is returned.
  const std::uint64_t total = total_value && total_value->is_number()
                                  ? json_count(total_value)
                                  : input + output + cached + write;
  usage.input_tokens += input;
  usage.output_tokens += output;
  usage.cache_read_tokens += cached;
  usage.cache_write_tokens += write;
  usage.total_tokens += total;
  return total;
}

bool record_prompt_usage(TurnUsage& usage, const Json& result) {
  const Json& per_model =
      base::json_member(base::json_member(base::json_member(result, "_meta"), "quota"),
                        "model_usage");
  // A non-empty `_meta.quota.model_usage` array replaces the flat `usage` object; the two paths
  // read the cached count under different keys.
  if (per_model.is_array() && !per_model.empty()) {
    for (const Json& entry : per_model) {
      std::string model = base::json_text(base::json_member(entry, "model"));
      const Json& counts = base::json_member(entry, "token_count");
      const std::uint64_t total =
          add_usage_counts(usage, counts.is_object() ? counts : Json::object(), "cachedInputTokens");
      auto known = std::find_if(usage.model_totals.begin(), usage.model_totals.end(),
                                [&](const auto& pair) { return pair.first == model; });
      if (known != usage.model_totals.end()) {
        known->second += total;
      } else {
        usage.model_totals.emplace_back(std::move(model), total);
      }
    }
  } else {
    const Json* object = base::find_key(result, "usage");
    if (!object || !object->is_object()) {
      // No usage in this round: the flag lets the next context figure bank the current peak, which
      // is kept as is.
      usage.call_ended = true;
      return false;
    }
    add_usage_counts(usage, *object, "cachedReadTokens");
  }
  usage.prompt_usage_seen = true;
  usage.call_ended = false;
  // Prompt usage resets the banked and peak context figures, so they stop adding to the summary's
  // total.
  usage.banked_context_tokens = 0;
  usage.context_peak = 0;
  return true;
}

Json build_token_summary(const TurnUsage& usage) {
  Json tokens = Json::object();
  tokens["input"] = usage.input_tokens;
  tokens["output"] = usage.output_tokens;
  tokens["cache_read"] = usage.cache_read_tokens;
  tokens["cache_write"] = usage.cache_write_tokens;
  tokens["total"] = usage.total_tokens + usage.banked_context_tokens + usage.context_peak;
  return tokens;
}

std::string model_label(const TurnUsage& usage, const ModelLabelCache& cache,
                        std::string_view session_model) {
  // The label is chosen in order: the reported model, the cached label while the session model is
  // unchanged, a listed model containing the session model's stem, the listed model with most
  // tokens, then the session model itself.
  if (!usage.model.empty()) return usage.model;
  if (!cache.label_cache_model.empty() && cache.label_cache_key == session_model) {
    return cache.label_cache_model;
  }
  // The stem ends before any '[', so a session model "m-large[beta]" searches for "m-large".
  const std::string_view stem = session_model.substr(0, session_model.find('['));
  if (!stem.empty()) {
    for (const auto& [model, total] : usage.model_totals) {
      if (model.find(stem) != std::string::npos) return model;
    }
  }
  const std::pair<std::string, std::uint64_t>* largest = nullptr;
  for (const auto& entry : usage.model_totals) {
    // Unnamed entries are skipped, and `>=` lets a later entry win a tie.
    if (!entry.first.empty() && (!largest || entry.second >= largest->second)) largest = &entry;
  }
  return largest ? largest->first : std::string(session_model);
}

Json build_usage_report(const TurnData& data, std::string_view agent_id,
                        std::string_view kickoff_id, std::string_view agent_session_id,
                        std::string_view session_model, bool ended, std::int64_t now_ms) {
  const TurnUsage& usage = data.usage;
  Json report = Json::object();
  report["agent_id"] = agent_id;
  report["kickoff_id"] = kickoff_id;
  report["turn"] = turn_text(agent_session_id, data.started_ms);
  report["model"] = base::clip_utf16(model_label(usage, data.label_cache, session_model), kLabelLimit);
  report["billing"] = data.billing;
  report["tokens"] = build_token_summary(usage);
  Json models = Json::array();
  // Only the first 12 models in order of appearance are listed, each name clipped to 120 UTF-16
  // code units.
  for (std::size_t i = 0; i < usage.model_totals.size() && i < kReportModels; ++i) {
    Json entry = Json::object();
    entry["model"] = base::clip_utf16(usage.model_totals[i].first, kLabelLimit);
    entry["total"] = usage.model_totals[i].second;
    models.push_back(std::move(entry));
  }
  report["models"] = std::move(models);
  report["subagents"] = static_cast<std::uint64_t>(data.subagents.ids.size()) +
                        static_cast<std::uint64_t>(data.subagent_tool_ids.size());
  // Computed wide: a start far in the future or the past must not overflow.
  const __int128 duration = static_cast<__int128>(now_ms) - data.started_ms;
  // A start in the future or at now gives 0, and a span beyond int64 is capped.
  report["duration_ms"] = duration < 1 ? std::int64_t{0}
                          : duration > std::numeric_limits<std::int64_t>::max()
                              ? std::numeric_limits<std::int64_t>::max()
                              : static_cast<std::int64_t>(duration);
  report["ended"] = ended;
  // Cost appears only for billing "api" and only once a cost is known; otherwise the key is
  // absent.
  if (data.billing == "api" && usage.cost_known) report["cost_usd"] = rounded_cost(usage.cost_usd);
  return report;
}

void queue_usage_report(TurnState& turn, TurnData& data, std::string card_id, Json report) {
  data.reported_model = base::json_text(base::json_member(report, "model"));
  // The first report of a turn creates the channel and spawns the forwarder with the weak
  // self_handle; later reports reuse the sender until begin_turn or an ended report drops it.
  if (!data.usage_queue) {
    auto [sender, receiver] = base::async::make_channel<Json>();
    turn.tasks->spawn(forward_turn_usage(std::move(card_id), std::move(receiver), turn.backend,
                                         turn.self_handle));
    data.usage_queue.emplace(std::move(sender));
  }
  data.usage_queue->send(std::move(report));
}

boost::asio::awaitable<void> report_kickoff_turn(TurnState& turn, bool ended) {
  const SessionState session = snapshot_session(*turn.session);
  if (session.card_id.empty() || session.agent_id.empty()) co_return;
  // The agent session id is awaited before the turn lock is taken, so no wait happens while it is
  // held.
  const std::string agent_session_id = co_await get_thread_agent_session_id(*turn.chat_thread);
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          turn.clock->wall_now().time_since_epoch())
          .count();
  turn.data.update([&](TurnData& data) {
    Json report = build_usage_report(data, session.agent_id, session.kickoff_push,
                                     agent_session_id, session.model, ended, now_ms);
    queue_usage_report(turn, data, session.card_id, std::move(report));
    // An ended report drops the sender after queuing, so the next report starts a fresh channel
    // and forwarder.
    if (ended) data.usage_queue.reset();
  });
}

void read_turn_usage(TurnState& turn, std::chrono::steady_clock::time_point cutoff) {
  const SessionState session = snapshot_session(*turn.session);
  turn.data.update([&](TurnData& data) {
    // Nothing happens until a deferred report exists and was deferred at or before `cutoff`.
    if (!data.deferred_usage || data.deferred_at > cutoff) return;
    Json report = std::move(*data.deferred_usage);
    data.deferred_usage.reset();
    // The deferred report is consumed and marked sent even when the check below does not queue it.
    data.final_usage_sent = true;
    if (!session.card_id.empty() && !data.message_cid.empty() && !data.usage.prompt_usage_seen) {
      queue_usage_report(turn, data, session.card_id, std::move(report));
    }
  });
}

}  // namespace veltrane::host
