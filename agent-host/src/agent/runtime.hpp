// The connection to one running agent adapter: the `AgentRuntime` that writes our requests and
// notifications to the adapter's standard input, matches the adapter's answers to the requests
// waiting for them (with time-outs), and the reader task that consumes the adapter's standard
// output and hands its updates, permission requests and questions to the host as `AgentEvent`s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/acp.hpp"
#include "base/async/broadcast_notifier.hpp"
#include "base/async/channel.hpp"
#include "base/async/mutex.hpp"
#include "base/async/notifier.hpp"
#include "base/async/oneshot.hpp"
#include "base/locked.hpp"
#include "base/process_async.hpp"

namespace veltrane::host {

// What an adapter's reader tells the host.
// `serial` is the id of the adapter that sent it: an adapter names its sessions as it likes, so
// a session id means something only together with it. 0: sent by the pool itself, `sessionId`
// already the pool's session key.
// `bytes`: the length of the line it came in, what it weighs while it waits for its lane.
struct AgentUpdateEvent {
  Json params;  // the params of a `session/update`, unchanged
  std::uint64_t serial = 0;
  std::size_t bytes = 0;
};
struct AgentPermissionEvent {
  Json record;  // requestId, sessionId, toolCall, options
  std::uint64_t serial = 0;
  std::size_t bytes = 0;
};
struct AgentQuestionEvent {
  Json record;  // requestId, sessionId, toolCallId, message, requestedSchema, _meta
  std::uint64_t serial = 0;
  std::size_t bytes = 0;
};
struct AgentClosedEvent {
  std::uint64_t serial = 0;
  std::string reason;  // "agent stream closed"
};
// Not from an adapter: a turn's end sends it so that it can wait until everything queued before it
// has been handed on; the reader of the channel signals `done` when it takes it.
struct AgentBarrierEvent {
  std::shared_ptr<base::async::Notifier> done;
  // The session key of the turn: only what its adapter sent is waited for. Empty: everything.
  std::string session_key{};
};
using AgentEvent = std::variant<AgentUpdateEvent, AgentPermissionEvent, AgentQuestionEvent, AgentClosedEvent,
                                AgentBarrierEvent>;

using AgentEventSender = base::async::ChannelSender<AgentEvent>;

// The room in the lanes where each adapter's events wait to be handled, by adapter id: whoever
// runs an adapter's lane gives the wait for room in it, and the adapter's reader waits on it
// before it reads on, so that an adapter whose lane falls behind waits instead of piling up
// events in memory. An adapter without a lane (yet) does not wait.
class LaneRooms {
 public:
  using Wait = std::function<boost::asio::awaitable<void>()>;
  // What an adapter's lane may hold (the bytes of the lines its events came in) before its reader
  // waits: set before the lanes are made.
  std::size_t lane_bytes = std::size_t{4} << 20;

  void set(std::uint64_t adapter, Wait wait);
  void remove(std::uint64_t adapter);
  // Completes once the adapter's lane has room (at once without a lane).
  boost::asio::awaitable<void> wait(std::uint64_t adapter) const;

 private:
  base::Locked<std::unordered_map<std::uint64_t, Wait>> waits_;
};

// The runtime's periods.
struct AcpTimings {
  // How long wait_for_grok_mcp waits for Grok Build's report.
  std::chrono::milliseconds grok_mcp_wait{30'000};
  // The least time between two reads of the adapter's output. An adapter writes each update of a
  // turn as a line of its own; read a few at a time, a streaming adapter wakes the host once for
  // several of them. A line after a quiet spell is read at once.
  std::chrono::milliseconds read_gap{5};
  // The most permission requests and forms of one session that may wait for the user at once.
  // Each becomes a card in the chat; past this the adapter's request is refused at once.
  std::size_t most_open_requests{16};
};

// What our answers to one adapter's requests may hold while they wait to be written before its
// reader reads no more: a few thousand answers, far more than an adapter that reads them has open.
inline constexpr std::size_t kMostQueuedAnswerBytes = std::size_t{1} << 20;

// One adapter's ACP connection, shared (std::shared_ptr) by the agent pool's entry, the reader
// task and every caller in the middle of an operation. The adapter's standard input is closed
// when the last holder lets go.
//
// Locks: `writer` is the only one held across a wait (the write of one frame). The tables below
// are each behind a plain lock held only to insert, remove, look up or copy, never two at a time.
struct AgentRuntime {
  AgentRuntime(boost::asio::any_io_executor executor, base::AsyncPipeWriter input, AgentEventSender events,
               std::uint64_t serial, AcpTimings timings);

