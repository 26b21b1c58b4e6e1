// A chat thread's session: the `ThreadSession` that relay, turn, host and session code share, and
// its locked record `SessionState` (which agent, brand, model and effort the thread runs with, the
// agent pool's key of its ACP session, the permission level and run policy, the working folder of
// the opened session, and context text waiting to go ahead of the next prompt).
//
// Nobody touches the record directly: the accessors below each take the record's lock, copy or
// assign a few fields and let go at once. None waits, calls the agent pool or takes a second lock
// while holding one, so code that needs a value for an asynchronous call copies it here first and
// makes the call with no lock held (calls.hpp, reopen.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-host/src/agent/launch.hpp"
#include "agent-host/src/turn/turn_usage.hpp"
#include "base/async/gate.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"

namespace veltrane::host {

class AgentSessions;
class AgentSetup;
class ChatThread;
struct AgentRuntime;

// The kind of work a thread session does, kept as text in `SessionState::kind`.
inline constexpr std::string_view kTaskSessionKind = "task";  // a kickoff of a card's task
inline constexpr std::string_view kChatSessionKind = "chat";  // any other kickoff

// One thread's session record. An empty text means "not set". Fields in the order a copy is made.
struct SessionState {
  // The agent pool's key of the thread's ACP session; empty while none is held.
  std::string agent_session_key;
  std::string agent_id;    // the workspace agent record the chat session names
  std::string agent_name;  // that agent's display name
  std::string board_id;
  std::string card_id;  // the thread's card; holder of a claimed warm lane
  // The remote addresses of the board's git repositories, as one text.
  std::string repository_urls;
  std::string folder;  // the chat session's folder on this computer, as last applied
  std::string brand;   // the chosen coding tool
  std::string model;
  std::string effort;
  // The brand of the agent session last opened for the thread; wins over `brand` when set.
  std::string brand_override;
  std::string level = "ask";  // the permission level
  // An agent mode chosen in the workspace that corresponds to no permission level.
  std::string remote_level;
  std::vector<base::Json> modes;  // the opened session's available modes
  std::string current_mode;
  std::string cwd;       // working folder of the opened session
  std::string cwd_kind;  // "scratch", "worktree", ...
  base::Json worktree;   // the set-up's worktree description, or null
  bool turn_running = false;
  // The last cumulative cost amount the agent reported for the current agent session.
  std::optional<double> last_cost;
  std::string kind;  // kTaskSessionKind, kChatSessionKind, or empty before the first kickoff
  bool no_worktree = false;  // a task whose record says "worktree": false
  std::string chat_session_id;  // the backend record id of the thread's chat session
  // The current kickoff's lane, model and effort joined by "|"; empty when it names no lane.
  std::string lane_request;
  std::string task_key;  // the task of the opened session
  // Run policy of a kickoff's turn.
  std::optional<std::int64_t> max_rounds;
  double timeout_min = 0;  // minutes; 0 while no policy gives one
  std::string kickoff_push;
  std::string policy_mode;  // a permission mode the policy imposes; wins over `level`
  // The chat session record's "relay_context" object without its "screen" entry, or null.
  base::Json view_state;
  std::string pending_history;  // goes ahead of the next prompt once
  std::string last_relay_context;
  std::string pending_relay_context;  // goes ahead of the next prompt once
};

// A fresh record: the card and board of the thread when it has them, every other field at its
// initial value.
SessionState new_session_state(std::optional<std::pair<std::string, std::string>> card_and_board);

// One chat thread's session object, shared by relay, turn, host and session code. The three locks
// are independent plain locks; no accessor holds two of them at once.
struct ThreadSession {
  std::shared_ptr<AgentSessions> agent;
  std::shared_ptr<AgentSetup> setup;
  base::Locked<SessionState> state;
  base::Locked<std::shared_ptr<ChatThread>> chat;  // none until attached
  base::Locked<std::uint64_t> replay_count;
  // Held across the whole of ensure_agent_session, so that two calls for the thread never both
  // open an agent session. Awaited, never held together with one of the locks above.
  base::async::Gate reopen_gate;
};

// A thread session with a fresh record (new_session_state) and no chat thread attached.
std::shared_ptr<ThreadSession> new_thread_session(
    std::shared_ptr<AgentSessions> agent, std::shared_ptr<AgentSetup> setup,
    std::optional<std::pair<std::string, std::string>> card_and_board);

// ---- Reading ----

SessionState snapshot_session(const ThreadSession& session);
std::string get_agent_session_key(const ThreadSession& session);
// Copies of brand, model and effort: the agent key a prompt asks for.
AgentKey get_agent_choice(const ThreadSession& session);
// brand_override when set, else brand when set, else "claude".
std::string get_session_brand(const ThreadSession& session);
// policy_mode when set, else level.
std::string get_effective_level(const ThreadSession& session);
std::uint64_t read_session_counter(const ThreadSession& session);
std::shared_ptr<ChatThread> get_chat_thread(const ThreadSession& session);

// ---- Writing ----

// Stores the thread's handle, dropping the one held before.
void attach_chat_thread(ThreadSession& session, std::shared_ptr<ChatThread> thread);
// Queues the relay context (trimmed) for the next prompt when it is not empty and differs from the
// last one noted; it then also becomes the last one noted.
void note_relay_context(ThreadSession& session, std::string_view text);
// An object is kept without its "screen" entry; any other value changes nothing.
void set_view_state(ThreadSession& session, const base::Json& value);
// Queued only when not empty and nothing is queued yet; otherwise dropped.
void queue_history_context(ThreadSession& session, std::string text);
std::string take_history_context(ThreadSession& session);
void queue_relay_context(ThreadSession& session, std::string text);
std::string take_relay_context(ThreadSession& session);
void set_current_mode(ThreadSession& session, std::string_view mode_id);
// Takes the agent session key out (its previous value is returned, empty when none was held) and
// resets what belonged to that agent session: folder and its kind, worktree, modes, last cost,
// pending history and both relay context fields, the running turn. The agent choice, current
// mode, task key, levels, kickoff fields and policy stay.
std::string forget_agent_session(ThreadSession& session);
// kind "task" or "chat"; no_worktree only for a task whose record has "worktree": false.
void set_session_kind(ThreadSession& session, std::string lane_request, bool is_task,
                      const base::Json& kickoff_record);
void clear_kickoff_text(ThreadSession& session);
void store_relay_strings(ThreadSession& session, std::string board_id, std::string repository_urls);
void set_repository_urls(ThreadSession& session, std::string repository_urls);
// Whether the folder changed.
bool set_session_folder(ThreadSession& session, std::string_view folder);
void mark_turn_running(ThreadSession& session);
void clear_turn_running(ThreadSession& session);
// Stores the agent id (and the name when not empty). When the agent changed: a new, different,
// non-empty brand replaces the brand and ends the remote level, and model and effort are emptied.
// Whether the agent changed.
bool set_session_agent(ThreadSession& session, std::string agent_name, std::string brand,
                       std::string_view agent_id);
// With switch_brand: brand := the given one (empty when none), model, effort and remote level
// emptied. Then a given model and effort are stored.
void set_session_agent_choice(ThreadSession& session, std::optional<std::string> model,
                              std::optional<std::string> effort, bool switch_brand,
                              std::optional<std::string> brand);
void set_session_model(ThreadSession& session, std::optional<std::string> model,
                       std::optional<std::string> effort);
// The push text always; max rounds (whole, toward zero, saturated; NaN gives 0) and the time limit
// when given.
void set_session_policy(ThreadSession& session, std::string kickoff_push,
                        std::optional<double> max_rounds, std::optional<double> timeout_min);
void set_policy_mode(ThreadSession& session, std::string_view mode);
void clear_session_policy(ThreadSession& session);

// What set_session_level hands back for the mode decision.
struct LevelChange {
  std::string brand;
  base::Json modes;  // the record's modes as one array
  bool has_agent_session = false;
  std::string current_mode;
};
// level := level; remote level and policy mode end.
LevelChange set_session_level(ThreadSession& session, std::string_view level);

struct RemoteLevelChange {
  bool has_agent_session = false;
  std::string current_mode;
};
// remote level := the mode id; policy mode ends.
RemoteLevelChange set_remote_level(ThreadSession& session, std::string_view mode_id);
void set_chat_session_id(ThreadSession& session, std::string id);

// ---- Usage ----

// Applies one usage update of the agent (its "used", "size", "_meta" and "cost") to the turn's
// usage and to the session's `last_cost`: the context window figures, the peak of tokens in use
// (banked when a tool call ended since the last figure), the model the agent reports, and the
// rise of the session's cumulative cost (an amount below the last one, a new agent session
// counting from zero, adds in full). Values of the wrong type, infinities, a size that is not
// positive (for the context) and negative amounts are ignored. Takes no lock.
void apply_usage_update(TurnUsage& usage, const base::Json& update, std::optional<double>& last_cost);

// apply_usage_update under the record's lock; afterwards, when the turn has a reported model, the
// label cache takes the session's model and that reported model. The caller holds whatever
// guards `usage` and `labels` (the turn lock); the record's lock never waits for it.
void record_session_usage(ThreadSession& session, TurnUsage& usage, ModelLabelCache& labels,
                          const base::Json& update);

}  // namespace veltrane::host
