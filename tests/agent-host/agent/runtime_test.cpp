/*
 * Tests the agent runtime, which exchanges JSON-RPC lines with an adapter process over its stdout
 * and stdin and posts what it reads as AgentEvents on a channel. AgentRuntimeTest spawns a
 * scripted agent: either a fake adapter driven by a scenario of answers per method, or a raw agent
 * that follows a list of steps. It gives the agent's pipes to start_agent_runtime and reads events
 * from the channel's other end. Requests go out through send_agent_request, and the agent's
 * permission and question requests are answered through respond_permission and respond_question.
 * The io_context runs on two threads for the whole test, while the test thread blocks on futures
 * with time limits. The tests cover id matching, time-outs, the per-session bound on requests
 * waiting for the user, muting, MCP readiness waits, bad input and the runtime's end.
 */
#include "agent-host/src/agent/runtime.hpp"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent-host/src/session/agent_session.hpp"
#include "tests/support/acp_agents.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ScriptedAgent;

// An io_context run by two threads for the whole test, an adapter started from a scripted agent,
// and the events its runtime posts. The test thread waits on futures.
class AgentRuntimeTest : public ::testing::Test {
 protected:
  AgentRuntimeTest() {
    // Writing to an agent that has closed its stdin then fails with "Broken pipe", as
    // ReportsAFailedWriteAndGoesOn expects, instead of killing the test process with the signal.
    signal(SIGPIPE, SIG_IGN);
    // The captured log lines are shared by every test, so each test clears them and then sees only
    // its own.
    test::clear_captured_agent_log_lines();
    // The runtime gets the sending half in start(), and the test reads the receiving half.
    auto [tx, rx] = base::async::make_channel<AgentEvent>();
    events_tx_ = std::move(tx);
    events_rx_ = std::move(rx);
    // Two threads, so that the runtime's reading and writing go on while other work waits; work_
    // keeps run() from returning while the context is idle.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Kills the agent first, so that its stdout ends and the runtime's reader sees the end.
  ~AgentRuntimeTest() override {
    if (process_) process_->kill_tree();
    if (runtime_) {
      // Let the reader see the end, so that nothing of the runtime is left running.
      for (auto deadline = std::chrono::steady_clock::now() + 10s;
           is_runtime_alive(*runtime_) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    }
    // The guard goes before stop(), and the threads are joined last, so nothing runs on io_ once
    // the fixture's members are destroyed.
    runtime_.reset();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // The serial defaults to 7, which expect_closed checks. Stderr passes through to the test's own
  // output, and kill_on_drop ends the agent with process_. The runtime takes the agent's stdout
  // and stdin, while process_ keeps the handle used for kill_tree and status.
  void start(const ScriptedAgent& agent, AcpTimings timings = {}, std::uint64_t serial = 7) {
    agent_ = agent;
    base::SpawnOptions options;
    options.program = agent.command.front();
    options.args.assign(agent.command.begin() + 1, agent.command.end());
    options.stderr_mode = base::StdioMode::inherit;
    options.kill_on_drop = true;
    auto spawned = base::AsyncProcess::spawn(io_.get_executor(), options);
    ASSERT_TRUE(spawned) << spawned.error().text();
    process_.emplace(std::move(*spawned));
    runtime_ = start_agent_runtime(io_.get_executor(), std::move(*process_->take_stdout()),
                                   std::move(*process_->take_stdin()), events_tx_, serial, timings);
  }

  // Runs the task on io_'s threads and returns a future that the test thread can wait on.
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

  template <typename T>
  T await(asio::awaitable<T> task, std::chrono::milliseconds limit = 20s) {
    return get(spawn(std::move(task)), limit);
  }

  template <typename T>
  static T get(std::future<T> future, std::chrono::milliseconds limit = 20s) {
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out waiting");
    return future.get();
  }

  // Throws when the channel has ended, so a test waiting for an event that will never come fails
  // instead of hanging.
  AgentEvent next_event() {
    auto event = await(events_rx_.async_receive());
    if (!event) throw std::runtime_error("the event channel ended");
    return std::move(*event);
  }

  // Any other kind of event records a failure with its variant index and returns a null Json.
  Json next_update() {
    auto event = next_event();
    EXPECT_TRUE(std::holds_alternative<AgentUpdateEvent>(event)) << "event kind " << event.index();
    auto* update = std::get_if<AgentUpdateEvent>(&event);
    return update ? update->params : Json();
  }

  // The next event must be the end, carrying the serial 7 given by start() and the reason for a
  // closed stream.
  void expect_closed() {
    auto event = next_event();
    ASSERT_TRUE(std::holds_alternative<AgentClosedEvent>(event)) << "event kind " << event.index();
    EXPECT_EQ(std::get<AgentClosedEvent>(event).serial, 7u);
    EXPECT_EQ(std::get<AgentClosedEvent>(event).reason, "agent stream closed");
  }

  // With no time-out, the request waits until it is answered or the runtime ends.
  std::expected<Json, std::string> request(std::string method, Json params = Json::object(),
                                           std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return await(send_agent_request(runtime_, std::move(method), std::move(params), timeout));
  }

  // The pending requests sit in a guarded table, read here under its lock.
  std::size_t pending_request_count() {
    return runtime_->pending_requests.read([](const auto& table) { return table.size(); });
  }

  // Waits until the raw agent has read `count` lines, and returns them.
  std::vector<std::string> raw_lines(std::size_t count) {
    // Polls every 5 ms for up to 20 s.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      auto lines = test::raw_agent_received_lines(agent_);
      if (lines.size() >= count) return lines;
      std::this_thread::sleep_for(5ms);
    }
    throw std::runtime_error("the agent did not read enough lines");
  }

  asio::io_context io_;
  // Declared after io_ so that io_ exists when this guard is made from it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  AgentEventSender events_tx_;
  base::async::ChannelReceiver<AgentEvent> events_rx_;
  ScriptedAgent agent_;
  std::optional<base::AsyncProcess> process_;
  // Shared, because the send and respond functions take it by shared pointer.
  std::shared_ptr<AgentRuntime> runtime_;
};

// The params of a session/update that carries one text chunk of an agent message.
Json update_params(const char* session, const char* text) {
  return Json{{"sessionId", session},
              {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

// A notification line: it has no id, so the agent expects no answer.
Json notification_line(const Json& params) {
  return Json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", params}};
}

// An id's text is its compact JSON; a string keeps its quotes and escapes, and an object keeps its
// keys in the order given.
TEST(RequestIdText, IsTheCompactJsonOfTheId) {
  EXPECT_EQ(request_id_text(7), "7");
  EXPECT_EQ(request_id_text(nullptr), "null");
  EXPECT_EQ(request_id_text("r\"1"), R"("r\"1")");
  EXPECT_EQ(request_id_text(Json::parse(R"({"b":1,"a":[2]})")), R"({"b":1,"a":[2]})");
}

// Only the exact lower-case "form" counts among string modes, while an absent, null or non-string
// mode counts as form. requestedSchema must be present and an object, and params that are no
// object are never a form.
TEST(IsFormElicitation, NeedsFormModeAndAnObjectSchema) {
  const struct {
    const char* params;
    bool form;
  } cases[] = {
      {R"({"requestedSchema":{}})", true},
      {R"({"mode":"url","requestedSchema":{}})", false},
      {R"({"mode":"Form","requestedSchema":{}})", false},
      {R"({"mode":"form"})", false},
      {R"({"mode":5,"requestedSchema":{}})", true},
      {R"({"mode":null,"requestedSchema":{}})", true},
      {R"({"mode":"form","requestedSchema":[]})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_form_elicitation(Json::parse(c.params)), c.form) << c.params;
}

// Only an agent_message_chunk whose text is a string like the one here counts; a thought chunk
// with the same text, other text, a number as text, params without an update, and null do not.
TEST(IsVersionErrorUpdate, OnlyAgentMessageChunksWithTheText) {
  const std::string text =
      "Claude Code 1.0.3 does not support this model. Update: version 2.0.0 or newer is required.";
  const auto update = [&](const char* kind, Json content) {
    return Json{{"sessionId", "s"}, {"update", {{"sessionUpdate", kind}, {"content", content}}}};
  };
  EXPECT_TRUE(is_version_error_update(update("agent_message_chunk", {{"type", "text"}, {"text", text}})));
  EXPECT_FALSE(is_version_error_update(update("agent_thought_chunk", {{"type", "text"}, {"text", text}})));
  EXPECT_FALSE(is_version_error_update(update("agent_message_chunk", {{"type", "text"}, {"text", "hello"}})));
  EXPECT_FALSE(is_version_error_update(update("agent_message_chunk", {{"type", "text"}, {"text", 5}})));
  EXPECT_FALSE(is_version_error_update(Json{{"sessionId", "s"}}));
  EXPECT_FALSE(is_version_error_update(nullptr));
}

// ---- Against the fake adapter on the official ACP SDK ----

TEST_F(AgentRuntimeTest, TalksToAnSdkAgentFromHandshakeToExit) {
  // The scenario maps each method to what the fake agent does: answer with a result or an error,
  // never answer, wait and exit, or work through an array of per-call steps. session/prompt
  // streams two updates and asks two questions on its first call and never answers its second.
  const Json chunk = update_params("s1", "Looking at a.txt");
  const Json tool_call = Json::parse(
      R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"Edit a.txt","kind":"edit","status":"pending"}})");
  const Json permission = Json::parse(
      R"({"sessionId":"s1","toolCall":{"toolCallId":"t1","title":"Edit a.txt"},)"
      R"("options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"reject","name":"Reject","kind":"reject_once"}]})");
  const Json question = Json::parse(
      R"({"sessionId":"s1","mode":"form","message":"Which name?",)"
      R"("requestedSchema":{"type":"object","properties":{"name":{"type":"string"}},"required":["name"]}})");
  const Json init_result = Json::parse(
      R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"mcpCapabilities":{"http":true,"sse":false}},"authMethods":[]})");
  Json scenario = Json::object();
  scenario["initialize"] = {{"result", init_result}};
  scenario["session/new"] = {{"result", {{"sessionId", "s1"}}}};
  scenario["session/set_mode"] = {
      {"error", {{"code", -32602}, {"message", "Invalid params"}, {"data", {{"message", "no mode named fast"}}}}}};
  scenario["session/close"] = {{"never", true}};
  scenario["session/prompt"] = Json::array(
      {{{"updates", {chunk, tool_call}},
        {"requests", {{{"method", "session/request_permission"}, {"params", permission}},
                      {{"method", "elicitation/create"}, {"params", question}}}},
        {"result", {{"stopReason", "end_turn"}}}},
       {{"never", true}}});
  scenario["session/load"] = {{"delay_ms", 300}, {"exit", 0}};
  const ScriptedAgent agent = test::make_fake_agent(scenario);
  start(agent);