  // Where the runtime's own tasks run.
  const boost::asio::any_io_executor executor;
  // The only way to write to the adapter; waiters are served in their order.
  base::async::AsyncMutex writer;
  base::AsyncPipeWriter input;  // guarded by `writer`

  // Our answers to the adapter's requests, in order, waiting for the writer: whoever answers the
  // adapter never waits for it to read them. An adapter that writes without reading waits for
  // its output to be read, and what answers it (its reader, its lane) is what reads that output.
  struct AnswerQueue {
    std::deque<std::string> frames;
    bool writing = false;  // a writer task is draining the queue
  };
  base::Locked<AnswerQueue> answers;
  // The bytes of the queued answers and of the one being written: the reader looks at it before
  // every line, without a lock.
  std::atomic<std::size_t> answer_bytes{0};
  // Woken whenever a queued answer has gone out (or failed to).
  base::async::BroadcastNotifier answers_written;

  // Our requests waiting for the adapter's answer, by id.
  using RequestSender = base::async::OneShotSender<Json, AgentError>;
  base::Locked<std::unordered_map<std::uint64_t, RequestSender>> pending_requests;

  // An open request of the adapter: its own id, which the answer echoes, and its session.
  struct OpenRequest {
    Json id;
    std::string session;
  };
  // The adapter's open `session/request_permission` and form `elicitation/create` requests, by
  // request-id text; together at most `most_open_requests` per session.
  base::Locked<std::unordered_map<std::string, OpenRequest>> pending_permissions;
  base::Locked<std::unordered_map<std::string, OpenRequest>> pending_questions;
  // Sessions whose latest request the reader refused for the bound: the first refusal of a burst
  // is logged, the rest are not. Only the reader touches it.
  std::unordered_set<std::string> refusing_sessions;

  // Sessions whose `session/update` notifications the reader drops.
  base::Locked<std::unordered_set<std::string>> muted_sessions;
  // Sessions for which Grok Build has reported its MCP servers connected.
  base::Locked<std::unordered_set<std::string>> mcp_ready;
  // Woken when `mcp_ready` gains an id and when the reader ends.
  base::async::BroadcastNotifier mcp_ready_notify;

