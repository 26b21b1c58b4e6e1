/*
 * Implements the accessors of a thread's session record. Each writer or reader takes one of the
 * session's locks (`state`, `chat` or `replay_count`) for a single lambda, copies or changes a few
 * fields and returns, so no lock is held across a wait. Writers keep related fields together: a
 * brand change empties `remote_level`, and a level choice ends the policy mode. The usage section
 * folds the agent's usage updates into a turn's `TurnUsage` and the record's `last_cost`, with
 * `apply_usage_update` itself taking no lock.
 */
#include "agent-host/src/session/thread_session.hpp"

#include <algorithm>
#include <cmath>

#include "base/numbers.hpp"
#include "base/text.hpp"

namespace veltrane::host {

// The pair's first element becomes the card id and its second the board id; without a pair both
// stay empty.
SessionState new_session_state(std::optional<std::pair<std::string, std::string>> card_and_board) {
  SessionState state;
  if (card_and_board) {
    state.card_id = std::move(card_and_board->first);
    state.board_id = std::move(card_and_board->second);
  }
  return state;
}

std::shared_ptr<ThreadSession> new_thread_session(
    std::shared_ptr<AgentSessions> agent, std::shared_ptr<AgentSetup> setup,
    std::optional<std::pair<std::string, std::string>> card_and_board) {
  // Nothing else can reach the object before it is returned, so the three assignments below need
  // no particular order.
  auto session = std::make_shared<ThreadSession>();
  session->agent = std::move(agent);
  session->setup = std::move(setup);
  session->state.set(new_session_state(std::move(card_and_board)));
  return session;
}

// ---- Reading ----

SessionState snapshot_session(const ThreadSession& session) { return session.state.get(); }

std::string get_agent_session_key(const ThreadSession& session) {
  // An empty result means no agent session is held; ensure_agent_session relies on this to decide
  // whether a key of a brand it no longer accepts must still be closed.
  return session.state.read([](const SessionState& s) { return s.agent_session_key; });
}

AgentKey get_agent_choice(const ThreadSession& session) {
  return session.state.read([](const SessionState& s) { return AgentKey{s.brand, s.model, s.effort}; });
}

std::string get_session_brand(const ThreadSession& session) {
  return session.state.read([](const SessionState& s) -> std::string {
    // `brand_override` is written by setup with the brand that actually opened, so it outranks the
    // chosen brand; a fresh record yields "claude".
    if (!s.brand_override.empty()) return s.brand_override;
    if (!s.brand.empty()) return s.brand;
    return "claude";
  });
}

std::string get_effective_level(const ThreadSession& session) {
  return session.state.read([](const SessionState& s) {
    // `policy_mode` is cleared by set_session_level, set_remote_level and clear_session_policy, so
    // a later level choice ends any mode a policy imposed.
    return s.policy_mode.empty() ? s.level : s.policy_mode;
  });
}

// ensure_agent_session sets this count to the replayed plus dropped chat entries when it opens a
// session; it is read under its own lock, not the record's.
std::uint64_t read_session_counter(const ThreadSession& session) { return session.replay_count.get(); }

// Null until attach_chat_thread runs; ensure_agent_session then opens a session with no history to
// replay.
std::shared_ptr<ChatThread> get_chat_thread(const ThreadSession& session) { return session.chat.get(); }

// ---- Writing ----

void attach_chat_thread(ThreadSession& session, std::shared_ptr<ChatThread> thread) {
  session.chat.set(std::move(thread));
}

void note_relay_context(ThreadSession& session, std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return;
  session.state.update([&](SessionState& s) {
    // The comparison uses the trimmed text, so "  a " followed by "a" queues only once.
    if (trimmed == s.last_relay_context) return;
    s.last_relay_context = std::string(trimmed);
    // Unlike queue_relay_context, this replaces a pending context that has not been taken yet.
    s.pending_relay_context = std::string(trimmed);
  });
}

void set_view_state(ThreadSession& session, const base::Json& value) {
  // The copy and the removal of "screen" happen before the lock; after the swap, `view` holds the
  // old value, which is destroyed once the lock is released.
  if (!value.is_object()) return;
  base::Json view = value;
  base::erase_key(view, "screen");
  session.state.update([&](SessionState& s) { std::swap(s.view_state, view); });
}

namespace {

void queue_once(std::string& slot, std::string& text) {
  // The first queued text wins until a take empties the slot; `text` is moved from only when it is
  // stored.
  if (!text.empty() && slot.empty()) slot = std::move(text);
}

}  // namespace

void queue_history_context(ThreadSession& session, std::string text) {
  session.state.update([&](SessionState& s) { queue_once(s.pending_history, text); });
}

std::string take_history_context(ThreadSession& session) {
  // Emptying the slot hands each queued text to one prompt only; an empty result means nothing was
  // queued.
  return session.state.update([](SessionState& s) { return std::exchange(s.pending_history, {}); });
}

void queue_relay_context(ThreadSession& session, std::string text) {
  session.state.update([&](SessionState& s) { queue_once(s.pending_relay_context, text); });
}

std::string take_relay_context(ThreadSession& session) {
  return session.state.update([](SessionState& s) { return std::exchange(s.pending_relay_context, {}); });
}

void set_current_mode(ThreadSession& session, std::string_view mode_id) {
  std::string copy(mode_id);  // copied before the lock: the lock covers only the swap
  session.state.update([&](SessionState& s) { std::swap(s.current_mode, copy); });
}

std::string forget_agent_session(ThreadSession& session) {
  return session.state.update([](SessionState& s) {
    // ensure_agent_session calls this when the pool no longer holds the key, so nothing is closed
    // here. `brand_override` is left alone, so get_session_brand still names the last opened
    // brand.
    std::string key = std::exchange(s.agent_session_key, {});
    s.cwd.clear();
    s.cwd_kind.clear();
    s.pending_history.clear();
    s.last_relay_context.clear();
    s.pending_relay_context.clear();
    s.worktree = nullptr;
    s.modes.clear();
    s.turn_running = false;
    // The next session's first cumulative cost is then added in full by apply_usage_update.
    s.last_cost.reset();
    return key;
  });
}

void set_session_kind(ThreadSession& session, std::string lane_request, bool is_task,
                      const base::Json& kickoff_record) {
  const base::Json* worktree = base::find_key(kickoff_record, "worktree");
  // Only a JSON boolean false counts: a missing key, null, the text "false" or a chat kickoff all
  // leave `no_worktree` false.
  const bool no_worktree = is_task && worktree && worktree->is_boolean() && !worktree->get<bool>();
  session.state.update([&](SessionState& s) {
    s.kind = is_task ? kTaskSessionKind : kChatSessionKind;
    s.no_worktree = no_worktree;
    s.lane_request = std::move(lane_request);
  });
}

void clear_kickoff_text(ThreadSession& session) {
  session.state.update([](SessionState& s) { s.lane_request.clear(); });
}

void store_relay_strings(ThreadSession& session, std::string board_id, std::string repository_urls) {
  session.state.update([&](SessionState& s) {
    s.board_id = std::move(board_id);
    s.repository_urls = std::move(repository_urls);
  });
}

void set_repository_urls(ThreadSession& session, std::string repository_urls) {
  session.state.update([&](SessionState& s) { s.repository_urls = std::move(repository_urls); });
}

bool set_session_folder(ThreadSession& session, std::string_view folder) {
  return session.state.update([&](SessionState& s) {
    // Comparing before writing tells the caller whether anything changed: setting the same folder
    // twice returns true, then false.
    if (s.folder == folder) return false;
    s.folder = std::string(folder);
    return true;
  });
}

void mark_turn_running(ThreadSession& session) {
  session.state.update([](SessionState& s) { s.turn_running = true; });
}

void clear_turn_running(ThreadSession& session) {
  session.state.update([](SessionState& s) { s.turn_running = false; });
}

bool set_session_agent(ThreadSession& session, std::string agent_name, std::string brand,
                       std::string_view agent_id) {
  return session.state.update([&](SessionState& s) {
    const bool changed = s.agent_id != agent_id;
    s.agent_id = std::string(agent_id);
    // The name is stored even when the id is unchanged, but brand, model and effort change only
    // when the id does. For example, the same id with a new brand returns false and keeps the old
    // brand.
    if (!agent_name.empty()) s.agent_name = std::move(agent_name);
    if (!changed) return false;
    // An empty brand keeps the current one, and the same brand keeps `remote_level`.
    if (!brand.empty() && brand != s.brand) {
      s.brand = std::move(brand);
      s.remote_level.clear();
    }
    s.model.clear();
    s.effort.clear();
    return true;
  });
}

void set_session_agent_choice(ThreadSession& session, std::optional<std::string> model,
                              std::optional<std::string> effort, bool switch_brand,
                              std::optional<std::string> brand) {
  session.state.update([&](SessionState& s) {
    if (switch_brand) {
      // Switching with no brand empties `brand`, so get_session_brand falls back to
      // `brand_override` or "claude". A model or effort given alongside is applied after the
      // clearing.
      s.brand = brand ? std::move(*brand) : std::string();
      s.model.clear();
      s.effort.clear();
      s.remote_level.clear();
    }
    if (model) s.model = std::move(*model);
    if (effort) s.effort = std::move(*effort);
  });
}

void set_session_model(ThreadSession& session, std::optional<std::string> model,
                       std::optional<std::string> effort) {
  session.state.update([&](SessionState& s) {
    // A missing optional leaves its field as it is, while an empty string clears it.
    if (model) s.model = std::move(*model);
    if (effort) s.effort = std::move(*effort);
  });
}

void set_session_policy(ThreadSession& session, std::string kickoff_push,
                        std::optional<double> max_rounds, std::optional<double> timeout_min) {
  session.state.update([&](SessionState& s) {
    // `kickoff_push` is always replaced, even by empty text, while an absent number keeps its
    // previous value.
    if (max_rounds) s.max_rounds = base::saturate_to_int64(*max_rounds);
    if (timeout_min) s.timeout_min = *timeout_min;
    s.kickoff_push = std::move(kickoff_push);
  });
}

void set_policy_mode(ThreadSession& session, std::string_view mode) {
  session.state.update([&](SessionState& s) { s.policy_mode = std::string(mode); });
}

void clear_session_policy(ThreadSession& session) {
  session.state.update([](SessionState& s) {
    s.max_rounds.reset();
    s.timeout_min = 0;
    s.kickoff_push.clear();
    s.policy_mode.clear();
  });
}

LevelChange set_session_level(ThreadSession& session, std::string_view level) {
  return session.state.update([&](SessionState& s) {
    s.level = std::string(level);
    s.remote_level.clear();
    s.policy_mode.clear();
    // The result is built inside the same lock as the change, so brand, modes and current mode
    // describe one moment; `has_agent_session` is true exactly when a key is recorded.
    return LevelChange{s.brand, base::Json(s.modes), !s.agent_session_key.empty(), s.current_mode};
  });
}

RemoteLevelChange set_remote_level(ThreadSession& session, std::string_view mode_id) {
  return session.state.update([&](SessionState& s) {
    s.remote_level = std::string(mode_id);
    s.policy_mode.clear();
    return RemoteLevelChange{!s.agent_session_key.empty(), s.current_mode};
  });
}

void set_chat_session_id(ThreadSession& session, std::string id) {
  // ensure_agent_session stores the chat thread's id here before setup, and setup_request_of
  // passes it on as `agent_session_id`.
  session.state.update([&](SessionState& s) { s.chat_session_id = std::move(id); });
}

// ---- Usage ----

namespace {

std::optional<double> usage_number(const base::Json& update, std::string_view key) {
  const base::Json* value = base::find_key(update, key);
  // A missing key or a value that is not a number, such as the string "5", yields nullopt.
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

}  // namespace

void apply_usage_update(TurnUsage& usage, const base::Json& update, std::optional<double>& last_cost) {
  const std::optional<double> used = usage_number(update, "used");
  const std::optional<double> size = usage_number(update, "size");
  // The context figures are replaced only when both numbers are present and the size is positive;
  // otherwise the previous pair stays.
  if (used && size && std::isfinite(*used) && std::isfinite(*size) && *size > 0) {
    usage.context = {base::round_to_int64(*used), base::round_to_int64(*size)};
  }
  if (used && std::isfinite(*used) && *used >= 0) {
    // `call_ended` banks the peak reached so far. With a peak of 1200, an ended call and a next
    // `used` of 300, the banked count grows by 1200 and the peak restarts at 300.
    if (usage.call_ended) {
      usage.call_ended = false;
      usage.banked_context_tokens += usage.context_peak;
      usage.context_peak = 0;
    }
    usage.context_peak = std::max(usage.context_peak, base::round_to_uint64(*used));
  }
  // A missing or empty model keeps the one reported earlier in the turn.
  if (const std::string_view model = base::text_at(base::json_member(update, "_meta"), "_claude/model");
      !model.empty()) {
    usage.model = std::string(model);
  }
  const std::optional<double> amount = usage_number(base::json_member(update, "cost"), "amount");
  if (amount && std::isfinite(*amount) && *amount >= 0) {
    // The amount is cumulative per agent session. A last cost of 0.40 and an amount of 0.55 add
    // 0.15; an amount of 0.10 after 0.55 (a new session) adds 0.10 in full; with no last cost, the
    // full amount is added.
    const double base_amount = last_cost && *last_cost <= *amount ? *last_cost : 0.0;
    usage.cost_usd += *amount - base_amount;
    usage.cost_known = true;
    last_cost = *amount;
  }
}

void record_session_usage(ThreadSession& session, TurnUsage& usage, ModelLabelCache& labels,
                          const base::Json& update) {
  session.state.update([&](SessionState& s) {
    apply_usage_update(usage, update, s.last_cost);
    // Done inside the record's lock so `s.model` is read together with the update. Once a turn has
    // a model, every later update refreshes the cache.
    if (!usage.model.empty()) {
      labels.label_cache_key = s.model;
      labels.label_cache_model = usage.model;
    }
  });
}

}  // namespace veltrane::host
