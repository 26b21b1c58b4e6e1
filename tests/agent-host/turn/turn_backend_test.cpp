/*
 * Checks the workspace calls of PbTurnBackend against a local scripted HTTP server. Each call must
 * send its JSON body to a path with its ids percent-encoded and carry the session's bearer token.
 * Failures come back as the HTTP status, and as 0 when no request could be made. Only usage
 * failures other than 404 are logged. A subclass stubs the three host operations so the backend is
 * built from a client alone, and the fixture answers every POST and PUT with 200 unless a test
 * registers a more specific route.
 */
#include "agent-host/src/turn/turn_backend.hpp"

#include <gtest/gtest.h>

#include "agent-host/src/pb/client.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/http_server.hpp"

namespace veltrane::test {
namespace {

using base::Json;

// The workspace calls with the host's three operations left out.
class WorkspaceCallsOnly final : public host::PbTurnBackend {
 public:
  using PbTurnBackend::PbTurnBackend;
  // No keep-awake hold, a setup sync that does nothing and an empty CLI name, so only the
  // workspace calls reach the network.
  std::unique_ptr<host::KeepAwakeHold> turn_hold_keep_awake() override { return nullptr; }
  boost::asio::awaitable<void> run_setup_sync_task(std::string) override { co_return; }
  boost::asio::awaitable<std::string> agent_cli_name(std::string) override { co_return std::string(); }
};

// The four workspace calls against the scripted server, under a token valid for an hour.
class TurnBackendWire : public testing::Test {
 protected:
  void SetUp() override {
    // Clears captured log lines first so usage_log_lines sees only this test's output.
    clear_captured_agent_log_lines();
    server_.on("POST", "/**", Reply::json(200, Json{{"ok", true}}));
    server_.on("PUT", "/**", Reply::json(200, Json{{"ok", true}}));
  }

  std::shared_ptr<host::PbTurnBackend> backend_for(std::string base_url) {
    // The client uses the scripted token provider and a session holding the fixture's token for
    // user "u1".
    auto client = std::make_shared<host::PbClient>(std::move(base_url), host::build_pb_http_client(), provider_,
                                                   host::PbSession{token_, "u1"});
    return std::make_shared<WorkspaceCallsOnly>(client);
  }

  // Keeps only the lines logged for failed usage reports.
  std::vector<std::string> usage_log_lines() {
    std::vector<std::string> out;
    for (auto& line : captured_agent_log_lines()) {
      if (line.starts_with("agent host: a task's usage")) out.push_back(line);
    }
    return out;
  }

  HttpServer server_;
  std::shared_ptr<ScriptedTokenProvider> provider_ = std::make_shared<ScriptedTokenProvider>();
  // The token expires an hour ahead, so every request should carry it as-is.
  std::string token_ = jwt_expiring_at(unix_now() + 3600);
  // Built from server_.base_url() during member initialisation, so server_ must stay declared
  // above backend_.
  std::shared_ptr<host::PbTurnBackend> backend_ = backend_for(server_.base_url());
};

TEST_F(TurnBackendWire, EachCallSendsItsBodyToItsEncodedPathUnderTheToken) {
  const Json answer = Json::parse(R"({"question":{"id":"q7"}})");
  server_.on("POST", "/v1/agent-kickoffs/**", Reply::json(200, answer));
  std::expected<Json, std::uint16_t> permission;
  std::expected<void, std::uint16_t> usage;
  // Bodies built outside the coroutine: g++ 12 mishandles braced JSON inside a co_await.
  const Json ask = Json{{"phase", "ask"}};
  const Json report = Json{{"turn", "s:1"}};
  // The four calls run one after another in a single coroutine, so the server records them in this
  // order.
  run_async([&]() -> boost::asio::awaitable<void> {
    co_await backend_->send_card_heartbeat(std::string("card/1 ?"), std::string("agent 1"));
    permission = co_await backend_->report_kickoff_permission(std::string("kick%1"), ask);
    co_await backend_->update_card_question(std::string("card/1"), std::string("q 7"));
    usage = co_await backend_->report_run_usage(std::string("50% off"), report);
  }());
  EXPECT_EQ(permission, answer);
  EXPECT_TRUE(usage.has_value());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  struct Expected {
    const char* method;
    const char* raw_path;
    const char* body;
  };
  // Ids are encoded as one path segment each: "/" becomes %2F, a space %20, "?" %3F and "%" %25.
  const Expected expected[] = {
      {"POST", "/v1/cards/card%2F1%20%3F/heartbeat", R"({"agent_id":"agent 1"})"},
      {"POST", "/v1/agent-kickoffs/kick%251/permission", R"({"phase":"ask"})"},
      {"PUT", "/v1/cards/card%2F1/questions/q%207", R"({"status":"dismissed"})"},
      {"POST", "/v1/agent-runs/card/50%25%20off/usage", R"({"turn":"s:1"})"},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, expected[i].method) << i;
    EXPECT_EQ(requests[i].raw_path, expected[i].raw_path) << i;
    EXPECT_EQ(base::dump_json_compact(requests[i].json()), expected[i].body) << i;
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + token_) << i;
  }
  // A successful usage report logs nothing.
  EXPECT_TRUE(usage_log_lines().empty());
}

