#include "agent-host/src/agent/runtime.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent-host/src/agent/pool.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/session/agent_session.hpp"
#include "base/async/strand.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotRunning = "agent is not running";
constexpr std::string_view kExited = "agent exited before responding";
constexpr std::string_view kClosedReason = "agent stream closed";
// The error of a request refused for its session's bound (a server error in JSON-RPC's terms).
constexpr std::int64_t kTooManyOpenRequests = -32000;
// How much of an adapter's session id a log line shows.
constexpr std::size_t kMostLoggedIdPoints = 100;

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Moves a member out of the params of a request that is handled once; null when absent. Moved,
// not copied: the record takes over what the adapter sent.
Json take_or_null(Json& object, const char* key) {
  if (!object.is_object()) return Json();
  auto it = object.find(key);
  return it == object.end() ? Json() : std::move(*it);
}

// Takes a waiting request's entry out of the table; its sender goes when the result does.
std::optional<AgentRuntime::RequestSender> take_pending_request(AgentRuntime& runtime, std::uint64_t id) {
  return runtime.pending_requests.update([id](auto& table) -> std::optional<AgentRuntime::RequestSender> {
    auto node = table.extract(id);
    if (!node) return std::nullopt;
    return std::move(node.mapped());
  });
}

using OpenTable = base::Locked<std::unordered_map<std::string, AgentRuntime::OpenRequest>>;

std::optional<Json> take_open_request(OpenTable& table, const std::string& key) {
  return table.update([&key](auto& open) -> std::optional<Json> {
    auto node = open.extract(key);
    if (!node) return std::nullopt;
    return std::move(node.mapped().id);
  });
}

std::size_t open_requests_of(const OpenTable& table, const std::string& session) {
  return table.read([&session](const auto& open) {
    return static_cast<std::size_t>(
        std::count_if(open.begin(), open.end(), [&session](const auto& entry) { return entry.second.session == session; }));
  });
}

std::vector<std::string> open_request_ids(const OpenTable& table) {
  return table.read([](const auto& open) {
    std::vector<std::string> ids;
    ids.reserve(open.size());
    for (const auto& entry : open) ids.push_back(entry.first);
    return ids;
  });
}

// Whether the answers not yet written are under kMostQueuedAnswerBytes.
bool answers_have_room(const AgentRuntime& runtime) {
  return runtime.answer_bytes.load(std::memory_order_acquire) < kMostQueuedAnswerBytes;
}

// Waits until answers_have_room: only an adapter that stops reading its input while it sends
// requests ever makes its reader wait here.
asio::awaitable<void> wait_for_answer_room(AgentRuntime& runtime) {
  for (;;) {
    // Register before looking, so that a write between the look and the wait is not missed.
    const std::uint64_t epoch = runtime.answers_written.epoch();
    if (answers_have_room(runtime)) co_return;
    co_await runtime.answers_written.async_wait_after(epoch);
  }
}

// The end of the runtime, once: every waiting request fails, the agent's open requests are
// forgotten, MCP waiters wake up, and the host hears that this adapter closed.
void end_runtime(AgentRuntime& runtime) {
  if (!runtime.alive->exchange(false)) return;
  std::unordered_map<std::uint64_t, AgentRuntime::RequestSender> dropped;
  runtime.pending_requests.update([&dropped](auto& table) { dropped.swap(table); });
  dropped.clear();  // each sender gone: its request fails with "agent exited before responding"
  runtime.pending_permissions.update([](auto& open) { open.clear(); });
  runtime.pending_questions.update([](auto& open) { open.clear(); });
  runtime.mcp_ready_notify.notify_all();
  runtime.events.send(AgentClosedEvent{runtime.serial, std::string(kClosedReason)});
}

void handle_response(AgentRuntime& runtime, AcpResponse& response) {
  auto sender = take_pending_request(runtime, response.id);
  if (!sender) return;  // never ours, or its request has already ended
  // A requester that stopped waiting has closed its receiver: the outcome is dropped.
  if (response.outcome) {
    sender->send(std::move(*response.outcome));
  } else {
    sender->fail(std::move(response.outcome.error()));
  }
}

