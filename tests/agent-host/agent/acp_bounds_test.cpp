// What an adapter's output can cost: a line past the limit ends the adapter as a broken stream
// does, without the memory it would take; text that is no message, and the adapter's standard
// error, reach the log cut and within a budget. Each against the raw scripted agent.
#include <signal.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <numeric>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/agent/acp.hpp"
#include "agent-host/src/agent/adapter_watch.hpp"
#include "agent-host/src/agent/runtime.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/session/agent_session.hpp"
#include "base/async/run.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "tests/support/acp_agents.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Json update_line(const char* session, const char* text) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "session/update"},
              {"params",
               {{"sessionId", session},
                {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
}

std::size_t total_size(const std::vector<std::string>& lines) {
  return std::accumulate(lines.begin(), lines.end(), std::size_t{0},
                         [](std::size_t sum, const std::string& line) { return sum + line.size() + 1; });
}

// A raw agent as an adapter: its standard output read by a runtime, its standard error by the
// adapter watch, on an io_context run by two threads.
class AdapterOutputBounds : public ::testing::Test {
 protected:
  AdapterOutputBounds() {
    signal(SIGPIPE, SIG_IGN);
    test::clear_captured_agent_log_lines();
    auto [tx, rx] = base::async::make_channel<AgentEvent>();
    events_tx_ = std::move(tx);
    events_rx_ = std::move(rx);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~AdapterOutputBounds() override {
    if (process_) process_->kill_tree();
    if (runtime_) {
      for (auto deadline = std::chrono::steady_clock::now() + 10s;
           is_runtime_alive(*runtime_) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    }
    if (stderr_done_.valid()) stderr_done_.wait_for(10s);
    runtime_.reset();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  void start(const Json& script) {
    agent_ = test::make_raw_agent(script);
    base::SpawnOptions options;
    options.program = agent_.command.front();
    options.args.assign(agent_.command.begin() + 1, agent_.command.end());
    options.stderr_mode = base::StdioMode::pipe;
    options.kill_on_drop = true;
    auto spawned = base::AsyncProcess::spawn(io_.get_executor(), options);
    ASSERT_TRUE(spawned) << spawned.error().text();
    process_.emplace(std::move(*spawned));
    stderr_done_ = asio::co_spawn(io_,
                                  read_adapter_stderr(std::move(*process_->take_stderr()), clock_.steady_now(),
                                                      activity_, tail_, "vt_", clock_),
                                  asio::use_future);
    runtime_ = start_agent_runtime(io_.get_executor(), std::move(*process_->take_stdout()),
                                   std::move(*process_->take_stdin()), events_tx_, 7);
  }

  AgentEvent next_event(std::chrono::milliseconds limit = 60s) {
    auto future = asio::co_spawn(io_, events_rx_.async_receive(), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("no event in time");
    auto event = future.get();
    if (!event) throw std::runtime_error("the event channel ended");
    return std::move(*event);
  }

  void expect_closed() {
    auto event = next_event();
    ASSERT_TRUE(std::holds_alternative<AgentClosedEvent>(event)) << "event kind " << event.index();
    EXPECT_EQ(std::get<AgentClosedEvent>(event).serial, 7u);
  }

  std::expected<Json, std::string> request(std::string method) {
    auto future = asio::co_spawn(io_, send_agent_request(runtime_, std::move(method), Json::object(), 60s),
                                 asio::use_future);
    if (future.wait_for(90s) != std::future_status::ready) throw std::runtime_error("no answer in time");
    return future.get();
  }

  void wait_for_stderr_end() {
    ASSERT_EQ(stderr_done_.wait_for(60s), std::future_status::ready);
    stderr_done_.get();
  }

  static std::vector<std::string> logged(std::string_view prefix) {
    std::vector<std::string> lines;
    for (auto& line : test::captured_agent_log_lines())
      if (line.starts_with(prefix)) lines.push_back(std::move(line));
    return lines;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  AgentEventSender events_tx_;
  base::async::ChannelReceiver<AgentEvent> events_rx_;
  test::ScriptedAgent agent_;
  std::optional<base::AsyncProcess> process_;
  std::shared_ptr<AgentRuntime> runtime_;
  base::TestClock clock_;
  std::shared_ptr<std::atomic<std::uint64_t>> activity_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<StderrTail> tail_ = std::make_shared<StderrTail>();
  std::future<void> stderr_done_;
};

// Lines within the budget of a window are logged, later ones counted; the count is logged when the
// next window begins, and again at a flush for what was left out since.
TEST(AgentLogBudget, LogsWithinTheWindowsBudgetAndCountsTheRest) {
  test::clear_captured_agent_log_lines();
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  AgentLogBudget budget("[p]", 20, std::chrono::seconds(60));
  budget.log("123456789", start);  // 10 bytes with its line end
  budget.log("123456789", start + 10s);
  budget.log("x", start + 20s);  // over: counted
  budget.log("yy", start + 59s);
  budget.log("next", start + 60s);  // a new window
  budget.log("0123456789012345678901", start + 61s);
  budget.flush();
  budget.flush();  // nothing more to tell
  EXPECT_EQ(test::captured_agent_log_lines(),
            (std::vector<std::string>{"123456789", "123456789",
                                      "[p] 2 lines (5 bytes) left out of the log: more than 20 bytes of this adapter's "
                                      "output in 60 s",
                                      "next",
                                      "[p] 1 lines (23 bytes) left out of the log: more than 20 bytes of this "
                                      "adapter's output in 60 s"}));
}

// Whoever builds a line, one longer than the log's limit is cut with the count of the rest.
TEST(LogAgentLine, CutsALineLongerThanTheLimit) {
  test::clear_captured_agent_log_lines();
  log_agent_line(std::string(kLogLineLimit, 'a'));
  log_agent_line(std::string(kLogLineLimit + 7, 'b'));
  EXPECT_EQ(test::captured_agent_log_lines(),
            (std::vector<std::string>{std::string(kLogLineLimit, 'a'),
                                      std::string(kLogLineLimit - 32, 'b') + "... (39 more bytes)"}));
}

const std::string kLineTooLong =
    fmt::format("[veltrane agent] read error: a line longer than {} bytes", kMaxAgentLineBytes);

// A message one byte past the limit, or a line that never ends: the adapter's stream is broken.
// Its waiting request fails at once, the host hears of the end, and one line tells why.
TEST_F(AdapterOutputBounds, ALineLongerThanTheLimitEndsTheAdapter) {
  const std::string head = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","text":")";
  const std::string tail = R"("}})";
  const std::size_t fill = kMaxAgentLineBytes + 1 - head.size() - tail.size();
  struct Case {
    const char* name;
    Json steps;
  } cases[] = {
      {"one byte too long",
       Json::array({{{"read", 1}}, {{"write", head}}, {{"write_many", "x"}, {"times", fill}}, {{"write", tail + "\n"}},
                    {{"write_line", update_line("s", "after")}}, {{"wait_stdin_eof", true}}})},
      {"endless", Json::array({{{"read", 1}}, {{"write", head}}, {{"write_endless", "x"}}, {{"wait_stdin_eof", true}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::clear_captured_agent_log_lines();
    start(c.steps);
    EXPECT_EQ(request("session/prompt"), std::unexpected(std::string("agent exited before responding")));
    expect_closed();
    EXPECT_THAT(logged("[veltrane agent] "), ::testing::ElementsAre(kLineTooLong));
    EXPECT_FALSE(events_rx_.try_receive()) << "an update after the end";
    process_->kill_tree();
    process_.reset();
    runtime_.reset();
    wait_for_stderr_end();
  }
}

// The limit itself is a line like any other.
TEST_F(AdapterOutputBounds, ALineAtTheLimitIsRead) {
  const std::string head = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","text":")";
  const std::string tail = R"("}})";
  const std::size_t fill = kMaxAgentLineBytes - head.size() - tail.size();
  start(Json::array({{{"write", head}}, {{"write_many", "y"}, {"times", fill}}, {{"write", tail + "\r\n"}},
                     {{"close_stdout", true}}}));
  auto event = next_event();
  ASSERT_TRUE(std::holds_alternative<AgentUpdateEvent>(event)) << "event kind " << event.index();
  EXPECT_EQ(std::get<AgentUpdateEvent>(event).params["text"].get_ref<const std::string&>().size(), fill);
  expect_closed();
  EXPECT_TRUE(logged("[veltrane agent] ").empty());
}

// Steps that write one line: `head`, then `run` `times` over, then `tail` and a line feed.
Json long_line_steps(const std::string& head, const std::string& run, std::size_t times, const std::string& tail) {
  return Json::array({{{"write", head}}, {{"write_many", run}, {"times", times}}, {{"write", tail + "\n"}}});
}

const std::string kUpdateHead = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)";

// JSON nested past the readers' limit, or holding more values than a line may: the adapter's
// stream is broken, as with a line past the byte limit. Its waiting request fails, the host hears
// of the end and of nothing the line held, and one line tells why.
TEST_F(AdapterOutputBounds, ALinePastTheReadersBoundsEndsTheAdapter) {
  const std::string too_deep =
      fmt::format("[veltrane agent] read error: a line nested deeper than {} levels", base::kMaxJsonDepth);
  const std::string too_many =
      fmt::format("[veltrane agent] read error: a line holding more than {} values", kMaxAgentLineValues);
  const std::string permission_head =
      R"({"jsonrpc":"2.0","id":9,"method":"session/request_permission","params":{"sessionId":"s","toolCall":{"toolCallId":"t","rawInput":)";
  // Values of the update head and its list: the object, "2.0", the method, params, "s" and the list.
  const std::size_t head_values = 6;
  struct Case {
    const char* name;
    Json steps;
    std::string log;
  } cases[] = {
      {"a permission request nested 100,000 levels",
       long_line_steps(permission_head, "[", 100'000, std::string(100'000, ']') + R"(},"options":[]}})"),
       too_deep},
      {"an update nested 100,000 levels",
       long_line_steps(kUpdateHead, R"({"a":)", 100'000, std::string(100'000, '}') + "}}"), too_deep},
      {"an update one level past the limit",
       long_line_steps(kUpdateHead, "[", base::kMaxJsonDepth - 1, std::string(base::kMaxJsonDepth - 1, ']') + "}}"),
       too_deep},
      {"an update of 60 MiB holding a flat list of 30 million values",
       long_line_steps(kUpdateHead + "[", "0,", 30u << 20, "0]}}"), too_many},
      {"an update one value past the bound",
       long_line_steps(kUpdateHead + "[", "0,", kMaxAgentLineValues - head_values, "0]}}"), too_many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::clear_captured_agent_log_lines();
    Json steps = Json::array({Json{{"read", 1}}});
    for (const Json& step : c.steps) steps.push_back(step);
    steps.push_back(Json{{"write_line", update_line("s", "after")}});
    steps.push_back(Json{{"wait_stdin_eof", true}});
    start(steps);
    EXPECT_EQ(request("session/prompt"), std::unexpected(std::string("agent exited before responding")));
    expect_closed();
    EXPECT_THAT(logged("[veltrane agent] "), ::testing::ElementsAre(c.log));
    EXPECT_FALSE(events_rx_.try_receive()) << "an event after the end";
    process_->kill_tree();
    process_.reset();
    runtime_.reset();
    wait_for_stderr_end();
  }
}

// What a sound adapter writes is never refused: nesting at the limit, a line of exactly as many
// values as it may hold, and one text of 60 MiB (a long diff or file) with the rest of a message.
TEST_F(AdapterOutputBounds, ALineWithinTheReadersBoundsIsRead) {
  const std::size_t head_values = 6;
  const std::size_t text_bytes = 60u << 20;
  Json steps = Json::array();
  const auto add = [&steps](const Json& more) {
    for (const Json& step : more) steps.push_back(step);
  };
  add(long_line_steps(kUpdateHead, "[", base::kMaxJsonDepth - 2, std::string(base::kMaxJsonDepth - 2, ']') + "}}"));
  add(long_line_steps(kUpdateHead + "[", "0,", kMaxAgentLineValues - head_values - 1, "0]}}"));
  add(long_line_steps(kUpdateHead + R"({"sessionUpdate":"tool_call","toolCallId":"t","rawInput":{"diff":")", "d",
                      text_bytes, R"("}}}})"));
  steps.push_back(Json{{"close_stdout", true}});
  start(steps);

  auto deep = next_event();
  ASSERT_TRUE(std::holds_alternative<AgentUpdateEvent>(deep)) << "event kind " << deep.index();
  const Json* inner = &std::get<AgentUpdateEvent>(deep).params["update"];
  std::size_t levels = 2;  // the line's object and its params
  for (; inner->is_array() && !inner->empty(); inner = &(*inner)[0]) ++levels;
  EXPECT_EQ(levels + (inner->is_array() ? 1 : 0), base::kMaxJsonDepth);

  auto flat = next_event();
  ASSERT_TRUE(std::holds_alternative<AgentUpdateEvent>(flat)) << "event kind " << flat.index();
  EXPECT_EQ(std::get<AgentUpdateEvent>(flat).params["update"].size(), kMaxAgentLineValues - head_values);

  auto text = next_event();
  ASSERT_TRUE(std::holds_alternative<AgentUpdateEvent>(text)) << "event kind " << text.index();
  EXPECT_EQ(std::get<AgentUpdateEvent>(text).params["update"]["rawInput"]["diff"].get_ref<const std::string&>().size(),
            text_bytes);
  expect_closed();
  EXPECT_TRUE(logged("[veltrane agent] ").empty());
}