TEST_F(TurnBackendWire, FailuresGiveTheStatusAndOnlyUsageFailuresOtherThan404AreLogged) {
  server_.on("POST", "/v1/agent-runs/card/gone/usage", Reply::json(404, Json{{"message", "No run."}}));
  server_.on("POST", "/v1/agent-runs/card/broken/usage", Reply::json(500, Json{{"message", "Something went wrong."}}));
  server_.on("POST", "/v1/agent-kickoffs/busy/permission", Reply::json(429, Json{{"message", "Slow down."}}));
  server_.on("POST", "/v1/cards/c/heartbeat", Reply::json(503, Json{{"message", "Down."}}));
  server_.on("PUT", "/v1/cards/c/questions/q", Reply::json(500, Json{{"message", "Down."}}));
  std::expected<void, std::uint16_t> gone, broken;
  std::expected<Json, std::uint16_t> busy;
  run_async([&]() -> boost::asio::awaitable<void> {
    gone = co_await backend_->report_run_usage(std::string("gone"), Json::object());
    broken = co_await backend_->report_run_usage(std::string("broken"), Json::object());
    busy = co_await backend_->report_kickoff_permission(std::string("busy"), Json::object());
    // The heartbeat and the question update return nothing, so their failures are not visible to
    // the caller.
    co_await backend_->send_card_heartbeat(std::string("c"), std::string("a"));  // dropped without a trace
    co_await backend_->update_card_question(std::string("c"), std::string("q"));
  }());
  EXPECT_EQ(gone, std::unexpected(std::uint16_t{404}));
  EXPECT_EQ(broken, std::unexpected(std::uint16_t{500}));
  EXPECT_EQ(busy, std::unexpected(std::uint16_t{429}));
  // Only the 500 usage failure is logged, with the server's message; the 404 is not.
  EXPECT_EQ(usage_log_lines(),
            std::vector<std::string>{"agent host: a task's usage did not reach its run (500): Something went wrong."});
  // Each call made exactly one request, with no retries.
  EXPECT_EQ(server_.requests().size(), 5u);
}

TEST_F(TurnBackendWire, AnUnreachableWorkspaceGivesStatusZero) {
  std::string address;
  {
    // The server is destroyed at the end of this block, so its address refuses connections
    // afterwards.
    HttpServer closed;
    address = closed.base_url();
  }
  auto backend = backend_for(address);
  std::expected<void, std::uint16_t> usage;
  std::expected<Json, std::uint16_t> permission;
  run_async([&]() -> boost::asio::awaitable<void> {
    usage = co_await backend->report_run_usage(std::string("c"), Json::object());
    permission = co_await backend->report_kickoff_permission(std::string("k"), Json::object());
    co_await backend->send_card_heartbeat(std::string("c"), std::string("a"));
  }());
  // Both calls report status 0, and the usage failure is logged with the connection error after
  // the fixed prefix.
  EXPECT_EQ(usage, std::unexpected(std::uint16_t{0}));
  EXPECT_EQ(permission, std::unexpected(std::uint16_t{0}));
  const auto lines = usage_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("agent host: a task's usage did not reach its run (0): could not reach the workspace:"))
      << lines[0];
}

TEST_F(TurnBackendWire, DotSegmentIdsSendNothing) {
  std::vector<std::expected<Json, std::uint16_t>> permissions;
  std::vector<std::expected<void, std::uint16_t>> usages;
  run_async([&]() -> boost::asio::awaitable<void> {
    // ".", ".." and "" are refused as either path segment before any request is made.
    for (std::string id : {".", "..", ""}) {
      co_await backend_->send_card_heartbeat(id, std::string("a"));
      co_await backend_->update_card_question(id, std::string("q"));
      co_await backend_->update_card_question(std::string("c"), id);
      permissions.push_back(co_await backend_->report_kickoff_permission(id, Json::object()));
      usages.push_back(co_await backend_->report_run_usage(id, Json::object()));
    }
  }());
  // Refused permission and usage calls both report status 0.
  for (const auto& permission : permissions) EXPECT_EQ(permission, std::unexpected(std::uint16_t{0}));
  for (const auto& usage : usages) EXPECT_EQ(usage, std::unexpected(std::uint16_t{0}));
  EXPECT_TRUE(server_.requests().empty());
  // Each refused usage report is logged, one line for each of the three ids.
  EXPECT_EQ(usage_log_lines().size(), 3u) << "a refused usage report is a failure like any other";
}

}  // namespace
}  // namespace veltrane::test