void handle_notification(AgentRuntime& runtime, AcpNotification& notification) {
  if (notification.method == "session/update") {
    const Json* session = member(notification.params, "sessionId");
    const std::string_view session_id =
        session && session->is_string() ? std::string_view(session->get_ref<const std::string&>()) : "";
    const bool muted = runtime.muted_sessions.read([session_id](const auto& muted_sessions) {
      return !muted_sessions.empty() && muted_sessions.contains(std::string(session_id));
    });
    if (muted) return;
    if (is_version_error_update(notification.params)) return;
    runtime.events.send(AgentUpdateEvent{std::move(notification.params), runtime.serial, runtime.line_bytes});
  } else if (notification.method == grok_mcp_initialized_method) {
    const Json* session = member(notification.params, "sessionId");
    if (!session || !session->is_string()) return;
    runtime.mcp_ready.update([session](auto& ready) { ready.insert(session->get<std::string>()); });
    runtime.mcp_ready_notify.notify_all();
  }
}

Json permission_record(const std::string& request_id, Json& params) {
  Json record = Json::object();
  record["requestId"] = request_id;
  record["sessionId"] = take_or_null(params, "sessionId");
  record["toolCall"] = take_or_null(params, "toolCall");
  record["options"] = take_or_null(params, "options");
  return record;
}

Json question_record(const std::string& request_id, Json& params) {
  Json record = Json::object();
  record["requestId"] = request_id;
  record["sessionId"] = take_or_null(params, "sessionId");
  record["toolCallId"] = take_or_null(params, "toolCallId");
  record["message"] = take_or_null(params, "message");
  record["requestedSchema"] = take_or_null(params, "requestedSchema");
  record["_meta"] = take_or_null(params, "_meta");
  return record;
}

// The refusal of a request that would pass the bound of its session, or nothing when it may wait
// for the user. The first refusal of a burst is logged; an accepted request ends the burst.
std::optional<std::string> refuse_past_bound(AgentRuntime& runtime, const OpenTable& table, const AcpRequest& request,
                                             const std::string& key, const std::string& session) {
  // An entry of the same request id is replaced, not added.
  const bool replaces = table.read([&key](const auto& open) { return open.contains(key); });
  const std::size_t open =
      open_requests_of(runtime.pending_permissions, session) + open_requests_of(runtime.pending_questions, session);
  if (replaces || open < runtime.timings.most_open_requests) {
    runtime.refusing_sessions.erase(session);
    return std::nullopt;
  }
  if (runtime.refusing_sessions.insert(session).second) {
    log_agent_line(fmt::format(
        "[veltrane agent] session {} already has {} requests waiting for the user; refusing more until some are "
        "answered",
        base::escape_control_characters(base::clip_code_points(session, kMostLoggedIdPoints)), open));
  }
  return acp_error_frame(request.id, kTooManyOpenRequests,
                         fmt::format("too many open requests: at most {} may wait for the user at once",
                                     runtime.timings.most_open_requests));
}

// Requests from the agent: the two that wait for the user are recorded (before the host hears of
// them, so an answer always finds its entry), within the bound of their session; the others get
// an answer from the reader itself, which this returns.
std::optional<std::string> handle_request(AgentRuntime& runtime, AcpRequest& request) {
  if (request.method == "session/request_permission") {
    std::string key = request_id_text(request.id);
    std::string session(base::text_at(request.params, "sessionId"));
    if (auto refused = refuse_past_bound(runtime, runtime.pending_permissions, request, key, session)) return refused;
    AgentRuntime::OpenRequest entry{request.id, std::move(session)};
    runtime.pending_permissions.update([&](auto& open) { open.insert_or_assign(key, std::move(entry)); });
    runtime.events.send(AgentPermissionEvent{permission_record(key, request.params), runtime.serial, runtime.line_bytes});
    return std::nullopt;
  }
  if (request.method == "elicitation/create") {
    if (is_form_elicitation(request.params)) {
      std::string key = request_id_text(request.id);
      std::string session(base::text_at(request.params, "sessionId"));
      if (auto refused = refuse_past_bound(runtime, runtime.pending_questions, request, key, session)) {
        return refused;
      }
      AgentRuntime::OpenRequest entry{request.id, std::move(session)};
      runtime.pending_questions.update([&](auto& open) { open.insert_or_assign(key, std::move(entry)); });
      runtime.events.send(AgentQuestionEvent{question_record(key, request.params), runtime.serial, runtime.line_bytes});
      return std::nullopt;
    }
    Json decline = Json::object();
    decline["action"] = "decline";
    return acp_result_frame(request.id, std::move(decline));
  }
  return acp_error_frame(request.id, -32601, fmt::format("client does not support {}", request.method));
}