// A huge line that is no message is logged as its start and the count of the rest; the messages
// after it go on as before.
TEST_F(AdapterOutputBounds, AHugeLineThatIsNoMessageIsLoggedCut) {
  const std::size_t size = 50u << 20;
  start(Json::array({{{"write", "é"}}, {{"write_many", "z"}, {"times", size - 2}}, {{"write", "\n"}},
                     {{"write_line", update_line("s", "after")}}, {{"close_stdout", true}}}));
  auto event = next_event();
  ASSERT_TRUE(std::holds_alternative<AgentUpdateEvent>(event)) << "event kind " << event.index();
  EXPECT_EQ(std::get<AgentUpdateEvent>(event).params["update"]["content"]["text"], "after");
  expect_closed();
  const auto lines = logged("[veltrane agent] ");
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected_start = "[veltrane agent] non-protocol output: é" + std::string(kLogTextLimit - 2, 'z');
  EXPECT_THAT(lines[0], StartsWith(expected_start));
  EXPECT_EQ(lines[0].substr(expected_start.size()), fmt::format("... ({} more bytes)", size - kLogTextLimit));
}

// Lines that are no messages, written as fast as the adapter can: what reaches the log stays
// within the budget, and the count of the rest is logged when the stream ends.
TEST_F(AdapterOutputBounds, NonProtocolOutputStaysWithinTheLogBudget) {
  const std::string noise = std::string(1000, 'n') + "\n";
  start(Json::array({{{"write_many", noise}, {"times", 5000}}, {{"write_line", update_line("s", "after")}},
                     {{"close_stdout", true}}}));
  auto event = next_event();
  ASSERT_TRUE(std::holds_alternative<AgentUpdateEvent>(event)) << "event kind " << event.index();
  expect_closed();
  const auto lines = logged("[veltrane agent] ");
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(total_size(lines), 512u * 1024 + 200);
  const std::size_t kept = lines.size() - 1;
  EXPECT_GT(kept, 400u);
  EXPECT_EQ(lines.back(), fmt::format("[veltrane agent] {} lines ({} bytes) left out of the log: more than 524288 bytes "
                                      "of this adapter's output in 60 s",
                                      5000 - kept, (5000 - kept) * (noise.size() - 1 + 39)));
}