  // The handshake and a session.
  const Json init_params = build_initialize_params("0.1.0", true);
  EXPECT_EQ(request("initialize", init_params), init_result);
  const Json new_params = session_new_params(
      agent.dir.string(), Json::array({Json(session_mcp_server("http://127.0.0.1:9/mcp", "tok", "board", "chat-1"))}),
      {}, std::nullopt);
  EXPECT_EQ(request("session/new", new_params, 20s), (Json{{"sessionId", "s1"}}));

  // A failing request and one that times out; neither ends the runtime.
  EXPECT_EQ(request("session/set_mode", {{"sessionId", "s1"}, {"modeId", "fast"}}, 20s),
            std::unexpected(std::string("agent error -32602: Invalid params: no mode named fast")));
  // The close is never answered, so the 150 ms limit ends it with "<method> timed out".
  EXPECT_EQ(request("session/close", {{"sessionId", "s1"}}, 150ms),
            std::unexpected(std::string("session/close timed out")));
  // Neither the error nor the time-out leaves an entry in the pending table.
  EXPECT_EQ(pending_request_count(), 0u);

  // A prompt that streams updates and asks the user twice before it ends.
  auto prompt = spawn(send_agent_request(
      runtime_, "session/prompt", {{"sessionId", "s1"}, {"prompt", {{{"type", "text"}, {"text", "Edit a.txt"}}}}},
      std::nullopt));
  // Both updates arrive as events, in the order written, before the agent's requests.
  EXPECT_EQ(next_update(), chunk);
  EXPECT_EQ(next_update(), tool_call);

  auto event = next_event();
  ASSERT_TRUE(std::holds_alternative<AgentPermissionEvent>(event));
  // The record is compared as dumped text, so its key order is checked as well as its content.
  const Json permission_record = std::get<AgentPermissionEvent>(event).record;
  // requestId is the text of the agent's own id.
  const std::string permission_id = permission_record["requestId"].get<std::string>();
  Json expected_record = Json::object();
  expected_record["requestId"] = permission_id;
  expected_record["sessionId"] = "s1";
  expected_record["toolCall"] = permission["toolCall"];
  expected_record["options"] = permission["options"];
  EXPECT_EQ(permission_record.dump(), expected_record.dump());
  // The request stays pending until it is answered.
  EXPECT_EQ(pending_permission_ids(*runtime_), std::vector<std::string>{permission_id});
  // The first answer is sent and removes the entry, so a second answer with the same id is
  // refused.
  EXPECT_TRUE(await(respond_permission(runtime_, permission_id, "allow")));
  EXPECT_EQ(await(respond_permission(runtime_, permission_id, "allow")),
            std::unexpected(std::string("no pending permission request with that id")));