// Handles one line and what it parsed to; returns the answer that the reader owes the agent, if any.
std::optional<std::string> handle_line(AgentRuntime& runtime, std::string_view line,
                                       std::optional<AcpMessage> message, AgentLogBudget& log_budget) {
  if (!message) {
    const std::string_view trimmed = base::trim_white_space(line);
    if (!trimmed.empty()) {
      log_budget.log(fmt::format("[veltrane agent] non-protocol output: {}", base::cut_for_log(trimmed, kLogTextLimit)),
                     Clock::now());
    }
    return std::nullopt;
  }
  if (auto* response = std::get_if<AcpResponse>(&*message)) {
    handle_response(runtime, *response);
  } else if (auto* notification = std::get_if<AcpNotification>(&*message)) {
    handle_notification(runtime, *notification);
  } else {
    return handle_request(runtime, std::get<AcpRequest>(*message));
  }
  return std::nullopt;
}

}  // namespace

AgentRuntime::AgentRuntime(asio::any_io_executor executor, base::AsyncPipeWriter input, AgentEventSender events,
                           std::uint64_t serial, AcpTimings timings)
    : executor(std::move(executor)),
      input(std::move(input)),
      alive(std::make_shared<std::atomic<bool>>(true)),
      events(std::move(events)),
      serial(serial),
      timings(timings) {}

void LaneRooms::set(std::uint64_t adapter, Wait wait) {
  waits_.update([&](auto& waits) { waits.insert_or_assign(adapter, std::move(wait)); });
}

void LaneRooms::remove(std::uint64_t adapter) {
  waits_.update([&](auto& waits) { waits.erase(adapter); });
}

asio::awaitable<void> LaneRooms::wait(std::uint64_t adapter) const {
  Wait wait = waits_.read([&](const auto& waits) {
    const auto found = waits.find(adapter);
    return found == waits.end() ? Wait() : found->second;
  });
  if (wait) co_await wait();
}

std::shared_ptr<AgentRuntime> start_agent_runtime(const asio::any_io_executor& executor,
                                                  base::AsyncPipeReader output, base::AsyncPipeWriter input,
                                                  AgentEventSender events, std::uint64_t serial,
                                                  AcpTimings timings, std::shared_ptr<LaneRooms> lane_rooms) {
  auto runtime = std::make_shared<AgentRuntime>(executor, std::move(input), std::move(events), serial, timings);
  runtime->lane_rooms = std::move(lane_rooms);
  output.set_read_gap(timings.read_gap);
  output.set_line_limit(kMaxAgentLineBytes, base::AsyncPipeReader::LongLines::fail);
  asio::co_spawn(executor, run_agent_reader(runtime, std::move(output)), asio::detached);
  return runtime;
}

asio::awaitable<void> run_agent_reader(std::shared_ptr<AgentRuntime> runtime, base::AsyncPipeReader output) {
  AgentLogBudget log_budget("[veltrane agent]");
  try {
    for (;;) {
      // Nothing more is read while this adapter's lane is full: its events wait in the pipe.
      if (runtime->lane_rooms) co_await runtime->lane_rooms->wait(runtime->serial);
      if (!answers_have_room(*runtime)) co_await wait_for_answer_room(*runtime);
      std::optional<std::string> line = co_await output.read_line();
      if (!line) {
        if (output.error() == std::errc::message_size) {
          log_agent_line(
              fmt::format("[veltrane agent] read error: a line longer than {} bytes", kMaxAgentLineBytes));
        } else if (output.error()) {
          log_agent_line(fmt::format("[veltrane agent] read error: {}", output.error().message()));
        }
        break;
      }
      // A line past a bound of the JSON reader (nesting, values) breaks the stream, as a line past
      // the byte limit does.
      auto classified = classify_acp_line(*line);
      if (!classified) {
        log_agent_line(fmt::format("[veltrane agent] read error: {}", classified.error()));
        break;
      }
      // A line that parses is valid UTF-8 (the JSON reader checks every text, the rest of a message
      // is ASCII, and a line holding a NUL never parses), so only the others need the check.
      std::optional<AcpMessage> message = std::move(*classified);
      if (!message && !base::is_valid_utf8(*line)) {
        log_agent_line("[veltrane agent] read error: stream did not contain valid UTF-8");
        break;
      }
      runtime->line_bytes = line->size();
      if (auto answer = handle_line(*runtime, *line, std::move(message), log_budget)) {
        // Not waited for: the adapter may read it only once more of its output is read.
        post_agent_answer(runtime, std::move(*answer));
      }
    }
  } catch (const std::exception& error) {
    // Nothing here is expected to throw; should it, the runtime still ends properly.
    log_agent_line(fmt::format("[veltrane agent] read error: {}", base::cut_for_log(error.what(), kLogTextLimit)));
  }
  log_budget.flush();
  end_runtime(*runtime);
}

