/*
 * Builds a compact JSON record of a running turn for relays. build_relay_turn_state copies the
 * turn figures under the turn lock and snapshots the session. Under the thread lock it gathers the
 * tool items of every message of the turn, plus the plan of the current message, then passes
 * everything to build_turn_record. The record holds times, the current step, model, tokens,
 * billing, optional context, cost, plan and waiting fields, and up to eight subagent summaries.
 * Subagents are dropped from the end until the compact dump fits kTurnRecordLimit.
 */
#include "agent-host/src/turn/turn_record.hpp"

#include <limits>
#include <utility>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/cid.hpp"
#include "agent-host/src/orderings.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "agent-host/src/turn/usage_report.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"

namespace veltrane::host {
namespace {

using base::Json;

// Length cap, in UTF-16 units, of each free-text field after trimming.
constexpr std::size_t kFieldLimit = 120;
// Most subagent summaries one record carries.
constexpr std::size_t kSubagentLimit = 8;

std::string trimmed_clip(std::string_view text) {
  return base::clip_utf16(base::trim_white_space(text), kFieldLimit);
}

bool is_running(const Json& item) {
  const std::string_view status = base::text_at(item, "status");
  return status == "in_progress" || status == "pending";
}

// The item's command when it is a non-empty text, else its title; trimmed and cut.
std::string step_text(const Json& item) {
  const std::string_view command = base::text_at(item, "command");
  return trimmed_clip(command.empty() ? base::text_at(item, "title") : command);
}

// The newest running item that `matches`, as a step text; "" when none.
template <class Matches>
std::string newest_running_step(std::span<const Json> items, Matches matches) {
  // Walks from the end, so the last running match in the list wins.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (is_running(*it) && matches(*it)) return step_text(*it);
  }
  return "";
}

// `format_unix_ms` of a whole number of milliseconds within the signed 64-bit range; "" else.
std::string time_text(const Json* value) {
  if (!value) return "";
  // Unsigned values above the int64 maximum give "". Signed integers, negative ones included, are
  // formatted. Floats and non-numbers give "".
  if (value->is_number_unsigned()) {
    const auto ms = value->get<std::uint64_t>();
    if (ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "";
    return base::format_unix_ms(static_cast<std::int64_t>(ms));
  }
  if (value->is_number_integer()) return base::format_unix_ms(value->get<std::int64_t>());
  return "";
}

Json subagent_summary(const Json& item, std::span<const Json> all) {
  const Json& sub = base::json_member(item, "sub");
  Json summary = Json::object();
  summary["id"] = trimmed_clip(base::text_at(item, "id"));
  summary["title"] = trimmed_clip(base::text_at(item, "title"));
  summary["type"] = trimmed_clip(base::text_at(sub, "type"));
  summary["model"] = trimmed_clip(base::text_at(sub, "model"));
  // Status is copied as it is, without trimming or clipping.
  summary["status"] = base::text_at(item, "status");
  summary["since"] = time_text(base::find_key(item, "at"));
  summary["ended"] = time_text(base::find_key(item, "end"));
  summary["tokens"] = json_count(base::find_key(sub, "tokens"));
  summary["tools"] = json_count(base::find_key(sub, "tools"));
  std::string doing;
  // "doing" is filled only for a running subagent. It is the newest running item whose parent
  // string equals this item's id.
  if (is_running(item)) {
    const Json* id = base::find_key(item, "id");
    // An id that is not a string leaves "doing" empty.
    const std::string* own = id ? id->get_ptr<const std::string*>() : nullptr;
    if (own) {
      doing = newest_running_step(all, [&](const Json& child) {
        const Json* parent = base::find_key(child, "parent");
        return parent && parent->is_string() && parent->get_ref<const std::string&>() == *own;
      });
    }
  }
  summary["doing"] = std::move(doing);
  return summary;
}

}  // namespace

std::vector<Json> collect_turn_subagents(std::span<const Json* const> sorted,
                                         std::span<const Json> all, std::size_t limit) {
  std::vector<Json> summaries;
  // Takes at most `limit` entries, in the order `sorted` gives.
  for (std::size_t i = 0; i < sorted.size() && i < limit; ++i) {
    summaries.push_back(subagent_summary(*sorted[i], all));
  }
  return summaries;
}

Json build_turn_record(const TurnRecordInputs& inputs) {
  const std::span<const Json> items(inputs.tool_items);
  const TurnUsage& figures = inputs.figures;
  Json record = Json::object();
  record["since"] = base::format_unix_ms(inputs.started_ms);
  record["last_at"] = base::format_unix_ms(inputs.last_activity_ms);
  // The turn's own current step comes only from items with no parent key, so subagent steps are
  // excluded.
  record["doing"] = newest_running_step(items, [](const Json& item) {
    return base::find_key(item, "parent") == nullptr;
  });
  // The model from the usage figures wins; the session's model is the fallback.
  record["model"] =
      trimmed_clip(figures.model.empty() ? inputs.session_model : figures.model);
  record["effort"] = trimmed_clip(inputs.session_effort);
  record["tokens"] = build_token_summary(figures);
  record["billing"] = inputs.billing;
  if (figures.context) {
    record["context"] = Json{{"used", figures.context->first}, {"size", figures.context->second}};
  }
  // Cost appears only for "api" billing, and only when the figures know it.
  if (inputs.billing == "api" && figures.cost_known) {
    record["cost_usd"] = rounded_cost(figures.cost_usd);
  }
  if (inputs.plan && !inputs.plan->empty()) {
    // Counts the plan entries whose status is "completed", e.g. 3 of 5 gives done 3, total 5.
    std::size_t done = 0;
    for (const Json& entry : *inputs.plan) {
      if (base::text_at(entry, "status") == "completed") ++done;
    }
    record["plan"] = Json{{"done", done}, {"total", inputs.plan->size()}};
  }
  if (inputs.waiting) record["waiting"] = *inputs.waiting;

  std::vector<const Json*> subagents;
  for (const Json& item : items) {
    if (base::find_key(item, "sub") != nullptr) subagents.push_back(&item);
  }
  // Sorted by status before the eight-entry cap, so the order decides which subagents are kept.
  sort_turn_items_by_status(std::span<const Json*>(subagents));
  record["subagents"] = Json(collect_turn_subagents(subagents, items, kSubagentLimit));

  Json& listed = record["subagents"];
  // Each pass measures the whole record and drops the last subagent. Once the list is empty, the
  // record is returned even if it is still larger than the limit.
  while (!listed.empty() && base::dump_json_compact(record).size() > kTurnRecordLimit) {
    listed.erase(listed.size() - 1);
  }
  return record;
}

bool relay_turn_running(const TurnState& turn) {
  return turn.session->state.read([](const SessionState& s) { return s.turn_running; });
}

boost::asio::awaitable<std::optional<Json>> build_relay_turn_state(TurnState& turn) {
  // A chat with no turn is answered without a copy of its session.
  if (!relay_turn_running(turn)) co_return std::nullopt;
  const SessionState session = snapshot_session(*turn.session);
  // Checked again on the snapshot, which is read separately from the first check.
  if (!session.turn_running) co_return std::nullopt;

  TurnRecordInputs inputs;
  std::string message_cid;
  std::vector<std::string> message_cids;
  // Copied under a read of the turn data, before the thread lock is taken.
  turn.data.read([&](const TurnData& data) {
    message_cid = data.message_cid;
    message_cids = data.message_cids;
    inputs.figures = data.usage;
    inputs.started_ms = data.started_ms;
    inputs.last_activity_ms = data.last_activity_ms;
    inputs.billing = data.billing;
  });
  inputs.session_model = session.model;
  inputs.session_effort = session.effort;
  {
    auto thread = co_await lock_chat_thread(*turn.chat_thread);
    const auto& messages = thread->messages;
    // Items come from every message of the turn, so continued rounds' messages count. Cids with no
    // message, or without a tool array, are skipped.
    for (const std::string& cid : message_cids) {
      const Json* message = find_by_cid(messages, cid);
      if (!message) continue;
      const Json* tools = base::find_key(*message, "acp_tools");
      if (!tools || !tools->is_array()) continue;
      inputs.tool_items.insert(inputs.tool_items.end(), tools->begin(), tools->end());
    }
    // The plan is read only from the current message.
    if (const Json* current = find_by_cid(messages, message_cid)) {
      const Json* plan = base::find_key(*current, "acp_plan");
      if (plan && plan->is_array() && !plan->empty()) {
        inputs.plan.emplace(plan->begin(), plan->end());
      }
    }
    inputs.waiting = pending_wait_kind(messages);
  }
  co_return build_turn_record(inputs);
}

}  // namespace veltrane::host