  event = next_event();
  ASSERT_TRUE(std::holds_alternative<AgentQuestionEvent>(event));
  const Json question_record = std::get<AgentQuestionEvent>(event).record;
  const std::string question_id = question_record["requestId"].get<std::string>();
  // A question's record has six keys; toolCallId and _meta are null when the agent gave none.
  EXPECT_EQ(question_record.dump(),
            Json::parse(R"({"requestId":")" + question_id +
                        R"(","sessionId":"s1","toolCallId":null,"message":"Which name?","requestedSchema":)" +
                        question["requestedSchema"].dump() + R"(,"_meta":null})")
                .dump());
  // Accepting with content that is no object is refused, and the question stays open.
  EXPECT_EQ(await(respond_question(runtime_, question_id, {{"action", "accept"}, {"content", "Ada"}})),
            std::unexpected(std::string("an accepted answer carries an object")));
  EXPECT_EQ(pending_question_ids(*runtime_), std::vector<std::string>{question_id});
  EXPECT_TRUE(await(respond_question(runtime_, question_id, {{"action", "accept"}, {"content", {{"name", "Ada"}}}})));
  // The prompt's own result arrives only once both user requests are answered.
  EXPECT_EQ(get(std::move(prompt)), (Json{{"stopReason", "end_turn"}}));

  // Two requests outlive the adapter, which exits before answering either.
  auto endless = spawn(send_agent_request(runtime_, "session/prompt",
                                          {{"sessionId", "s1"}, {"prompt", {{{"type", "text"}, {"text", "more"}}}}},
                                          std::nullopt));
  // The scenario makes session/load wait 300 ms and exit, so the 120 s limit never comes into
  // play.
  auto load = spawn(send_agent_request(runtime_, "session/load",
                                       {{"sessionId", "s1"}, {"cwd", agent.dir.string()}, {"mcpServers", Json::array()}},
                                       120'000ms));
  // Both pending requests end with the exit text, not with a time-out.
  EXPECT_EQ(get(std::move(endless)), std::unexpected(std::string("agent exited before responding")));
  EXPECT_EQ(get(std::move(load)), std::unexpected(std::string("agent exited before responding")));
  expect_closed();
  EXPECT_FALSE(is_runtime_alive(*runtime_));
  // Once the runtime has ended, requests and notifications are refused at once.
  EXPECT_EQ(request("session/prompt"), std::unexpected(std::string("agent is not running")));
  EXPECT_EQ(await(send_agent_notification(runtime_, "session/cancel", {{"sessionId", "s1"}})),
            std::unexpected(std::string("agent is not running")));
  // Pending user requests are dropped at the end as well.
  EXPECT_TRUE(pending_permission_ids(*runtime_).empty());
  EXPECT_TRUE(pending_question_ids(*runtime_).empty());

  // What the agent received: our frames exactly, numbered from 1, and our answers under its own ids.
  const auto received = test::fake_agent_received_lines(agent);
  ASSERT_GE(received.size(), 8u);
  // Ids are numbered from 1 in the order requests are sent.
  EXPECT_EQ(received[0], acp_request_frame(1, "initialize", init_params));
  EXPECT_EQ(received[1], acp_request_frame(2, "session/new", new_params));
  EXPECT_EQ(received[2], R"({"jsonrpc":"2.0","id":3,"method":"session/set_mode","params":{"sessionId":"s1","modeId":"fast"}})");
  EXPECT_EQ(received[3], R"({"jsonrpc":"2.0","id":4,"method":"session/close","params":{"sessionId":"s1"}})");
  EXPECT_EQ(received[4], R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"sessionId":"s1","prompt":[{"type":"text","text":"Edit a.txt"}]}})");
  // The answer goes back under the agent's id exactly as it sent it; permission_id is the id's
  // JSON text, so it is spliced in as it stands.
  EXPECT_EQ(received[5], R"({"jsonrpc":"2.0","id":)" + permission_id +
                             R"(,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})");
  EXPECT_EQ(received[6], R"({"jsonrpc":"2.0","id":)" + question_id +
                             R"(,"result":{"action":"accept","content":{"name":"Ada"}}})");
  // The fake agent's journal also records the result it got for each of its requests.
  std::vector<Json> answered;
  for (const auto& entry : test::read_fake_agent_journal(agent))
    if (entry.contains("answered")) answered.push_back(entry);
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[0]["answered"], "session/request_permission");
  EXPECT_EQ(answered[0]["result"], Json::parse(R"({"outcome":{"outcome":"selected","optionId":"allow"}})"));
  EXPECT_EQ(answered[1]["answered"], "elicitation/create");
  EXPECT_EQ(answered[1]["result"], Json::parse(R"({"action":"accept","content":{"name":"Ada"}})"));
}

// ---- Against the raw scripted agent ----

TEST_F(AgentRuntimeTest, LogsLinesThatAreNoMessages) {
  // Blank lines and lines of only spaces and carriage returns are not logged. Other lines are
  // logged with their surrounding spaces and carriage returns trimmed, and "[1,2]" is logged too:
  // valid JSON, but no message.
  start(test::make_raw_agent(Json::array({
      {{"write", "Loading model...\n   \r\n\n  Loading model...  \r\n[1,2]\n"}},
      // A whole message, then a NUL and more text: no message, not forwarded.
      {{"write", notification_line(update_params("s", "nul")).dump() + std::string("\0 x\n", 4)}},
      {{"write_line", notification_line(update_params("s", "marker"))}},
  })));
  // The marker is written last, so by the time it arrives every earlier line has been handled and
  // logged.
  EXPECT_EQ(next_update(), update_params("s", "marker"));
  // The NUL line is logged whole, including the NUL and the text after it, without its line feed.
  EXPECT_EQ(test::captured_agent_log_lines(),
            (std::vector<std::string>{"[veltrane agent] non-protocol output: Loading model...",
                                      "[veltrane agent] non-protocol output: Loading model...",
                                      "[veltrane agent] non-protocol output: [1,2]",
                                      "[veltrane agent] non-protocol output: " +
                                          notification_line(update_params("s", "nul")).dump() +
                                          std::string("\0 x", 3)}));
}