asio::awaitable<std::expected<void, std::string>> write_agent_frame(std::shared_ptr<AgentRuntime> runtime,
                                                                    std::string frame) {
  auto guard = co_await runtime->writer.async_lock();
  // The frame and its line feed go out in one write.
  frame.push_back('\n');
  const std::error_code error = co_await runtime->input.write_all(frame);
  guard.release();
  if (error) co_return std::unexpected(fmt::format("agent write failed: {}", error.message()));
  co_return std::expected<void, std::string>();
}

namespace {

// Writes the queued answers in order until none is left.
asio::awaitable<void> write_answers(std::shared_ptr<AgentRuntime> runtime) {
  for (;;) {
    std::optional<std::string> frame = runtime->answers.update([](AgentRuntime::AnswerQueue& queue) {
      std::optional<std::string> next;
      if (queue.frames.empty()) {
        queue.writing = false;
      } else {
        next = std::move(queue.frames.front());
        queue.frames.pop_front();
      }
      return next;
    });
    if (!frame) co_return;
    const std::size_t size = frame->size();
    (void)co_await write_agent_frame(runtime, std::move(*frame));
    runtime->answer_bytes.fetch_sub(size, std::memory_order_release);
    runtime->answers_written.notify_all();
  }
}

}  // namespace

void post_agent_answer(const std::shared_ptr<AgentRuntime>& runtime, std::string frame) {
  runtime->answer_bytes.fetch_add(frame.size(), std::memory_order_release);
  const bool start = runtime->answers.update([&frame](AgentRuntime::AnswerQueue& queue) {
    queue.frames.push_back(std::move(frame));
    return !std::exchange(queue.writing, true);
  });
  if (start) asio::co_spawn(runtime->executor, write_answers(runtime), asio::detached);
}

asio::awaitable<std::expected<Json, std::string>> send_agent_request(std::shared_ptr<AgentRuntime> runtime,
                                                                     std::string method, Json params,
                                                                     std::optional<std::chrono::milliseconds> timeout) {
  if (!is_runtime_alive(*runtime)) co_return std::unexpected(std::string(kNotRunning));
  const std::uint64_t id = runtime->next_id.fetch_add(1);
  auto [sender, receiver] = base::async::make_oneshot<Json, AgentError>();
  runtime->pending_requests.update([&](auto& table) { table.insert_or_assign(id, std::move(sender)); });
  // The reader may have ended between the check above and the insertion, after emptying the table:
  // nobody would ever fail this entry, so look again now that it is in.
  if (!is_runtime_alive(*runtime)) {
    take_pending_request(*runtime, id);
    co_return std::unexpected(std::string(kExited));
  }

  auto written = co_await write_agent_frame(runtime, acp_request_frame(id, method, std::move(params)));
  if (!written) {
    take_pending_request(*runtime, id);
    co_return std::unexpected(std::move(written.error()));
  }

  base::async::OneShotResult<Json, AgentError> result;
  const auto now = Clock::now();
  // The deadline counts from the end of the write; one that cannot be represented never fires.
  if (!timeout || *timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    result = co_await receiver.async_receive();
  } else {
    const Clock::time_point deadline = now + *timeout;
    auto race = [&receiver, deadline]()
        -> asio::awaitable<std::variant<base::async::OneShotResult<Json, AgentError>, std::monostate>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      co_return co_await (receiver.async_receive() || timer.async_wait(asio::use_awaitable));
    };
    auto racing = base::async::on_own_strand(race);
    auto first = co_await std::move(racing);
    if (first.index() == 1) {
      take_pending_request(*runtime, id);
      co_return std::unexpected(fmt::format("{} timed out", method));
    }
    result = std::move(std::get<0>(first));
  }
  if (result.has_value()) co_return std::move(result.value());
  if (result.has_error()) co_return std::unexpected(format_agent_error(result.error()));
  co_return std::unexpected(std::string(kExited));
}

