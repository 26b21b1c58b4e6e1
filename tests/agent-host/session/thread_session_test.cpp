/*
 * Checks the per-thread session record: how a SessionState is created, read back through
 * snapshot_session, and changed through state.update and the named setters. It also checks how
 * per-turn usage figures are folded into a TurnUsage. Most tests run a table of cases through one
 * setter and compare a fresh snapshot afterwards. Each case starts from its own fresh() or
 * holding_a_session() record, so no state leaks between rows. The usage tests apply parsed JSON
 * updates in order, because peak banking and cost rises depend on what earlier updates left
 * behind.
 */
#include "agent-host/src/session/thread_session.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace veltrane::host {
namespace {

using base::Json;

// Builds a record with both leading dependencies null and, when given, a card id and board id
// pair; the default leaves both ids empty.
std::shared_ptr<ThreadSession> fresh(std::optional<std::pair<std::string, std::string>> card = std::nullopt) {
  return new_thread_session(nullptr, nullptr, std::move(card));
}

// A record with an agent session and every field of it set.
std::shared_ptr<ThreadSession> holding_a_session() {
  // Every field gets a non-default value, so a test can tell which fields a call resets and which
  // it keeps.
  auto session = fresh({{"card-1", "board-1"}});
  session->state.update([](SessionState& s) {
    s.agent_session_key = "sess-1";
    s.brand = "codex";
    s.model = "gpt";
    s.effort = "high";
    s.brand_override = "codex";
    // level and remote_level differ on purpose, so the level tests can see which one a setter
    // leaves in place.
    s.level = "auto";
    s.remote_level = "plan";
    s.modes = {Json{{"id", "default"}}, Json{{"id", "plan"}}};
    s.current_mode = "plan";
    s.cwd = "/work/repo";
    s.cwd_kind = "worktree";
    s.worktree = Json{{"path", "/work/wt"}};
    s.turn_running = true;
    s.last_cost = 1.5;
    s.task_key = "T-1";
    s.chat_session_id = "chat-1";
    s.lane_request = "fast||";
    s.kind = "task";
    s.max_rounds = 3;
    s.timeout_min = 10;
    s.kickoff_push = "push";
    s.policy_mode = "bypass";
    s.pending_history = "history";
    s.last_relay_context = "screen";
    s.pending_relay_context = "screen";
  });
  return session;
}

// A fresh record defaults to level ask, null JSON slots, no modes, unset optionals, a zero counter
// and no chat thread.
TEST(ThreadSessionRecord, FreshRecord) {
  auto session = fresh({{"card-1", "board-1"}});
  SessionState s = snapshot_session(*session);
  EXPECT_EQ(s.card_id, "card-1");
  EXPECT_EQ(s.board_id, "board-1");
  EXPECT_EQ(s.level, "ask");
  EXPECT_TRUE(s.worktree.is_null());
  EXPECT_TRUE(s.view_state.is_null());
  EXPECT_TRUE(s.modes.empty());
  // last_cost and max_rounds are optionals, so EXPECT_FALSE checks that they are unset, not that
  // they are zero.
  EXPECT_FALSE(s.last_cost);
  EXPECT_FALSE(s.max_rounds);
  EXPECT_EQ(s.timeout_min, 0);
  EXPECT_EQ(s.agent_session_key, "");
  EXPECT_FALSE(s.turn_running);
  // Neither brand field is set, so the brand comes from the built-in fallback.
  EXPECT_EQ(get_session_brand(*session), "claude");
  EXPECT_EQ(get_effective_level(*session), "ask");
  EXPECT_EQ(read_session_counter(*session), 0u);
  EXPECT_EQ(get_chat_thread(*session), nullptr);

  // Without a card pair, both ids stay empty strings.
  SessionState without_card = snapshot_session(*fresh());
  EXPECT_EQ(without_card.card_id, "");
  EXPECT_EQ(without_card.board_id, "");
}

// get_session_brand prefers brand_override, then brand, then the fallback; for example, override
// grok with brand codex yields grok, and two empty fields yield the fallback.
TEST(ThreadSessionRecord, SessionBrand) {
  const struct {
    const char* brand_override;
    const char* brand;
    const char* expected;
  } cases[] = {
      {"", "", "claude"},
      {"", "codex", "codex"},
      {"grok", "codex", "grok"},
      {"grok", "", "grok"},
  };
  for (const auto& c : cases) {
    // Tags any failure with override/brand, so the failing row can be identified.
    SCOPED_TRACE(std::string(c.brand_override) + "/" + c.brand);
    auto session = fresh();
    session->state.update([&](SessionState& s) {
      s.brand_override = c.brand_override;
      s.brand = c.brand;
    });
    EXPECT_EQ(get_session_brand(*session), c.expected);
  }
}

// forget_agent_session returns the key it dropped, or empty when there was none, and clears only
// the fields tied to the live agent session; identity, agent choice and policy fields survive.
TEST(ThreadSessionRecord, ForgetResetsOnlyTheAgentSessionsPart) {
  // Runs once with a key and once after clearing it, to show the reset happens even when there is
  // no session to forget.
  for (bool with_key : {true, false}) {
    SCOPED_TRACE(with_key);
    auto session = holding_a_session();
    if (!with_key) session->state.update([](SessionState& s) { s.agent_session_key.clear(); });
    // The snapshot is taken before the call, so kept fields are compared with their own earlier
    // values rather than with literals.
    const SessionState before = snapshot_session(*session);

    EXPECT_EQ(forget_agent_session(*session), with_key ? "sess-1" : "");
    SessionState s = snapshot_session(*session);
    // Reset.
    EXPECT_EQ(s.agent_session_key, "");
    EXPECT_EQ(s.cwd, "");
    EXPECT_EQ(s.cwd_kind, "");
    EXPECT_TRUE(s.worktree.is_null());
    EXPECT_TRUE(s.modes.empty());
    EXPECT_FALSE(s.turn_running);
    EXPECT_FALSE(s.last_cost);
    EXPECT_EQ(s.pending_history, "");
    EXPECT_EQ(s.last_relay_context, "");
    EXPECT_EQ(s.pending_relay_context, "");
    // Kept.
    EXPECT_EQ(s.brand, before.brand);
    EXPECT_EQ(s.model, before.model);
    EXPECT_EQ(s.effort, before.effort);
    EXPECT_EQ(s.brand_override, before.brand_override);
    EXPECT_EQ(s.level, before.level);
    EXPECT_EQ(s.remote_level, before.remote_level);
    EXPECT_EQ(s.current_mode, before.current_mode);
    EXPECT_EQ(s.task_key, before.task_key);
    EXPECT_EQ(s.chat_session_id, before.chat_session_id);
    EXPECT_EQ(s.lane_request, before.lane_request);
    EXPECT_EQ(s.kind, before.kind);
    EXPECT_EQ(s.max_rounds, before.max_rounds);
    EXPECT_EQ(s.kickoff_push, before.kickoff_push);
    EXPECT_EQ(s.policy_mode, before.policy_mode);
    EXPECT_EQ(s.card_id, before.card_id);
  }
}

// note_relay_context trims the text and ignores blank input, including U+3000. It queues the text
// as pending only when it differs from the last noted text, and last_relay_context follows the
// latest accepted text.
TEST(ThreadSessionRecord, RelayContextIsQueuedOnlyWhenItChanges) {
  auto session = fresh();
  const struct {
    const char* noted;
    const char* pending_after;  // without taking in between
    const char* last_after;
  } steps[] = {
      {"  the board view  ", "the board view", "the board view"},
      {"the board view", "the board view", "the board view"},
      {" \t\u3000", "the board view", "the board view"},  // white space only (U+3000 too)
      {"", "the board view", "the board view"},
      {"the card view", "the card view", "the card view"},  // replaces a still-pending text
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.noted);
    // Nothing is taken between steps, so pending keeps the previous text until a different
    // non-blank one replaces it.
    note_relay_context(*session, step.noted);
    SessionState s = snapshot_session(*session);
    EXPECT_EQ(s.pending_relay_context, step.pending_after);
    EXPECT_EQ(s.last_relay_context, step.last_after);
  }
  EXPECT_EQ(take_relay_context(*session), "the card view");
  // The trailing space trims away, leaving the last noted text, so nothing is queued and the take
  // yields empty.
  note_relay_context(*session, "the card view ");  // same as the last one noted: not queued again
  EXPECT_EQ(take_relay_context(*session), "");
}