TEST_F(AgentRuntimeTest, MatchesAnswersToRequestsById) {
  // After reading both requests the agent answers an unknown id 41 and answers id 2 before id 1.
  // It then answers id 1 twice, and only the first answer counts. For the third request it sends a
  // string id and a fractional id before the true one, which carries neither result nor error.
  start(test::make_raw_agent(Json::parse(R"([
      {"read": 2},
      {"write_line": {"jsonrpc":"2.0","id":41,"result":"stray"}},
      {"write_line": {"jsonrpc":"2.0","id":2,"result":"second"}},
      {"write_line": {"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Busy","data":"try later"}}},
      {"write_line": {"jsonrpc":"2.0","id":1,"result":"duplicate"}},
      {"read": 1},
      {"write_line": {"jsonrpc":"2.0","id":"3","result":"text id"}},
      {"write_line": {"jsonrpc":"2.0","id":3.0,"result":"fraction id"}},
      {"write_line": {"jsonrpc":"2.0","id":3}}
  ])")));
  // The second request is sent only after this one has taken id 1, so that each knows which answer
  // is its own.
  auto first = spawn(send_agent_request(runtime_, "session/new", {{"n", 1}}, 20s));
  while (runtime_->next_id.load() < 2) std::this_thread::sleep_for(1ms);
  auto second = spawn(send_agent_request(runtime_, "session/new", {{"n", 2}}, 20s));
  // Answered out of order, each gets the answer with its own id.
  EXPECT_EQ(get(std::move(second)), Json("second"));
  // An error's text joins its code, its message and its data.
  EXPECT_EQ(get(std::move(first)), std::unexpected(std::string("agent error -32000: Busy: try later")));
  // A time-out too long for a deadline: no limit.
  EXPECT_EQ(request("session/new", {{"n", 3}}, std::chrono::milliseconds::max()), Json(nullptr));
  // The stray answer and the duplicate leave nothing pending.
  EXPECT_EQ(pending_request_count(), 0u);
  // Responses whose id is no unsigned integer are no messages at all.
  EXPECT_EQ(test::captured_agent_log_lines(),
            (std::vector<std::string>{
                R"([veltrane agent] non-protocol output: {"jsonrpc":"2.0","id":"3","result":"text id"})",
                R"([veltrane agent] non-protocol output: {"jsonrpc":"2.0","id":3.0,"result":"fraction id"})"}));
}

TEST_F(AgentRuntimeTest, AnswersOrRecordsTheAgentsRequests) {
  // The agent sends, in order: a method the client does not support, three elicitations that are
  // no forms, a session/update under an id, a permission request without an id, a numbered
  // permission request, one with a string id, and two form questions.
  start(test::make_raw_agent(Json::parse(R"([
      {"write_line": {"jsonrpc":"2.0","id":3,"method":"fs/read_text_file","params":{"path":"/etc/hosts"}}},
      {"write_line": {"jsonrpc":"2.0","id":4,"method":"elicitation/create","params":{"mode":"url","url":"https://x","requestedSchema":{}}}},
      {"write_line": {"jsonrpc":"2.0","id":5,"method":"elicitation/create","params":{"mode":"Form","requestedSchema":{}}}},
      {"write_line": {"jsonrpc":"2.0","id":6,"method":"elicitation/create","params":{"requestedSchema":[]}}},
      {"write_line": {"jsonrpc":"2.0","id":"u1","method":"session/update","params":{"sessionId":"s"}}},
      {"write_line": {"jsonrpc":"2.0","method":"session/request_permission","params":{"sessionId":"s"}}},
      {"write_line": {"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"options":[{"optionId":"allow"}],"toolCall":{"toolCallId":"t"},"sessionId":"s"}}},
      {"write_line": {"jsonrpc":"2.0","id":"r1","method":"session/request_permission","params":{"sessionId":"s"}}},
      {"write_line": {"jsonrpc":"2.0","id":8,"method":"elicitation/create","params":{"sessionId":"s","message":"Name?","requestedSchema":{"type":"object"}}}},
      {"write_line": {"jsonrpc":"2.0","id":9,"method":"elicitation/create","params":{"_meta":{"k":1},"mode":"form","sessionId":"s","toolCallId":"t","message":"m","requestedSchema":{}}}}
  ])")));
  // Names the kind of the next event and dumps its record; any other kind yields "other".
  auto kinds_and_records = [&] {
    auto event = next_event();
    if (auto* p = std::get_if<AgentPermissionEvent>(&event)) return "permission " + p->record.dump();
    if (auto* q = std::get_if<AgentQuestionEvent>(&event)) return "question " + q->record.dump();
    return std::string("other");
  };
  // The unsupported method, the three non-form elicitations, the session/update with an id and the
  // permission request without an id raise no event; only the two permissions and the two
  // questions do.
  EXPECT_EQ(kinds_and_records(),
            R"(permission {"requestId":"7","sessionId":"s","toolCall":{"toolCallId":"t"},"options":[{"optionId":"allow"}]})");
  // A string id's requestId keeps its quotes, and the missing toolCall and options are null.
  EXPECT_EQ(kinds_and_records(),
            R"(permission {"requestId":"\"r1\"","sessionId":"s","toolCall":null,"options":null})");
  EXPECT_EQ(kinds_and_records(),
            R"(question {"requestId":"8","sessionId":"s","toolCallId":null,"message":"Name?","requestedSchema":{"type":"object"},"_meta":null})");
  EXPECT_EQ(kinds_and_records(),
            R"(question {"requestId":"9","sessionId":"s","toolCallId":"t","message":"m","requestedSchema":{},"_meta":{"k":1}})");

  // Sorted, because the listing's order is not what is being checked.
  auto permissions = pending_permission_ids(*runtime_);
  std::sort(permissions.begin(), permissions.end());
  EXPECT_EQ(permissions, (std::vector<std::string>{"\"r1\"", "7"}));
  auto questions = pending_question_ids(*runtime_);
  std::sort(questions.begin(), questions.end());
  EXPECT_EQ(questions, (std::vector<std::string>{"8", "9"}));

  // Ids are matched by their JSON text, so "r1" without quotes finds nothing.
  EXPECT_EQ(await(respond_permission(runtime_, "r1", std::nullopt)),
            std::unexpected(std::string("no pending permission request with that id")));
  // No option chosen is sent as a cancelled outcome.
  EXPECT_TRUE(await(respond_permission(runtime_, "\"r1\"", std::nullopt)));
  EXPECT_TRUE(await(respond_permission(runtime_, "7", "allow")));
  // Questions and permissions are kept apart, so a permission's id is no question's id.
  EXPECT_EQ(await(respond_question(runtime_, "7", {{"action", "decline"}})),
            std::unexpected(std::string("no pending question with that id")));
  // The action is matched exactly, so "Accept" is refused.
  EXPECT_EQ(await(respond_question(runtime_, "8", {{"action", "Accept"}})),
            std::unexpected(std::string("an answer is accept, decline or cancel")));
  // A decline is sent without the content it was given.
  EXPECT_TRUE(await(respond_question(runtime_, "8", {{"action", "decline"}, {"content", {{"x", 1}}}})));
  EXPECT_TRUE(await(respond_question(runtime_, "9", {{"action", "accept"}, {"content", {{"name", "Ada"}}}})));
  EXPECT_TRUE(pending_permission_ids(*runtime_).empty());
  EXPECT_TRUE(pending_question_ids(*runtime_).empty());

  // Nine answers, in the order the requests arrived. The permission request without an id got
  // none; the non-form elicitations were declined at once; and the unsupported methods were
  // refused with -32601.
  EXPECT_EQ(raw_lines(9), (std::vector<std::string>{
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"client does not support fs/read_text_file"}})",
      R"({"jsonrpc":"2.0","id":4,"result":{"action":"decline"}})",
      R"({"jsonrpc":"2.0","id":5,"result":{"action":"decline"}})",
      R"({"jsonrpc":"2.0","id":6,"result":{"action":"decline"}})",
      R"({"jsonrpc":"2.0","id":"u1","error":{"code":-32601,"message":"client does not support session/update"}})",
      R"({"jsonrpc":"2.0","id":"r1","result":{"outcome":{"outcome":"cancelled"}}})",
      R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})",
      R"({"jsonrpc":"2.0","id":8,"result":{"action":"decline"}})",
      R"({"jsonrpc":"2.0","id":9,"result":{"action":"accept","content":{"name":"Ada"}}})",
  }));
}