// Standard error: an endless line, huge lines and a flood of lines are each logged within the
// bounds, the tail keeps cut lines, and the adapter's messages on standard output still come.
TEST_F(AdapterOutputBounds, StandardErrorIsCutAndBudgeted) {
  const std::size_t huge = 20u << 20;
  start(Json::array({{{"stderr", "start\n"}},
                     {{"stderr_many", "h"}, {"times", huge}},
                     {{"stderr", "\r\n"}},
                     {{"stderr_many", std::string(200, 'f') + "\n"}, {"times", 20000}},
                     {{"write_line", update_line("s", "still here")}},
                     {{"stderr_endless", "e"}}}));
  auto event = next_event();
  ASSERT_TRUE(std::holds_alternative<AgentUpdateEvent>(event)) << "event kind " << event.index();
  EXPECT_EQ(std::get<AgentUpdateEvent>(event).params["update"]["content"]["text"], "still here");
  process_->kill_tree();
  wait_for_stderr_end();
  const auto lines = logged("[veltrane agent stderr] ");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[veltrane agent stderr] start");
  EXPECT_EQ(lines[1], "[veltrane agent stderr] " + std::string(kLogTextLimit, 'h') +
                          fmt::format("... ({} more bytes)", huge - kLogTextLimit));
  EXPECT_LE(total_size(lines), 512u * 1024 + 200);
  EXPECT_THAT(lines.back(), HasSubstr("left out of the log"));
  const auto kept = tail_->get();
  ASSERT_FALSE(kept.empty());
  for (const auto& line : kept) EXPECT_LE(line.size(), kLogTextLimit + 40);
  // The endless line, as far as it came before the adapter ended (if at all), cut like the others.
  const std::string& last = kept.back();
  const std::string text = last.substr(0, last.find("... ("));
  EXPECT_TRUE(text == std::string(text.size(), 'e') || text == std::string(200, 'f')) << text;
  EXPECT_LE(text.size(), kLogTextLimit);
}

}  // namespace
}  // namespace veltrane::host