asio::awaitable<std::expected<void, std::string>> send_agent_notification(std::shared_ptr<AgentRuntime> runtime,
                                                                          std::string method, Json params) {
  if (!is_runtime_alive(*runtime)) co_return std::unexpected(std::string(kNotRunning));
  co_return co_await write_agent_frame(runtime, acp_notification_frame(method, std::move(params)));
}

void mute_session_updates(AgentRuntime& runtime, std::string_view session_id) {
  runtime.muted_sessions.update([session_id](auto& muted) { muted.emplace(session_id); });
}

void unmute_session_updates(AgentRuntime& runtime, std::string_view session_id) {
  runtime.muted_sessions.update([session_id](auto& muted) { muted.erase(std::string(session_id)); });
}

void forget_mcp_ready(AgentRuntime& runtime, std::string_view session_id) {
  runtime.mcp_ready.update([session_id](auto& ready) { ready.erase(std::string(session_id)); });
}

asio::awaitable<void> wait_for_grok_mcp(std::shared_ptr<AgentRuntime> runtime, std::string brand,
                                        std::string session_id) {
  if (brand != "grok") co_return;
  const Clock::time_point deadline = Clock::now() + runtime->timings.grok_mcp_wait;
  for (;;) {
    // Register before looking, so that a report between the look-up and the wait is not missed.
    const std::uint64_t epoch = runtime->mcp_ready_notify.epoch();
    const bool ready = runtime->mcp_ready.read([&](const auto& set) { return set.contains(session_id); });
    if (ready) co_return;
    if (!is_runtime_alive(*runtime)) break;
    auto race = [&runtime, epoch, deadline]() -> asio::awaitable<std::variant<std::monostate, std::monostate>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      co_return co_await (runtime->mcp_ready_notify.async_wait_after(epoch) || timer.async_wait(asio::use_awaitable));
    };
    auto racing = base::async::on_own_strand(race);
    auto first = co_await std::move(racing);
    if (first.index() == 1) break;
  }
  log_agent_line(fmt::format(
      "[veltrane agent] Grok Build had not connected its MCP servers for {}; going on without waiting", session_id));
}

asio::awaitable<std::expected<void, std::string>> respond_permission(std::shared_ptr<AgentRuntime> runtime,
                                                                     std::string request_id,
                                                                     std::optional<std::string> option_id) {
  const std::optional<Json> id = take_open_request(runtime->pending_permissions, request_id);
  if (!id) co_return std::unexpected(std::string("no pending permission request with that id"));
  post_agent_answer(runtime, acp_result_frame(*id, permission_outcome(option_id)));
  co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<void, std::string>> respond_question(std::shared_ptr<AgentRuntime> runtime,
                                                                   std::string request_id, Json answer) {
  auto result = parse_elicitation_answer(answer);
  if (!result) co_return std::unexpected(std::move(result.error()));
  const std::optional<Json> id = take_open_request(runtime->pending_questions, request_id);
  if (!id) co_return std::unexpected(std::string("no pending question with that id"));
  post_agent_answer(runtime, acp_result_frame(*id, std::move(*result)));
  co_return std::expected<void, std::string>();
}

std::vector<std::string> pending_permission_ids(AgentRuntime& runtime) { return open_request_ids(runtime.pending_permissions); }

std::vector<std::string> pending_question_ids(AgentRuntime& runtime) { return open_request_ids(runtime.pending_questions); }

std::string request_id_text(const Json& id) { return base::dump_json_compact(id); }

bool is_form_elicitation(const Json& params) {
  const Json* mode = member(params, "mode");
  if (mode && mode->is_string() && mode->get_ref<const std::string&>() != "form") return false;
  const Json* schema = member(params, "requestedSchema");
  return schema && schema->is_object();
}

bool is_version_error_update(const Json& params) {
  const Json* update = member(params, "update");
  if (!update) return false;
  const Json* kind = member(*update, "sessionUpdate");
  if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "agent_message_chunk") return false;
  const Json* content = member(*update, "content");
  const Json* text = content ? member(*content, "text") : nullptr;
  if (!text || !text->is_string()) return false;
  return parse_claude_version_error(text->get_ref<const std::string&>()).has_value();
}

}  // namespace veltrane::host