// A flood of questions for the user: past the bound of its session each is refused at once, and
// only the first refusal of a burst is logged; other sessions are not held to it.
TEST_F(AgentRuntimeTest, RefusesRequestsPastTheBoundOfTheirSession) {
  // A permission request without an id; the burst step sends it 20 times, and the ids that come
  // back show that it numbers them 1 to 20.
  const Json permission = {{"jsonrpc", "2.0"}, {"method", "session/request_permission"},
                           {"params", {{"sessionId", "a"}, {"toolCall", {{"toolCallId", "t"}}}}}};
  // Elicitations get an empty object schema, so they count as forms.
  const auto request = [](const char* method, Json id, const char* session) {
    Json params = {{"sessionId", session}};
    if (std::string_view(method) == "elicitation/create") params["requestedSchema"] = Json::object();
    return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
  };
  start(test::make_raw_agent(Json::array({
      {{"burst", permission}, {"times", 20}},
      {{"write_line", request("elicitation/create", 21, "a")}},
      {{"write_line", request("session/request_permission", 30, "b")}},
      {{"write_line", request("elicitation/create", 31, "b")}},
      // An open id asked again replaces its entry: not refused although the session is full.
      {{"write_line", request("session/request_permission", 2, "a")}},
      {{"read", 5}},  // the five refusals
      {{"read", 1}},  // the answer to request 1
      {{"write_line", request("elicitation/create", 40, "a")}},
      {{"write_line", request("session/request_permission", 41, "a")}},
  })));
  // Returns the kind and requestId of the next event.
  const auto request_id_of = [&] {
    auto event = next_event();
    if (auto* p = std::get_if<AgentPermissionEvent>(&event)) return "permission " + p->record["requestId"].get<std::string>();
    if (auto* q = std::get_if<AgentQuestionEvent>(&event)) return "question " + q->record["requestId"].get<std::string>();
    return std::string("other");
  };
  std::vector<std::string> forwarded;
  // Nineteen forwarded: the first 16 of session a, the two of session b, and id 2 asked again.
  for (int i = 0; i < 19; ++i) forwarded.push_back(request_id_of());
  std::vector<std::string> expected;
  for (int id = 1; id <= 16; ++id) expected.push_back("permission " + std::to_string(id));
  expected.insert(expected.end(), {"permission 30", "question 31", "permission 2"});
  EXPECT_EQ(forwarded, expected);

  // The refusal names the bound of 16.
  const auto refusal = [](int id) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32000,"message":"too many open requests: at most 16 may wait for the user at once"}}}})",
                       id);
  };
  // Ids 17 to 21 are refused: the bound counts permissions and questions of a session together.
  EXPECT_EQ(raw_lines(5), (std::vector<std::string>{refusal(17), refusal(18), refusal(19), refusal(20), refusal(21)}));
  const std::string logged =
      "[veltrane agent] session a already has 16 requests waiting for the user; refusing more until some are answered";
  // One log line for the whole run of five refusals.
  EXPECT_EQ(test::captured_agent_log_lines(), (std::vector<std::string>{logged}));
  // Id 2 asked again replaced its own entry, so session a still holds 16.
  EXPECT_EQ(pending_permission_ids(*runtime_).size(), 17u);  // sixteen of a, one of b
  EXPECT_EQ(pending_question_ids(*runtime_).size(), 1u);

  // One answered: room for one more, and the next burst is logged again.
  EXPECT_TRUE(await(respond_permission(runtime_, "1", std::nullopt)));
  // Question 40 takes the freed place, so 41 is refused, and being the first refusal of a new
  // burst it is logged again.
  EXPECT_EQ(request_id_of(), "question 40");
  const auto lines = raw_lines(7);
  EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","id":1,"result":{"outcome":{"outcome":"cancelled"}}})");
  EXPECT_EQ(lines[6], refusal(41));
  EXPECT_EQ(test::captured_agent_log_lines(), (std::vector<std::string>{logged, logged}));
}

TEST_F(AgentRuntimeTest, DropsUpdatesOfMutedSessionsAndVersionErrors) {
  const std::string version_error =
      "Claude Code 1.0.3 does not support this model; version 2.0.1 or newer is required";
  // A thought chunk carrying the version text; it is not dropped.
  Json thought = update_params("s2", version_error.c_str());
  thought["update"]["sessionUpdate"] = "agent_thought_chunk";
  // An update without a sessionId cannot be muted, and it is forwarded.
  Json no_session = update_params("s2", "no session");
  no_session.erase("sessionId");
  // The agent writes only after reading the first cancel, so the muting is in place when its lines
  // arrive, and it writes the last line only after reading the second cancel.
  start(test::make_raw_agent(Json::array({
      {{"read", 1}},
      {{"write_line", notification_line(update_params("s1", "muted"))}},
      {{"write_line", notification_line(no_session)}},
      {{"write_line", notification_line(update_params("s2", version_error.c_str()))}},
      {{"write_line", notification_line(thought)}},
      {{"write_line", {{"jsonrpc", "2.0"}, {"method", "session/other"}, {"params", {{"sessionId", "s2"}}}}}},
      {{"read", 1}},
      {{"write_line", notification_line(update_params("s1", "heard"))}},
  })));
  // Muted twice, yet unmuted once below, after which the session is heard again, so muting is not
  // counted.
  mute_session_updates(*runtime_, "s1");
  mute_session_updates(*runtime_, "s1");
  // This notification lets the agent start writing.
  EXPECT_TRUE(await(send_agent_notification(runtime_, "session/cancel", {{"sessionId", "s1"}})));
  // The muted update and the version-error message are dropped; session/other raises no event,
  // since the next update after the thought is the one from after the unmute.
  EXPECT_EQ(next_update(), no_session);
  EXPECT_EQ(next_update(), thought);
  unmute_session_updates(*runtime_, "s1");
  EXPECT_TRUE(await(send_agent_notification(runtime_, "session/cancel", {{"sessionId", "s1"}})));
  EXPECT_EQ(next_update(), update_params("s1", "heard"));
  // A notification goes out with no id.
  EXPECT_EQ(raw_lines(2)[0], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})");
}

