// TurnState: the shared record of the turn that runs, or last ran, in one held chat. The
// chat-thread code creates it with the thread's session and keeps it for the thread's life; the
// turn driver resets it at each turn's start (begin_turn) and settles it at the end; the handlers
// of agent updates and requests record progress, usage, questions and failures in it; the relay
// reads it to publish the turn's record.
//
// Locks: the turn data, the update-channel slot, the notifier slot and the time limits each sit
// behind a plain lock of their own, held only to copy or change fields, never across a wait. The
// thread's asynchronous lock may be held while the turn lock is taken, never the other way round.
// Tasks that a turn starts hold a weak handle (`self_handle`), so a closed thread is not kept alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/runtime.hpp"
#include "agent-host/src/stream/message.hpp"
#include "agent-host/src/turn/subagent_registry.hpp"
#include "agent-host/src/turn/turn_backend.hpp"
#include "agent-host/src/turn/turn_usage.hpp"
#include "base/async/channel.hpp"
#include "base/async/task.hpp"
#include "base/async/task_group.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"

namespace veltrane::host {

class ChatThread;
struct ThreadSession;

// The periods and bounds of a turn and its side tasks; tests shrink them.
struct TurnTimings {
  std::chrono::milliseconds card_heartbeat{120'000};
  // Two unforced wakes of the thread's store task at most this far apart: the second is dropped.
  std::chrono::milliseconds wake_throttle{800};
  // How often the driver looks at the agent's silence.
  std::chrono::milliseconds silence_tick{200};
  // The wait for the agent's answer to a cancel, and for the end-of-turn drain of the update pump.
  std::chrono::milliseconds cancel_bound{5'000};
  std::chrono::milliseconds drain_bound{5'000};
  // The least delay before a waiting permission request is asked on its card.
  std::chrono::milliseconds question_floor{30'000};
  // One minute of a kickoff's `timeout_min`.
  std::chrono::milliseconds timeout_minute{60'000};
};

// The silence limit of a round and its grace after the program's own tool server failed to start.
struct TurnLimits {
  std::chrono::milliseconds silence_limit{90'000};
  std::chrono::milliseconds stall_grace{10'000};
};

// A permission request of a card task's turn that waits for the user. Dropping it aborts the
// question task and the time-out task that it owns.
struct PermissionRecord {
  std::string cid;         // of the approval message
  std::string request_id;  // the agent's request id, as a text; records are found by it
  std::string card_id;
  std::string kickoff_push;
  std::string summary;  // at most 200 UTF-16 code units
  std::vector<std::string> option_labels;  // allow_once, allow_always, reject
  std::string question_id;                 // of the posted question card; empty before
  base::async::TaskHandle question_task;
  base::async::TaskHandle timeout_task;
  bool timed_out = false;
  // Set when the realtime handler takes the request for an answer given on the card.
  bool card_answered = false;
};

using UsageSender = base::async::ChannelSender<base::Json>;

// What the turn lock guards.
struct TurnData {
  TurnUsage usage;
  ModelLabelCache label_cache;  // survives the start of a turn
  std::string message_cid;      // the current streaming assistant message; empty between turns
  std::vector<std::string> message_cids;  // every assistant message of the turn, oldest first
  std::vector<PermissionRecord> permission_records;
  SubagentRegistry subagents;
  std::vector<std::string> subagent_tool_ids;  // at most kKeptSubagents
  std::unordered_set<std::string> subagent_tool_seen;  // the same ids, to find them
  std::uint64_t questions_posted = 0;
  std::vector<std::string> asked_summaries;
  std::string reported_model;  // model of the last usage report queued this turn
  std::string billing;         // the coding tool's billing mode; survives the start of a turn
  std::optional<std::string> failed_own_server;
  std::optional<base::Json> deferred_usage;
  std::chrono::steady_clock::time_point deferred_at{};
  bool final_usage_sent = false;
  std::optional<std::chrono::steady_clock::time_point> last_wake_at;
  std::int64_t started_ms = 0;
  std::int64_t last_activity_ms = 0;
  std::uint64_t last_input_ms = 0;
  std::optional<UsageSender> usage_queue;
  // Bumped by every start of a turn: tells a late side task that its turn is over.
  std::uint64_t turn_serial = 0;
  bool split_message = false;
  bool cancel_requested = false;
  bool ended_with_end_turn = false;
  bool continue_requested = false;
  // The chat's open questions are at their bound: further ones are refused (logged once).
  bool refusing_question_cards = false;
};

using TurnNotifier = std::function<void()>;

struct TurnState {
  // Fixed part.
  std::string language;
  std::string device_name;
  std::weak_ptr<TurnState> self_handle;
  std::shared_ptr<ChatThread> chat_thread;
  std::shared_ptr<ThreadSession> session;
  std::shared_ptr<TurnBackend> backend;
  // The host's task group: the turn's side tasks start in it.
  std::shared_ptr<base::async::TaskGroup> tasks;
  TurnTimings timings;
  const base::Clock* clock = &base::system_clock();

  base::Locked<TurnData> data;  // the turn lock
  // Beside the tool lists of the thread's messages, by message cid: guarded by the chat thread's
  // lock, as the messages are (turn/turn_tools).
  std::unordered_map<std::string, ToolListState, TextKeyHash, std::equal_to<>> tool_lists;
  base::Locked<std::optional<AgentEventSender>> update_channel;
  base::Locked<TurnNotifier> notifier;
  base::Locked<TurnLimits> limits;
};

struct TurnStateParts {
  std::string language;
  std::string device_name;
  std::shared_ptr<ChatThread> chat_thread;
  std::shared_ptr<ThreadSession> session;
  std::shared_ptr<TurnBackend> backend;
  std::shared_ptr<base::async::TaskGroup> tasks;
  TurnTimings timings{};
  const base::Clock* clock = &base::system_clock();
};

// A new TurnState: everything empty, zero or clear, both slots empty, the limits 90 and 10 s.
std::shared_ptr<TurnState> new_turn_state(TurnStateParts parts);

// The start of a turn, under the turn lock: `message_cid` and `message_cids` become the new
// message, the times `now_ms`, the flags and per-turn lists start again, the usage figures go
// back to zero, the usage queue is dropped (closing its channel) and `turn_serial` moves on.
// Permission records, billing and the label cache stay.
void begin_turn(TurnData& data, std::string message_cid, std::int64_t now_ms);

void set_turn_notifier(TurnState& turn, TurnNotifier callback);
// Calls the installed callback (under the notifier lock, so it must not touch this slot).
void notify_turn_change(TurnState& turn);
// Stores the host's update-channel sender, dropping the one held before.
void set_turn_handle(TurnState& turn, AgentEventSender sender);
// A copy of the update-channel sender, when one is installed.
std::optional<AgentEventSender> get_turn_handle(TurnState& turn);
// Whether the last turn ended normally with stop reason "end_turn".
bool read_turn_flag(TurnState& turn);
std::string current_turn_cid(TurnState& turn);

// Tells the thread's store task that the thread changed. Unforced wakes go through at most once
// per wake_throttle; a forced one (a tool call finished) always does and also sets the thread's
// dirty flag.
void wake_thread_sync(TurnState& turn, bool forced);

// Appends {"role": "notice", "content": text} to the thread under its lock. Neither wakes the
// store task nor notifies; callers do.
boost::asio::awaitable<void> post_turn_notice(std::string text, TurnState& turn);

// {"kind": "acp", "agent", "name"[, "machine"]} of the session's agent on this computer.
base::Json build_agent_participant(const TurnState& turn);
// The empty streaming assistant message followed by a new `cid` and `by`.
base::Json new_turn_message(const TurnState& turn);

// An ask or approval message with a truthy `acp` that is not decided.
bool is_open_request(const base::Json& message);
// "ask" or "permission" for the newest open request that is not being sent; none without one.
std::optional<std::string> pending_wait_kind(const std::vector<base::Json>& messages);
// "veltrane-session" when the update reports that the program's own tool server failed to start.
std::optional<std::string> failed_own_server_name(const base::Json& update);

}  // namespace veltrane::host