// Both queue functions keep the first non-empty text until it is taken, and each take empties the
// slot; queueing an empty string changes nothing.
TEST(ThreadSessionRecord, QueuedContextKeepsTheFirstText) {
  using Queue = void (*)(ThreadSession&, std::string);
  using Take = std::string (*)(ThreadSession&);
  const struct {
    const char* name;
    Queue queue;
    Take take;
  } slots[] = {
      {"history", queue_history_context, take_history_context},
      {"relay", queue_relay_context, take_relay_context},
  };
  for (const auto& slot : slots) {
    SCOPED_TRACE(slot.name);
    auto session = fresh();
    // Taking from an empty slot returns an empty string rather than failing.
    EXPECT_EQ(slot.take(*session), "");
    slot.queue(*session, "");
    slot.queue(*session, "first");
    slot.queue(*session, "second");
    // The text "second" was dropped because "first" was still pending; the following take shows
    // the slot is empty again.
    EXPECT_EQ(slot.take(*session), "first");
    EXPECT_EQ(slot.take(*session), "");
    slot.queue(*session, "third");
    EXPECT_EQ(slot.take(*session), "third");
  }
}

// set_view_state stores only JSON objects and drops their screen entry; a list, a text or null
// leaves the stored value as it was.
TEST(ThreadSessionRecord, ViewState) {
  auto session = fresh();
  const Json object = Json::parse(R"({"screen": "s", "board": "b", "card": "c"})");
  const struct {
    const char* name;
    Json value;
    Json stored;
  } steps[] = {
      {"an object loses its screen entry", object, Json::parse(R"({"card": "c", "board": "b"})")},
      {"a list changes nothing", Json::array({1}), Json::parse(R"({"card": "c", "board": "b"})")},
      {"a text changes nothing", "text", Json::parse(R"({"card": "c", "board": "b"})")},
      {"null changes nothing", nullptr, Json::parse(R"({"card": "c", "board": "b"})")},
      {"an object without a screen is kept as it is", Json{{"a", 1}, {"b", 2}}, Json{{"a", 1}, {"b", 2}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    set_view_state(*session, step.value);
    const Json stored = snapshot_session(*session).view_state;
    // Dumps are compared, so key order counts as well as content.
    EXPECT_EQ(stored.dump(), step.stored.dump());  // key order included
  }
}

// set_session_kind always stores the lane request and sets kind to task or chat. no_worktree ends
// true only for a task whose record holds a worktree entry that is the boolean false; the text
// "false" does not count.
TEST(ThreadSessionRecord, SessionKind) {
  const struct {
    const char* name;
    bool is_task;
    Json record;
    const char* kind;
    bool no_worktree;
  } cases[] = {
      {"task without worktree", true, Json{{"worktree", false}}, "task", true},
      {"task with worktree true", true, Json{{"worktree", true}}, "task", false},
      {"task with worktree as the text false", true, Json{{"worktree", "false"}}, "task", false},
      {"task without the entry", true, Json::object(), "task", false},
      {"task whose record is no object", true, Json::array(), "task", false},
      {"chat with worktree false", false, Json{{"worktree", false}}, "chat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = fresh();
    // no_worktree is preset to true, so cases that expect false prove the call overwrote it.
    session->state.update([](SessionState& s) { s.no_worktree = true; });
    set_session_kind(*session, "lane|m|e", c.is_task, c.record);
    SessionState s = snapshot_session(*session);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.no_worktree, c.no_worktree);
    EXPECT_EQ(s.lane_request, "lane|m|e");
  }
  // clear_kickoff_text empties lane_request but leaves kind as it was set.
  auto session = fresh();
  set_session_kind(*session, "lane|m|e", false, Json::object());
  clear_kickoff_text(*session);
  EXPECT_EQ(snapshot_session(*session).lane_request, "");
  EXPECT_EQ(snapshot_session(*session).kind, "chat");
}

// set_session_policy truncates rounds toward zero into int64, saturates out-of-range and infinite
// values, and maps NaN to zero. An absent value keeps the earlier setting, and the kickoff push is
// replaced every time.
TEST(ThreadSessionRecord, PolicyNumbersAreConvertedSafely) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* name;
    std::optional<double> rounds;
    std::optional<double> minutes;
    std::optional<std::int64_t> max_rounds;
    double timeout_min;
  } cases[] = {
      {"NaN rounds", kNaN, std::nullopt, 0, 7},
      {"1e300 rounds", 1e300, 2.5, kMax, 2.5},
      {"-1e300 rounds", -1e300, std::nullopt, kMin, 7},
      {"infinite rounds", kInf, std::nullopt, kMax, 7},
      {"fraction toward zero", 3.9, std::nullopt, 3, 7},
      {"negative fraction toward zero", -3.9, std::nullopt, -3, 7},
      {"nothing given", std::nullopt, std::nullopt, 5, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = fresh();
    // A first call sets rounds 5 and timeout 7, so each case shows whether the second call kept or
    // replaced them; for example, NaN rounds give 0 while the timeout stays 7.
    set_session_policy(*session, "old push", 5.0, 7.0);
    set_session_policy(*session, "push", c.rounds, c.minutes);
    SessionState s = snapshot_session(*session);
    EXPECT_EQ(s.max_rounds, c.max_rounds);
    EXPECT_EQ(s.timeout_min, c.timeout_min);
    EXPECT_EQ(s.kickoff_push, "push");  // always replaced
  }
}

// The effective level is policy_mode when it is set, else level; remote_level never takes part.
// clear_session_policy empties policy_mode, max_rounds, the timeout and the kickoff push.
TEST(ThreadSessionRecord, LevelsAndPolicyMode) {
  auto session = holding_a_session();
  set_policy_mode(*session, "bypass");
  EXPECT_EQ(get_effective_level(*session), "bypass");
  // After clearing, the effective level falls back to level auto, even though remote_level still
  // holds plan.
  clear_session_policy(*session);
  SessionState s = snapshot_session(*session);
  EXPECT_EQ(get_effective_level(*session), "auto");
  EXPECT_FALSE(s.max_rounds);
  EXPECT_EQ(s.timeout_min, 0);
  EXPECT_EQ(s.kickoff_push, "");

  set_policy_mode(*session, "bypass");
  // set_session_level stores the level, clears remote_level and policy_mode, and returns the
  // brand, modes, current mode and whether an agent session key exists.
  LevelChange level = set_session_level(*session, "ask");
  EXPECT_EQ(level.brand, "codex");
  EXPECT_EQ(level.modes.dump(), R"([{"id":"default"},{"id":"plan"}])");
  EXPECT_TRUE(level.has_agent_session);
  EXPECT_EQ(level.current_mode, "plan");
  s = snapshot_session(*session);
  EXPECT_EQ(s.level, "ask");
  EXPECT_EQ(s.remote_level, "");
  EXPECT_EQ(get_effective_level(*session), "ask");

  set_policy_mode(*session, "bypass");
  // set_remote_level stores the remote level and clears policy_mode, but leaves level untouched.
  RemoteLevelChange remote = set_remote_level(*session, "yolo");
  EXPECT_TRUE(remote.has_agent_session);
  EXPECT_EQ(remote.current_mode, "plan");
  s = snapshot_session(*session);
  EXPECT_EQ(s.remote_level, "yolo");
  EXPECT_EQ(s.policy_mode, "");
  EXPECT_EQ(s.level, "ask");

  // Once the key is forgotten, both level setters report no agent session, and modes is still
  // returned as an empty JSON array.
  forget_agent_session(*session);
  EXPECT_FALSE(set_session_level(*session, "auto").has_agent_session);
  EXPECT_TRUE(set_session_level(*session, "auto").modes.is_array());  // empty, still an array
  EXPECT_FALSE(set_remote_level(*session, "x").has_agent_session);
}

// set_session_agent always stores the agent id, and the name only when it is non-empty. It returns
// true only when the id changes; a change clears model and effort, adopts a non-empty brand, and
// clears remote_level only if the brand really differs.
TEST(ThreadSessionRecord, SessionAgent) {
  const struct {
    const char* name;
    const char* agent_name;
    const char* brand;
    const char* agent_id;
    bool changed;
    const char* name_after;
    const char* brand_after;
    const char* model_after;
    const char* remote_level_after;
  } cases[] = {
      {"same agent", "New Name", "grok", "agent-1", false, "New Name", "codex", "gpt", "plan"},
      {"same agent, no name", "", "grok", "agent-1", false, "Old", "codex", "gpt", "plan"},
      {"another agent and brand", "Other", "grok", "agent-2", true, "Other", "grok", "", ""},
      {"another agent, same brand", "", "codex", "agent-2", true, "Old", "codex", "", "plan"},
      {"another agent, no brand", "", "", "agent-2", true, "Old", "codex", "", "plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = holding_a_session();
    // agent-1 is the starting id, so rows naming agent-1 test the unchanged path and rows naming
    // agent-2 test the switch.
    session->state.update([](SessionState& s) {
      s.agent_id = "agent-1";
      s.agent_name = "Old";
    });
    EXPECT_EQ(set_session_agent(*session, c.agent_name, c.brand, c.agent_id), c.changed);
    SessionState s = snapshot_session(*session);
    EXPECT_EQ(s.agent_id, c.agent_id);
    EXPECT_EQ(s.agent_name, c.name_after);
    EXPECT_EQ(s.brand, c.brand_after);
    EXPECT_EQ(s.model, c.model_after);
    EXPECT_EQ(s.effort, c.changed ? "" : "high");
    EXPECT_EQ(s.remote_level, c.remote_level_after);
  }
}

// Without switch_brand, set_session_agent_choice applies only the model or effort given. With
// switch_brand, it takes the given brand (or empty), sets model and effort to the given values (or
// empty), and clears remote_level.
TEST(ThreadSessionRecord, AgentChoice) {
  const struct {
    const char* name;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    bool switch_brand;
    std::optional<std::string> brand;
    AgentKey choice;
    const char* remote_level;
  } cases[] = {
      {"model only", "o3", std::nullopt, false, "grok", {"codex", "o3", "high"}, "plan"},
      {"switch with a brand", std::nullopt, std::nullopt, true, "grok", {"grok", "", ""}, ""},
      {"switch without a brand", std::nullopt, "low", true, std::nullopt, {"", "", "low"}, ""},
      {"switch with model and effort", "m", "e", true, "claude", {"claude", "m", "e"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = holding_a_session();
    // In the model-only row the grok brand is passed but ignored, so the brand stays codex and the
    // effort stays high.
    set_session_agent_choice(*session, c.model, c.effort, c.switch_brand, c.brand);
    EXPECT_EQ(get_agent_choice(*session), c.choice);
    EXPECT_EQ(snapshot_session(*session).remote_level, c.remote_level);
  }
  auto session = holding_a_session();
  // set_session_model changes only the values given; nullopt keeps the current model or effort.
  set_session_model(*session, std::nullopt, "low");
  EXPECT_EQ(get_agent_choice(*session), (AgentKey{"codex", "gpt", "low"}));
  set_session_model(*session, "o3", std::nullopt);
  EXPECT_EQ(get_agent_choice(*session), (AgentKey{"codex", "o3", "low"}));
}

// set_session_folder reports whether the folder changed, so repeating the same path yields false;
// store_relay_strings sets the board id and the repository URLs together.
TEST(ThreadSessionRecord, SmallSetters) {
  auto session = fresh();
  EXPECT_TRUE(set_session_folder(*session, "/work/a"));
  EXPECT_FALSE(set_session_folder(*session, "/work/a"));
  // Clearing to empty counts as a change.
  EXPECT_TRUE(set_session_folder(*session, ""));
  store_relay_strings(*session, "board-9", "git@x:y.git");
  set_chat_session_id(*session, "chat-9");
  set_current_mode(*session, "plan");
  mark_turn_running(*session);
  SessionState s = snapshot_session(*session);
  EXPECT_EQ(s.folder, "");
  EXPECT_EQ(s.board_id, "board-9");
  EXPECT_EQ(s.repository_urls, "git@x:y.git");
  EXPECT_EQ(s.chat_session_id, "chat-9");
  EXPECT_EQ(s.current_mode, "plan");
  EXPECT_TRUE(s.turn_running);
  clear_turn_running(*session);
  set_repository_urls(*session, "");
  EXPECT_FALSE(snapshot_session(*session).turn_running);
  EXPECT_EQ(snapshot_session(*session).repository_urls, "");
}

// One usage update and what the turn's usage and the session's last cost look like after it.
struct UsageStep {
  const char* update;
  // Expected used/size pair; nullopt until an acceptable figure arrives.
  std::optional<std::pair<std::int64_t, std::int64_t>> context;
  std::uint64_t peak;
  // Expected total of peaks banked when earlier tool calls ended.
  std::uint64_t banked;
  double cost;
  bool cost_known;
  // Expected session last cost after the update; apply_usage_update writes it back through its
  // last argument.
  std::optional<double> last_cost;
  const char* model = "";
  bool call_ended_before = false;  // a tool call ended just before this update
};

// Applies each update to one TurnUsage in order and checks every field after each step. last_cost
// starts from the given prior amount and carries over from step to step.
void run_usage_steps(const std::vector<UsageStep>& steps, std::optional<double> last_cost = std::nullopt) {
  TurnUsage usage;
  for (const UsageStep& step : steps) {
    SCOPED_TRACE(step.update);
    // Setting call_ended stands for a tool call ending; the check that it is false afterwards
    // shows the update consumed the flag.
    if (step.call_ended_before) usage.call_ended = true;
    apply_usage_update(usage, Json::parse(step.update), last_cost);
    EXPECT_EQ(usage.context, step.context);
    EXPECT_EQ(usage.context_peak, step.peak);
    EXPECT_EQ(usage.banked_context_tokens, step.banked);
    EXPECT_DOUBLE_EQ(usage.cost_usd, step.cost);
    EXPECT_EQ(usage.cost_known, step.cost_known);
    EXPECT_EQ(last_cost, step.last_cost);
    EXPECT_EQ(usage.model, step.model);
    EXPECT_FALSE(usage.call_ended);
  }
}

using Context = std::pair<std::int64_t, std::int64_t>;
constexpr auto kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// used is rounded (1500.5 becomes 1501) and clamped. The context pair changes only when size is a
// positive number. The peak rises with any larger non-negative used value, even from an update
// whose size is rejected, and a text figure is ignored entirely.
TEST(ThreadSessionUsage, ContextAndPeak) {
  // Trace: with the peak at 3000, a tool call ends, so the next figure 500 moves 3000 into banked
  // and restarts the peak at 500. Later, 1e300 saturates the context to the int64 maximum and the
  // peak to the uint64 maximum.
  run_usage_steps({
      {R"({"used": 1500.5, "size": 200000})", Context{1501, 200000}, 1501, 0, 0, false, std::nullopt},
      {R"({"used": 900, "size": 0})", Context{1501, 200000}, 1501, 0, 0, false, std::nullopt},
      {R"({"used": 3000, "size": -1})", Context{1501, 200000}, 3000, 0, 0, false, std::nullopt},
      {R"({"used": "4000", "size": 200000})", Context{1501, 200000}, 3000, 0, 0, false, std::nullopt},
      {R"({"used": 2000, "size": 100000})", Context{2000, 100000}, 3000, 0, 0, false, std::nullopt},
      // A tool call ended: the next figure banks the peak and starts a new one.
      {R"({"used": 500, "size": 100000})", Context{500, 100000}, 500, 3000, 0, false, std::nullopt, "", true},
      {R"({"used": 700})", Context{500, 100000}, 700, 3000, 0, false, std::nullopt},
      // A negative figure sets the context but never the peak.
      {R"({"used": -10, "size": 100000})", Context{-10, 100000}, 700, 3000, 0, false, std::nullopt},
      {R"({"used": 1e300, "size": 1e300})", Context{kMax64, kMax64}, kMaxU64, 3000, 0, false, std::nullopt},
  });
}

// Infinite and NaN figures are dropped: the context is never set, the only accepted peak is the
// finite 10, and no cost becomes known.
TEST(ThreadSessionUsage, UnusableFiguresAreIgnored) {
  // JSON has no NaN or infinity; the parser yields them only from numbers out of range, so feed
  // such values through a built document.
  TurnUsage usage;
  std::optional<double> last_cost;
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    apply_usage_update(usage, Json{{"used", bad}, {"size", 1000}, {"cost", {{"amount", bad}}}}, last_cost);
    apply_usage_update(usage, Json{{"used", 10}, {"size", bad}}, last_cost);
  }
  EXPECT_FALSE(usage.context);
  EXPECT_EQ(usage.context_peak, 10u);
  EXPECT_FALSE(usage.cost_known);
  EXPECT_FALSE(last_cost);
  // A negative amount, a cost that is not an object, an empty model text and a numeric model are
  // all ignored.
  apply_usage_update(usage, Json::parse(R"({"cost": {"amount": -1}, "_meta": {"_claude/model": ""}})"), last_cost);
  apply_usage_update(usage, Json::parse(R"({"cost": "1", "_meta": {"_claude/model": 5}})"), last_cost);
  EXPECT_FALSE(usage.cost_known);
  EXPECT_EQ(usage.model, "");
}

// cost_usd adds the rise of the reported amount over last_cost, or the whole amount when it falls
// below last_cost; last_cost always takes the reported amount.
TEST(ThreadSessionUsage, CostAddsTheRiseOfTheSessionsAmount) {
  // Trace: 0.5 adds 0.5; 1.25 adds 0.75 for a total of 1.25; 0.25 is lower, so it adds 0.25 for
  // 1.5; a repeated 0.25 adds nothing; 0 adds nothing and the empty model keeps opus. With a prior
  // 2.0, the amount 2.5 adds 0.5.
  run_usage_steps({
      {R"({"cost": {"amount": 0.5, "currency": "USD"}})", std::nullopt, 0, 0, 0.5, true, 0.5},
      {R"({"cost": {"amount": 1.25}})", std::nullopt, 0, 0, 1.25, true, 1.25},
      // Lower than the last amount: a new agent session counting from zero adds in full.
      {R"({"cost": {"amount": 0.25}})", std::nullopt, 0, 0, 1.5, true, 0.25},
      {R"({"cost": {"amount": 0.25}, "_meta": {"_claude/model": "opus"}})", std::nullopt, 0, 0, 1.5, true, 0.25,
       "opus"},
      {R"({"cost": {"amount": 0}, "_meta": {"_claude/model": ""}})", std::nullopt, 0, 0, 1.5, true, 0, "opus"},
  });
  // A session that reported 2.0 before this turn: the turn adds only the rise.
  run_usage_steps({{R"({"cost": {"amount": 2.5}})", std::nullopt, 0, 0, 0.5, true, 2.5}}, 2.0);
}

// record_session_usage reads last_cost from the record and writes the new amount back. It
// refreshes the label cache only once a model is reported, keyed by the record's requested model.
TEST(ThreadSessionUsage, RecordSessionUsageKeepsTheCostInTheRecordAndFillsTheLabelCache) {
  auto session = fresh();
  session->state.update([](SessionState& s) {
    s.model = "opus-requested";
    s.last_cost = 1.0;
  });
  TurnUsage usage;
  ModelLabelCache labels{"old key", "old model"};
  // The record holds 1.0 and 1.5 is reported, so the turn adds 0.5 and the record now holds 1.5.
  record_session_usage(*session, usage, labels, Json::parse(R"({"cost": {"amount": 1.5}})"));
  EXPECT_DOUBLE_EQ(usage.cost_usd, 0.5);
  EXPECT_EQ(snapshot_session(*session).last_cost, 1.5);
  EXPECT_EQ(labels.label_cache_key, "old key");  // no reported model yet: the cache stays
  EXPECT_EQ(labels.label_cache_model, "old model");

  record_session_usage(*session, usage, labels, Json::parse(R"({"_meta": {"_claude/model": "opus-4"}})"));
  EXPECT_EQ(labels.label_cache_key, "opus-requested");
  EXPECT_EQ(labels.label_cache_model, "opus-4");
}

}  // namespace
}  // namespace veltrane::host