TEST_F(AgentRuntimeTest, WaitsForGrokMcpReports) {
  // Among the agent's readiness notices, only `_x.ai/mcp_initialized` with a string sessionId of
  // s1 counts; the other method names and the numeric sessionId are ignored, and a repeated notice
  // does no harm.
  start(test::make_raw_agent(Json::parse(R"([
      {"read": 1},
      {"write_line": {"jsonrpc":"2.0","method":"/mcp_initialized","params":{"sessionId":"s1"}}},
      {"write_line": {"jsonrpc":"2.0","method":"_y.ai/mcp_initialized","params":{"sessionId":"s1"}}},
      {"write_line": {"jsonrpc":"2.0","method":"_x.ai/mcp_initialized","params":{"sessionId":5}}},
      {"sleep_ms": 100},
      {"write_line": {"jsonrpc":"2.0","method":"_x.ai/mcp_initialized","params":{"sessionId":"s1"}}},
      {"write_line": {"jsonrpc":"2.0","method":"_x.ai/mcp_initialized","params":{"sessionId":"s1"}}},
      {"write_line": {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"marker"}}},
      {"read": 1},
      {"sleep_ms": 100},
      {"close_stdout": true}
  ])")));
  // For a tool other than "grok" the wait returns at once.
  await(wait_for_grok_mcp(runtime_, "claude", "s1"));
  // Waits until the notice for s1 arrives.
  auto waiting = spawn(wait_for_grok_mcp(runtime_, "grok", "s1"));
  // The agent reads this line before it writes its notices.
  EXPECT_TRUE(await(send_agent_notification(runtime_, "go", nullptr)));
  get(std::move(waiting), 10s);
  // The notices raised no update events: the marker is the next one.
  EXPECT_EQ(next_update(), (Json{{"sessionId", "marker"}}));
  // Only s1 is recorded as ready, once.
  EXPECT_EQ(runtime_->mcp_ready.get(), (std::unordered_set<std::string>{"s1"}));
  // Already ready: this wait returns at once.
  await(wait_for_grok_mcp(runtime_, "grok", "s1"));
  // Nothing logged while the waits succeeded.
  EXPECT_TRUE(test::captured_agent_log_lines().empty());

  // The end of the runtime wakes a waiter at once.
  auto orphan = spawn(wait_for_grok_mcp(runtime_, "grok", "s2"));
  EXPECT_TRUE(await(send_agent_notification(runtime_, "go", nullptr)));
  get(std::move(orphan), 10s);
  expect_closed();
  // The waiter woken by the end logs that it goes on without waiting.
  EXPECT_EQ(test::captured_agent_log_lines(),
            std::vector<std::string>{
                "[veltrane agent] Grok Build had not connected its MCP servers for s2; going on without waiting"});
  // Forgetting s1 leaves the set empty.
  forget_mcp_ready(*runtime_, "s1");
  EXPECT_TRUE(runtime_->mcp_ready.get().empty());
}

TEST_F(AgentRuntimeTest, GivesUpOnGrokMcpAfterItsWait) {
  // The agent sends nothing, so the wait lasts the whole 100 ms grok_mcp_wait and then logs.
  start(test::make_raw_agent(Json::array()), AcpTimings{.grok_mcp_wait = 100ms});
  const auto started = std::chrono::steady_clock::now();
  await(wait_for_grok_mcp(runtime_, "grok", "s1"), 10s);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_EQ(test::captured_agent_log_lines(),
            std::vector<std::string>{
                "[veltrane agent] Grok Build had not connected its MCP servers for s1; going on without waiting"});
}

TEST_F(AgentRuntimeTest, EndsOnInvalidUtf8) {
  // A whole message, but one of its texts holds an encoded surrogate.
  start(test::make_raw_agent(Json::parse(R"([{"read": 1}, {"write_hex":
      "7b226a736f6e727063223a22322e30222c226d6574686f64223a2273657373696f6e2f757064617465222c22706172616d73223a7b2274223a22eda080227d7d0a"},
      {"wait_stdin_eof": true}])")));
  // The request was sent before the bad line ended the runtime, so it fails with the exit text.
  EXPECT_EQ(request("session/prompt"), std::unexpected(std::string("agent exited before responding")));
  expect_closed();
  EXPECT_EQ(test::captured_agent_log_lines(),
            std::vector<std::string>{"[veltrane agent] read error: stream did not contain valid UTF-8"});
  // After the end, requests are refused at once.
  EXPECT_EQ(request("session/prompt"), std::unexpected(std::string("agent is not running")));
}

TEST_F(AgentRuntimeTest, EndsOnInvalidUtf8AfterANulThatEndsTheMessage) {
  // The JSON reader stops at the NUL after a whole message; the bytes after it still count.
  start(test::make_raw_agent(Json::parse(R"([{"write_hex":
      "7b226a736f6e727063223a22322e30222c226d6574686f64223a2273657373696f6e2f757064617465222c22706172616d73223a7b2273657373696f6e4964223a2273227d7d00ff0a"},
      {"wait_stdin_eof": true}])")));
  // The line holds a whole message, yet the runtime ends with the UTF-8 read error and no update
  // is posted.
  expect_closed();
  EXPECT_EQ(test::captured_agent_log_lines(),
            std::vector<std::string>{"[veltrane agent] read error: stream did not contain valid UTF-8"});
}

