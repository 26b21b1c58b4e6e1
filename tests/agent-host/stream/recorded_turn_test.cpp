// A recorded turn streamed by the SDK fake agent during `session/prompt`, delivered by the real
// ACP runtime, folded into the streaming assistant message and settled; the agent's permission
// requests go through the automatic answers and, when asked, the approval message.
#include <signal.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent-host/src/agent/runtime.hpp"
#include "agent-host/src/session/agent_session.hpp"
#include "agent-host/src/stream/message.hpp"
#include "agent-host/src/stream/permission.hpp"
#include "tests/support/acp_agents.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Reads a fixture by absolute path under the source tree given by VELTRANE_SOURCE_DIR, so the test
// doesn't depend on the working directory.
Json read_fixture(const char* name) {
  std::ifstream in(std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/stream/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// Waits at most 60 seconds, so a stalled agent or runtime fails the test with an exception instead
// of hanging it; future.get also rethrows any exception the task raised.
template <typename T>
T get(std::future<T> future) {
  if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("timed out waiting");
  return future.get();
}

class RecordedTurnTest : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE keeps a write to an agent that has exited from killing the test process. Two
  // threads run io_, and the work guard, built from io_ before this body runs, keeps their run()
  // calls from returning while no work is queued.
  RecordedTurnTest() {
    signal(SIGPIPE, SIG_IGN);
    auto [tx, rx] = base::async::make_channel<AgentEvent>();
    events_tx_ = std::move(tx);
    events_rx_ = std::move(rx);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Teardown runs in order: kill the agent's process tree, give the runtime up to 10 seconds
  // (polled every 5 ms) to stop, and drop it. Only then is the guard released and io_ stopped, so
  // both threads' run() calls return and can be joined.
  ~RecordedTurnTest() override {
    if (process_) process_->kill_tree();
    if (runtime_) {
      for (auto deadline = std::chrono::steady_clock::now() + 10s;
           is_runtime_alive(*runtime_) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    }
    runtime_.reset();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Spawns the scripted agent from its command line, with stderr inherited so the agent's errors
  // show in the test log. The child's stdout and stdin go to the runtime, which sends its events
  // into events_tx_. If spawning fails, the ASSERT returns from start early and leaves runtime_
  // null.
  void start(const test::ScriptedAgent& agent) {
    base::SpawnOptions options;
    options.program = agent.command.front();
    options.args.assign(agent.command.begin() + 1, agent.command.end());
    options.stderr_mode = base::StdioMode::inherit;
    options.kill_on_drop = true;
    auto spawned = base::AsyncProcess::spawn(io_.get_executor(), options);
    ASSERT_TRUE(spawned) << spawned.error().text();
    process_.emplace(std::move(*spawned));
    runtime_ = start_agent_runtime(io_.get_executor(), std::move(*process_->take_stdout()),
                                   std::move(*process_->take_stdin()), events_tx_, 1);
  }

  // Runs a coroutine on io_ and blocks the test thread for its result under the same 60 second
  // limit.
  template <typename T>
  T await(asio::awaitable<T> task) {
    return get(asio::co_spawn(io_, std::move(task), asio::use_future));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  AgentEventSender events_tx_;
  base::async::ChannelReceiver<AgentEvent> events_rx_;
  std::optional<base::AsyncProcess> process_;
  std::shared_ptr<AgentRuntime> runtime_;
};

TEST_F(RecordedTurnTest, SettlesToTheExpectedMessage) {
  const Json turn = read_fixture("recorded_turn.json");
  Json scenario = Json::object();
  // The fake agent answers session/new with session s1; during session/prompt it plays the
  // fixture's steps, then ends with end_turn.
  scenario["session/new"] = {{"result", {{"sessionId", "s1"}}}};
  scenario["session/prompt"] = {{"steps", turn["steps"]}, {"result", {{"stopReason", "end_turn"}}}};
  const test::ScriptedAgent agent = test::make_fake_agent(scenario);
  start(agent);

  ASSERT_TRUE(await(send_agent_request(runtime_, "initialize", build_initialize_params("0.1.0", true), 60s)));
  ASSERT_TRUE(await(send_agent_request(
      runtime_, "session/new",
      session_new_params(agent.dir.string(), Json::array(), {}, std::nullopt), 60s)));
  // The prompt is spawned rather than awaited because it completes only after the loop below has
  // answered every permission request in the steps; awaiting it here would stall until the
  // timeout.
  auto prompt = asio::co_spawn(
      io_,
      send_agent_request(runtime_, "session/prompt",
                         {{"sessionId", "s1"}, {"prompt", {{{"type", "text"}, {"text", "Fix the login"}}}}},
                         std::nullopt),
      asio::use_future);

  // The turn driver's part: a new message with its cid and author, then every event in order.
  Json message = new_assistant_message();
  message["cid"] = "h1";
  message["by"] = {{"kind", "acp"}, {"agent", "claude"}};
  std::size_t expected_events = turn["steps"].size();
  std::size_t stored = 0;
  std::vector<Json> asked;
  // Exactly one event is expected per step; each update is folded into message and counted only
  // when apply_session_update reports it stored.
  for (std::size_t handled = 0; handled < expected_events; ++handled) {
    auto event = await(events_rx_.async_receive());
    ASSERT_TRUE(event);
    if (auto* update = std::get_if<AgentUpdateEvent>(&*event)) {
      ASSERT_EQ(update->params["sessionId"], "s1");
      if (apply_session_update(message, update->params["update"])) ++stored;
      continue;
    }
    auto* permission = std::get_if<AgentPermissionEvent>(&*event);
    ASSERT_NE(permission, nullptr) << "event kind " << event->index();
    // The own-tool rule is tried first, then the accept_edits level; an empty id from both means
    // the request goes to the approval message.
    std::string option = auto_allow_own_tool(permission->record);
    if (option.empty()) option = auto_allow_by_level(permission->record, "accept_edits", true);
    if (option.empty()) {
      // Asked: the approval message, answered as a user would (the command is allowed once,
      // the other server's tool is refused).
      Json ask = build_permission_ask(permission->record);
      const bool command = ask["tool_kind"] == "execute";
      option = ask["acp_options"][command ? "allow_once" : "reject_once"].get<std::string>();
      asked.push_back(std::move(ask));
    }
    // Each request is answered under its own requestId with the chosen option id.
    ASSERT_TRUE(await(respond_permission(runtime_, permission->record["requestId"].get<std::string>(), option)));
  }
  // The prompt result can arrive only after every permission answer has been sent; besides the
  // usage updates, the 3 permission requests among the steps also store nothing.
  EXPECT_EQ(get(std::move(prompt)), (Json{{"stopReason", "end_turn"}}));
  // Two usage updates need no store of their own.
  EXPECT_EQ(stored, expected_events - 3 - 2);

  // Settles the message with stop reason end_turn before comparing it whole; the cid and by set
  // above appear in the expected text.
  settle_turn_message(message, "end_turn", "");
  EXPECT_EQ(base::dump_json_compact(message),
            R"j({"role":"assistant","acp_usage":{"used":52000,"size":200000},"acp":true,)j"
            R"j("content":"I found the problem in `login`: the check is inverted.\n\nFixed it; the tests pass.",)j"
            R"j("thinking":"The login check looks inverted. Read it first.","acp_tools":[)j"
            R"j({"id":"t1","kind":"read","status":"completed","title":"Read src/login.ts"},)j"
            R"j({"id":"t2","kind":"edit","status":"completed","title":"Edit src/login.ts",)j"
            R"j("diff":{"path":"src/login.ts","old_text":"  return !ok;","new_text":"  return ok;"},)j"
            R"j("paths":["src/login.ts"],"parent":"toolu_01"},)j"
            R"j({"id":"t3","kind":"execute","status":"completed","command":"CI=1 npm test -- --silent",)j"
            R"j("title":"npm","note":"Run the unit tests","output":"PASS src/login.test.ts\n  3 tests passed"},)j"
            R"j({"id":"t4","kind":"fetch","status":"completed","title":"Fetch login docs","sources":[)j"
            R"j({"title":"Login guide","url":"https://docs.example.com/login"},)j"
            R"j({"title":"API reference","url":"https://docs.example.com/api"}]},)j"
            R"j({"id":"t5","kind":"other","status":"failed","title":"Tidy up"}],)j"
            R"j("acp_plan":[{"content":"Fix the check","status":"completed"},{"content":"Run the tests","status":"completed"}],)j"
            R"j("cid":"h1","by":{"kind":"acp","agent":"claude"},"actions":[{"kind":"nudge","user":"u1","card":"c7"}]})j");

  // The own server's read-only tool was allowed unasked; the command and the tool of a server
  // merely named like the product's own were asked.
  ASSERT_EQ(asked.size(), 2u);
  // Request ids come from the fake agent, so they are read back from each ask and spliced into the
  // expected text rather than fixed.
  const std::string first_id = asked[0]["state"]["request_id"].get<std::string>();
  EXPECT_EQ(base::dump_json_compact(asked[0]),
            R"({"role":"assistant","kind":"approval","acp":true,"relay":true,"state":{"request_id":")" + first_id +
                R"("},"board_id":"","tool_kind":"execute","command":"CI=1 npm test -- --silent",)"
                R"("tool":{"server":"","name":""},"args":[["command","CI=1 npm test -- --silent"],["timeout","120000"]],)"
                R"("pending":{"summary":"","danger":false,"details":[]},)"
                R"("acp_options":{"allow_once":"allow","allow_always":"always","reject_once":"reject"},"decided":""})");
  const std::string second_id = asked[1]["state"]["request_id"].get<std::string>();
  EXPECT_EQ(base::dump_json_compact(asked[1]),
            R"({"role":"assistant","kind":"approval","acp":true,"relay":true,"state":{"request_id":")" + second_id +
                R"("},"board_id":"","tool_kind":"other","tool":{"server":"veltrane-dev","name":"notes_get"},)"
                R"("args":[["id","n1"]],"pending":{"summary":"veltrane-dev: notes_get","danger":false,"details":[]},)"
                R"("acp_options":{"allow_once":"allow","allow_always":"always","reject_once":"reject"},"decided":""})");

  // What the agent got back for its three requests.
  std::vector<std::string> answers;
  // Journal entries marked answered hold the reply each permission request got, and their option
  // ids are collected in journal order.
  for (const auto& entry : test::read_fake_agent_journal(agent)) {
    if (entry.contains("answered")) answers.push_back(entry["result"]["outcome"]["optionId"].get<std::string>());
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"allow", "allow", "reject"}));
}

}  // namespace
}  // namespace veltrane::host