  // True from creation until the reader loop has ended; only the reader clears it.
  std::shared_ptr<std::atomic<bool>> alive;
  AgentEventSender events;
  // Where the reader waits for room in this adapter's lane; none: it never waits.
  std::shared_ptr<LaneRooms> lane_rooms;
  // The length of the line being handled; only the reader touches it.
  std::size_t line_bytes = 0;
  std::atomic<std::uint64_t> next_id{1};
  const std::uint64_t serial;
  const AcpTimings timings;
};

// Builds a live runtime over the adapter's standard streams and starts its reader loop, a detached
// task on `executor` that lives until the adapter's output ends. Events go to `events`; `serial`
// names this adapter in its closed event; the reader waits for room in `lane_rooms` before each
// line. Cannot fail.
std::shared_ptr<AgentRuntime> start_agent_runtime(const boost::asio::any_io_executor& executor,
                                                  base::AsyncPipeReader output,
                                                  base::AsyncPipeWriter input,
                                                  AgentEventSender events, std::uint64_t serial,
                                                  AcpTimings timings = {},
                                                  std::shared_ptr<LaneRooms> lane_rooms = nullptr);

// The reader loop of start_agent_runtime: reads the adapter's output to its end, completes our
// requests, forwards updates, permission requests and questions, answers other requests itself
// (queued; it reads on only while the answers not yet written stay under a bound, so that an
// adapter that never reads them cannot grow the queue), and finally ends the runtime (fails every waiting request, empties the open requests, sends the
// closed event).
boost::asio::awaitable<void> run_agent_reader(std::shared_ptr<AgentRuntime> runtime,
                                              base::AsyncPipeReader output);

// Writes one frame (a compact JSON text without line end) and a line feed under the writer lock.
// Fails with "agent write failed: {}" and the I/O error's text; changes nothing else.
boost::asio::awaitable<std::expected<void, std::string>> write_agent_frame(
    std::shared_ptr<AgentRuntime> runtime, std::string frame);

// Queues an answer frame to one of the adapter's requests and returns at once: a task of the
// runtime writes the queue in order, behind whatever holds the writer. A failed write is dropped
// (the adapter's input is gone; its reader sees the end).
void post_agent_answer(const std::shared_ptr<AgentRuntime>& runtime, std::string frame);

// Sends a request with the next id and waits for its answer: the `result` value, or one of
// "agent is not running", "agent write failed: {}", "{method} timed out" (after `timeout`,
// counted from the end of the write; none: no limit), "agent exited before responding", or the
// display text of the agent's error. Any number may run at once on one runtime. A caller that
// abandons the wait leaves the entry until the answer comes or the reader ends.
boost::asio::awaitable<std::expected<Json, std::string>> send_agent_request(
    std::shared_ptr<AgentRuntime> runtime, std::string method, Json params,
    std::optional<std::chrono::milliseconds> timeout);

// Sends a notification: "agent is not running" or a write failure, else nothing.
boost::asio::awaitable<std::expected<void, std::string>> send_agent_notification(
    std::shared_ptr<AgentRuntime> runtime, std::string method, Json params);

void mute_session_updates(AgentRuntime& runtime, std::string_view session_id);
void unmute_session_updates(AgentRuntime& runtime, std::string_view session_id);
void forget_mcp_ready(AgentRuntime& runtime, std::string_view session_id);

// For brand "grok": waits until Grok Build has reported the session's MCP servers connected, at
// most `timings.grok_mcp_wait`, or until the runtime ends, logging when it gives up. Returns at
// once for every other brand. Never fails.
boost::asio::awaitable<void> wait_for_grok_mcp(std::shared_ptr<AgentRuntime> runtime,
                                               std::string brand, std::string session_id);

// ---- Answering the agent's requests ----

// Answers the open permission request `request_id` (its request-id text) with the chosen option,
// or cancelled without one: the answer is queued (post_agent_answer), never waited for, so that
// no caller waits for an adapter that is itself waiting for its output to be read. Fails with "no
// pending permission request with that id"; the request is no longer open either way.
boost::asio::awaitable<std::expected<void, std::string>> respond_permission(
    std::shared_ptr<AgentRuntime> runtime, std::string request_id,
    std::optional<std::string> option_id);

// Answers the open form question `request_id` with the user's answer (checked by
// parse_elicitation_answer first: a malformed answer fails and leaves the question open), queued
// as respond_permission's is. Fails with "no pending question with that id".
boost::asio::awaitable<std::expected<void, std::string>> respond_question(
    std::shared_ptr<AgentRuntime> runtime, std::string request_id, Json answer);

// The request-id texts of the open permission requests / questions, in no defined order.
std::vector<std::string> pending_permission_ids(AgentRuntime& runtime);
std::vector<std::string> pending_question_ids(AgentRuntime& runtime);

// The method of Grok Build's notification that a session's MCP servers are connected.
inline constexpr std::string_view grok_mcp_initialized_method = "_x.ai/mcp_initialized";

// The key under which an agent's request is kept until answered: its id as compact JSON text
// (7 for a number, "\"r1\"" with the quotation marks for a text).
std::string request_id_text(const Json& id);

// Whether `elicitation/create` params ask for a form: the mode (a text `mode`, "form" when it is no
// text) is exactly "form" and `requestedSchema` is an object.
bool is_form_elicitation(const Json& params);

// Whether `session/update` params only carry the Claude adapter's version-error text in an
// agent message chunk (such updates are dropped).
bool is_version_error_update(const Json& params);

}  // namespace veltrane::host