TEST_F(AgentRuntimeTest, ReadsVeryLongLines) {
  // One message line of over three million bytes, written in parts, with its stdout closed before
  // any line feed.
  start(test::make_raw_agent(Json::parse(R"([
      {"write": "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":\"s\",\"text\":\""},
      {"repeat": "x", "times": 3000000},
      {"write": "\"}}"},
      {"close_stdout": true}
  ])")));
  // The last line has no line feed: the end of the stream ends it.
  const Json params = next_update();
  // The whole text arrives as one update.
  EXPECT_EQ(params["text"].get<std::string>().size(), 3'000'000u);
  expect_closed();
}

TEST_F(AgentRuntimeTest, EndsWhenTheAgentClosesItsOutputButLivesOn) {
  // The agent asks one permission, reads our two requests and closes its stdout, but its process
  // keeps running.
  start(test::make_raw_agent(Json::parse(R"([
      {"write_line": {"jsonrpc":"2.0","id":1,"method":"session/request_permission","params":{}}},
      {"read": 2},
      {"close_stdout": true}
  ])")));
  EXPECT_EQ(std::get<AgentPermissionEvent>(next_event()).record["requestId"], "1");
  auto first = spawn(send_agent_request(runtime_, "session/prompt", Json::object(), std::nullopt));
  auto second = spawn(send_agent_request(runtime_, "session/load", Json::object(), 60'000ms));
  // Both requests end with the exit text once the agent's stdout has closed.
  EXPECT_EQ(get(std::move(first)), std::unexpected(std::string("agent exited before responding")));
  EXPECT_EQ(get(std::move(second)), std::unexpected(std::string("agent exited before responding")));
  expect_closed();
  // The open permission request is dropped at the end.
  EXPECT_TRUE(pending_permission_ids(*runtime_).empty());
  EXPECT_EQ(pending_request_count(), 0u);
  EXPECT_EQ(request("session/prompt"), std::unexpected(std::string("agent is not running")));
  // The two requests took ids 1 and 2, and the request refused after the end took none.
  EXPECT_EQ(runtime_->next_id.load(), 3u);  // the refused request took no id
  // Only the end was told, once, and the process still runs.
  EXPECT_FALSE(events_rx_.try_receive());
  // An empty status means the process has not exited: the runtime ended on the closed stream
  // alone.
  EXPECT_FALSE(process_->status());
}

TEST_F(AgentRuntimeTest, KeepsRecordingWhenTheHostStopsListening) {
  start(test::make_raw_agent(Json::parse(R"([
      {"read": 1},
      {"write_line": {"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{"sessionId":"s"}}},
      {"write_line": {"jsonrpc":"2.0","id":1,"result":"still reading"}}
  ])")));
  // With the receiver closed, events cannot be delivered, yet answers are still matched and
  // permission requests still recorded.
  events_rx_.close();
  EXPECT_EQ(request("session/new", Json::object(), 20s), Json("still reading"));
  EXPECT_EQ(pending_permission_ids(*runtime_), std::vector<std::string>{"5"});
}

TEST_F(AgentRuntimeTest, ReportsAFailedWriteAndGoesOn) {
  // The agent closes its stdin and then writes one update, so once that update has been read every
  // write of ours fails.
  start(test::make_raw_agent(Json::array({
      {{"close_stdin", true}},
      {{"write_line", notification_line(update_params("s", "stdin closed"))}},
  })));
  next_update();
  const auto first = request("session/new", Json::object(), 20s);
  ASSERT_FALSE(first);
  // The write error is returned with the system's text.
  EXPECT_EQ(first.error(), "agent write failed: Broken pipe");
  // The failed request leaves no pending entry, and the runtime stays alive, since its reading
  // goes on.
  EXPECT_EQ(pending_request_count(), 0u);
  EXPECT_TRUE(is_runtime_alive(*runtime_));
  EXPECT_EQ(await(send_agent_notification(runtime_, "session/cancel", Json::object())),
            std::unexpected(std::string("agent write failed: Broken pipe")));
  EXPECT_FALSE(request("session/new"));
  // The two requests took ids 1 and 2; the notification took none.
  EXPECT_EQ(runtime_->next_id.load(), 3u);
}

TEST_F(AgentRuntimeTest, DropsALateAnswerAfterATimeOut) {
  // The agent answers the first request only after 800 ms, long after its 100 ms limit, and
  // answers the second at once.
  start(test::make_raw_agent(Json::parse(R"([
      {"read": 1},
      {"sleep_ms": 800},
      {"write_line": {"jsonrpc":"2.0","id":1,"result":"late"}},
      {"read": 1},
      {"write_line": {"jsonrpc":"2.0","id":2,"result":"on time"}}
  ])")));
  const auto started = std::chrono::steady_clock::now();
  // The caller gets the time-out after at least its 100 ms limit.
  EXPECT_EQ(request("session/close", {{"sessionId", "s"}}, 100ms),
            std::unexpected(std::string("session/close timed out")));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  // The entry goes at the time-out, so the late answer matches nothing and is dropped.
  EXPECT_EQ(pending_request_count(), 0u);
  // The next request gets its own answer, not the late one.
  EXPECT_EQ(request("session/new", Json::object(), 20s), Json("on time"));
  EXPECT_EQ(raw_lines(2)[0], R"({"jsonrpc":"2.0","id":1,"method":"session/close","params":{"sessionId":"s"}})");
}

TEST_F(AgentRuntimeTest, CountsATimeOutFromTheEndOfTheWrite) {
  start(test::make_raw_agent(Json::array()));
  // Holding the writer's lock keeps the request's line from being written.
  auto guard = runtime_->writer.try_lock();
  ASSERT_TRUE(guard);
  const auto started = std::chrono::steady_clock::now();
  auto closing = spawn(send_agent_request(runtime_, "session/close", {{"sessionId", "s"}}, 200ms));
  std::this_thread::sleep_for(300ms);
  // The request is in the pending table before its line is written.
  EXPECT_EQ(pending_request_count(), 1u);  // registered before its line goes out
  // Releasing the lock lets the line go out, and the 200 ms limit starts from there.
  guard->release();
  EXPECT_EQ(get(std::move(closing)), std::unexpected(std::string("session/close timed out")));
  // The 300 ms spent waiting for the writer do not count against the 200 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_EQ(pending_request_count(), 0u);
}

TEST_F(AgentRuntimeTest, KeepsAnAbandonedRequestUntilItsAnswer) {
  // The agent answers only after reading all three requests, so the first two are answered after
  // their callers have left.
  start(test::make_raw_agent(Json::parse(R"([
      {"read": 3},
      {"write_line": {"jsonrpc":"2.0","id":1,"result":"for nobody"}},
      {"write_line": {"jsonrpc":"2.0","id":2,"result":"for nobody either"}},
      {"write_line": {"jsonrpc":"2.0","id":3,"result":"for the third"}}
  ])")));
  using namespace boost::asio::experimental::awaitable_operators;
  // Without a time-out of its own, and with one far off: the caller's timer wins either way, and
  // its cancellation reaches the request's own wait at once.
  auto abandon = [this](std::optional<std::chrono::milliseconds> timeout) -> asio::awaitable<bool> {
    // This 50 ms timer ends the wait before any answer can come.
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto first = co_await (send_agent_request(runtime_, "initialize", Json::object(), timeout) ||
                           timer.async_wait(asio::use_awaitable));
    // Index 1 means the timer finished first.
    co_return first.index() == 1;
  };
  // `||` runs on a strand: its halves must not complete and cancel each other on two threads.
  EXPECT_TRUE(get(asio::co_spawn(asio::make_strand(io_), abandon(std::nullopt), asio::use_future), 5s));
  // The abandoned request keeps its entry until the agent answers it.
  EXPECT_EQ(pending_request_count(), 1u);
  EXPECT_TRUE(get(asio::co_spawn(asio::make_strand(io_), abandon(60'000ms), asio::use_future), 5s));
  EXPECT_EQ(pending_request_count(), 2u);
  // The third request's answer arrives after the two for nobody, which are matched and dropped,
  // leaving nothing pending.
  EXPECT_EQ(request("session/new"), Json("for the third"));
  EXPECT_EQ(pending_request_count(), 0u);
}

TEST_F(AgentRuntimeTest, WritesConcurrentRequestsWholeAndMatchesTheirAnswers) {
  // Each request carries 70,000 padding bytes, so concurrent writes interleaving within a line
  // would break the frames.
  constexpr int kRequests = 40;
  Json script = Json::array();
  // The raw agent answers "ok" once per line it reads.
  for (int i = 0; i < kRequests; ++i) script.push_back({{"answer", "ok"}});
  start(test::make_raw_agent(script));
  std::vector<std::future<std::expected<Json, std::string>>> requests;
  for (int i = 0; i < kRequests; ++i)
    requests.push_back(spawn(send_agent_request(runtime_, "session/prompt",
                                                {{"n", i}, {"pad", std::string(70'000, 'a' + i % 26)}}, 20'000ms)));
  for (auto& answer : requests) EXPECT_EQ(get(std::move(answer)), Json("ok"));
  std::vector<std::uint64_t> ids;
  for (const auto& line : raw_lines(kRequests)) {
    auto message = Json::parse(line);
    // Each line read is one whole frame, equal to the frame built from its own id and params.
    EXPECT_EQ(line, acp_request_frame(message["id"], "session/prompt", message["params"]));
    ids.push_back(message["id"]);
  }
  // Sorted, the ids run from 1 to 40, each once.
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(ids[i], static_cast<std::uint64_t>(i + 1));
}

TEST_F(AgentRuntimeTest, NoRequestOutlivesTheEndUnanswered) {
  // The agent reads one line and exits while 300 requests are being sent.
  start(test::make_raw_agent(Json::parse(R"([{"read": 1}, {"exit": 0}])")));
  std::vector<std::future<std::expected<Json, std::string>>> requests;
  for (int i = 0; i < 300; ++i)
    requests.push_back(spawn(send_agent_request(runtime_, "session/prompt", {{"n", i}}, std::nullopt)));
  for (auto& answer : requests) {
    auto result = get(std::move(answer), 20s);
    ASSERT_FALSE(result);
    // Each request ends in one of three ways depending on when it met the end: pending when the
    // agent exited, refused after the runtime ended, or failing its write.
    EXPECT_TRUE(result.error() == "agent exited before responding" || result.error() == "agent is not running" ||
                result.error().starts_with("agent write failed: "))
        << result.error();
  }
  expect_closed();
}

// The adapter's own lines, as it writes them.
Json update_frame(const char* session, const char* text) {
  // The same line as notification_line(update_params(session, text)).
  return Json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", update_params(session, text)}};
}

// An adapter that writes far more than its pipe holds before it reads again (as one that writes
// synchronously does), while a long frame of ours waits for it to read: the reader's own answer to
// its request never waits behind that frame, so its output is read to the end, and then it reads
// both.
TEST_F(AgentRuntimeTest, AnswersTheAgentsRequestsWithoutWaitingForTheWriter) {
  // The agent first sleeps 500 ms so that our 1 MiB request is being written, then sends a request
  // of its own and 20,000 updates before it reads.
  start(test::make_raw_agent(Json::array({
      {{"sleep_ms", 500}},
      {{"write_line", {{"jsonrpc", "2.0"}, {"id", 5}, {"method", "terminal/create"}, {"params", {{"sessionId", "s"}}}}}},
      {{"write_many", update_frame("s", "streamed text").dump() + "\n"}, {"times", 20'000}},
      {{"read", 2}},
      {{"write_line", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", "read it all"}}}},
  })));
  // A 1 MiB line, far more than a pipe can hold while the agent is not reading.
  auto long_request = spawn(send_agent_request(runtime_, "session/prompt", {{"pad", std::string(1 << 20, 'p')}}, std::nullopt));
  EXPECT_EQ(get(std::move(long_request), 60s), Json("read it all"));
  // The long request was read first, then the refusal of the agent's terminal/create, which was
  // queued rather than written by the reader.
  const auto lines = raw_lines(2);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"client does not support terminal/create"}})");
  // All 20,000 updates were read and forwarded, in order.
  for (int i = 0; i < 20'000; ++i) ASSERT_EQ(next_update()["update"]["content"]["text"], "streamed text") << i;
}

// An adapter that sends requests and never reads our answers: its reader stops once the answers
// not yet written reach their bound, instead of keeping them all, and the runtime still ends with
// the adapter.
TEST_F(AgentRuntimeTest, StopsReadingAnAgentThatLeavesItsAnswersUnread) {
  // 30,000 requests are sent and none of the answers is ever read, followed by an update that
  // should never be read.
  start(test::make_raw_agent(Json::array({
      {{"burst", {{"jsonrpc", "2.0"}, {"method", "terminal/create"}, {"params", Json::object()}}}, {"times", 30'000}},
      {{"write_line", update_frame("s", "after the requests")}},
      {{"sleep_ms", 600'000}},
  })));
  // The bytes of answers queued but not yet written.
  auto queued = [this] { return runtime_->answer_bytes.load(); };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Waits up to 30 s for the queue to reach its bound.
  while (queued() < kMostQueuedAnswerBytes && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(queued(), kMostQueuedAnswerBytes);
  // One answer past the bound at most, and the line after the requests is not read.
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(10ms);
    // For 300 ms the queue stays below the bound plus 200 bytes, so reading has stopped.
    EXPECT_LT(queued(), kMostQueuedAnswerBytes + 200);
  }
  // The update written after the requests was never read.
  EXPECT_FALSE(events_rx_.try_receive());
  // Killing the agent ends the runtime even while its reader is held back.
  process_->kill_tree();
  expect_closed();
  EXPECT_FALSE(is_runtime_alive(*runtime_));
}

}  // namespace
}  // namespace veltrane::host
