/*
 * Tests the setup step that starts an agent run. First comes the probe that checks the workspace's
 * tool endpoint with an initialize request; then start_agent_run runs against a scripted HTTP
 * workspace, a fake agent and real git checkouts. The probe counts any status below 500 as
 * reachable and tries a failing one a second time after a pause. The fixture points the host at
 * the test server, keeps a token for agent a1, answers the probe with 200 and serves the
 * keep-branches setting, so each test changes only what its case needs. Outcomes are read from the
 * run's JSON answer, the server's request log and the session/new messages the fake agent
 * received.
 */
#include "agent-host/src/setup/agent_run.hpp"

#include <gmock/gmock.h>

#include "agent-host/src/agent/worktree.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/agent-host/setup/lanes_fixture.hpp"
#include "tests/support/http_server.hpp"

namespace veltrane::host {
namespace {

// Token kept for agent a1 at the fixture's workspace; both the probe and the session's tool
// headers must carry it.
const std::string kAgentRunToken = "agent-tok-9";

// ---- the tool endpoint probe ----

TEST(SetupToolProbe, TheInitializeBodyAndTheEndpointAddress) {
  // The body is a JSON-RPC initialize call and is compared in compact form.
  EXPECT_EQ(base::dump_json_compact(tool_probe_body()),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
            R"("capabilities":{},"clientInfo":{"name":"veltrane-agent-host","version":"0.1.0"}}})");
  // Trailing slashes are dropped before /mcp is appended, and any path prefix is kept.
  EXPECT_EQ(tool_endpoint_address("https://w.test"), "https://w.test/mcp");
  EXPECT_EQ(tool_endpoint_address("https://w.test//"), "https://w.test/mcp");
  EXPECT_EQ(tool_endpoint_address("https://w.test/base/"), "https://w.test/base/mcp");
}

// A 2xx, 3xx or 4xx answer ends the probe after one request; redirects are not followed, and a
// stream counts as soon as its head arrives. A 5xx, a timeout or a dropped connection gets exactly
// one more try, and the error names the last failure.
TEST(SetupToolProbe, AnyAnswerBelow500IsReachableAndFailuresAreTriedTwice) {
  auto endless = std::make_shared<test::ChunkFeed>();
  // The feed is never closed, so the probe must not wait for the body.
  endless->push("event: message\ndata: {}\n\n");
  struct Case {
    std::string name;
    std::vector<test::Reply> replies;
    std::optional<std::string> failure;  // none: reachable
    std::size_t requests;
  };
  std::vector<Case> cases;
  cases.push_back({"200", {test::Reply::json(200, test::Json::object())}, std::nullopt, 1});
  cases.push_back({"401", {test::Reply::json(401, test::Json::object())}, std::nullopt, 1});
  cases.push_back({"404", {test::Reply::text(404, "no")}, std::nullopt, 1});
  cases.push_back({"a redirect is an answer, not followed",
                   {test::Reply::empty(307).with_header("Location", "/elsewhere")}, std::nullopt, 1});
  cases.push_back({"an endless event stream: its head is enough", {test::Reply::stream(endless)}, std::nullopt, 1});
  cases.push_back({"503, then 200", {test::Reply::empty(503), test::Reply::json(200, test::Json::object())},
                   std::nullopt, 2});
  cases.push_back({"502 twice", {test::Reply::empty(502), test::Reply::empty(502)},
                   "veltrane tools unreachable: the workspace answered 502", 2});
  // The second reply waits 5s, longer than the 1s limit used here, so the probe reports no answer
  // in time.
  cases.push_back({"500 then silence",
                   {test::Reply::empty(500), test::Reply::json(200, test::Json::object()).after(5s)},
                   "veltrane tools unreachable: no answer in time", 2});
  cases.push_back({"silence then 599", {test::Reply::json(200, test::Json::object()).after(5s), test::Reply::empty(599)},
                   "veltrane tools unreachable: the workspace answered 599", 2});
  cases.push_back({"dropped twice", {test::Reply::dropped(), test::Reply::dropped()},
                   "veltrane tools unreachable: no connection", 2});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpServer server;
    for (auto& reply : c.replies) server.once("POST", "/mcp", std::move(reply));
    // One-second limit per try and a 50ms pause between the two tries.
    auto outcome = test::run_async(probe_workspace_tools(server.base_url() + "/mcp", "tok-1", 1s, 50ms));
    if (c.failure) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.failure);
    } else {
      EXPECT_TRUE(outcome) << outcome.error();
    }
    auto seen = server.requests("POST", "/mcp");
    // The ASSERT stops the case first if no request was seen, so seen[0] below is never read from
    // an empty list.
    ASSERT_GE(seen.size(), c.requests);
    EXPECT_EQ(seen.size(), c.requests);
    // No GET to the redirect target proves the 307 was not followed.
    EXPECT_TRUE(server.requests("GET", "/elsewhere").empty());
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(seen[0].header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body, base::dump_json_compact(tool_probe_body()));
  }
}

// The server is destroyed before the probe, leaving an address where nothing listens.
TEST(SetupToolProbe, NothingListeningIsNoConnection) {
  std::string address;
  {
    test::HttpServer gone;
    address = gone.base_url() + "/mcp";
  }
  auto outcome = test::run_async(probe_workspace_tools(address, "tok", 1s, 10ms));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "veltrane tools unreachable: no connection");
}

// ---- the run against a scripted workspace, the SDK fake agent and real git ----

class SetupAgentRun : public SetupLanesTest {
 public:
  SetupAgentRun() {
    // Both the backend and settings.workspace point at the test server, so the settings read and
    // the probe both reach it.
    use_backend(server_.base_url());
    host_->settings.workspace = server_.base_url();
    host_->keep_token(server_.base_url(), "a1", kAgentRunToken);
    server_.on("POST", "/mcp", test::Reply::json(200, test::Json::object()));
    // Defaults to a workspace that keeps task branches, which is what lets landed worktrees be
    // swept.
    keep_branches_setting(true);
    // Capabilities that let the fake agent load and close sessions and accept an HTTP tool server.
    test::Json http = {{"loadSession", true},
                       {"mcpCapabilities", {{"http", true}}},
                       {"sessionCapabilities", {{"close", test::Json::object()}}}};
    codex_ = configure("codex", {{"initialize", initialize_with(http)}});
  }

  // nullopt serves an empty settings list, so the run finds no keep-branches record at all.
  void keep_branches_setting(std::optional<bool> keep) {
    test::Json items = test::Json::array();
    if (keep) items.push_back({{"id", "s1"}, {"git_keep_task_branches", *keep}});
    server_.on("GET", "/api/collections/settings/records",
               test::Reply::json(200, {{"page", 1}, {"perPage", 1}, {"totalItems", items.size()}, {"items", items}}));
  }

  // A run with no task, so it opens as a chat.
  AgentRunRequest chat_run() {
    AgentRunRequest run;
    run.agent_id = "a1";
    run.board_id = "b1";
    run.folder = repo_.string();
    run.agent_key = kCodex;
    return run;
  }
  // Adds task VEL-7 with its branch, which makes the run ask for a worktree.
  AgentRunRequest task_run(std::string branch = "vel-7-fix") {
    AgentRunRequest run = chat_run();
    run.task = TaskBranch{"VEL-7", std::move(branch)};
    return run;
  }

  std::expected<test::Json, std::string> start(AgentRunRequest run) {
    return await(start_agent_run(setup(), std::move(run)));
  }

  // The session's tool server as the last `session/new` carried it, headers by name.
  std::map<std::string, std::string> tool_headers(std::string* url = nullptr, std::string* cwd = nullptr) {
    // Reads the last session/new the fake agent received and collects the headers of the server
    // named veltrane-session; when no session was opened, it records a failure and returns empty.
    auto opened = received(codex_, "session/new");
    EXPECT_FALSE(opened.empty());
    if (opened.empty()) return {};
    const test::Json& params = opened.back();
    if (cwd) *cwd = params.value("cwd", "");
    std::map<std::string, std::string> headers;
    for (const auto& server : params["mcpServers"]) {
      if (server.value("name", "") != "veltrane-session") continue;
      if (url) *url = server.value("url", "");
      for (const auto& header : server["headers"]) headers[header.value("name", "")] = header.value("value", "");
    }
    return headers;
  }

  test::HttpServer server_;
};

// Malformed ids and a missing credential fail before any HTTP request or session open. Ids over 40
// characters, or containing spaces, dots or slashes, are rejected; a 40-character id passes and
// then fails only for lack of a token.
TEST_F(SetupAgentRun, IdsAndTheCredentialAreCheckedBeforeAnyRequest) {
  struct Case {
    std::string agent;
    std::string board;
    std::string failure;
  };
  const Case cases[] = {
      {"", "b1", "invalid agent id"},
      {std::string(41, 'a'), "b1", "invalid agent id"},
      {"a 1", "b1", "invalid agent id"},
      {"a.1", "b1", "invalid agent id"},
      {"a1", std::string(41, 'b'), "invalid board id"},
      {"a1", "b/1", "invalid board id"},
      {std::string(40, 'a'), "", "no credential for this agent on this computer - provision it first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " / " + c.board);
    AgentRunRequest run = chat_run();
    run.agent_id = c.agent;
    run.board_id = c.board;
    auto outcome = start(run);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.failure);
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(received(codex_, "session/new").empty());
}

TEST_F(SetupAgentRun, AChatOpensInTheBoardFolderWithTheBoardsTools) {
  // The workspace and its token are keyed by a slashed address, while the probe and the tool URL
  // still use a single /mcp.
  host_->settings.workspace = server_.base_url() + "//";
  host_->keep_token(server_.base_url() + "//", "a1", "slashed-tok");
  AgentRunRequest run = chat_run();
  run.agent_session_id = "old-session";
  auto answer = start(run);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->value("cwd_kind", ""), "folder");
  EXPECT_FALSE(answer->contains("worktree"));
  EXPECT_FALSE(answer->contains("worktree_error"));
  EXPECT_FALSE(answer->value("session_id", "").empty());

  ASSERT_EQ(server_.requests("POST", "/mcp").size(), 1u);
  EXPECT_EQ(server_.requests("POST", "/mcp")[0].header("Authorization"), "Bearer slashed-tok");
  std::string url;
  std::string cwd;
  auto headers = tool_headers(&url, &cwd);
  EXPECT_EQ(url, server_.base_url() + "/mcp");
  EXPECT_EQ(fs::path(cwd), repo_);
  EXPECT_EQ(headers["Authorization"], "Bearer slashed-tok");
  EXPECT_EQ(headers["X-Veltrane-Tools"], "board");
  // A chat passes its earlier agent session id to the tools in a header.
  EXPECT_EQ(headers["X-Veltrane-Session"], "old-session");
}

// A probe answered 502 twice stops the run before the settings read and before any session is
// opened.
TEST_F(SetupAgentRun, AnUnreachableWorkspaceStopsTheRunBeforeTheFolder) {
  server_.on("POST", "/mcp", test::Reply::empty(502));
  setup();
  // Rebuilt with a 2s probe limit and a 50ms pause, so the second try comes quickly.
  setup_ = std::make_unique<AgentSetupService>(pool(), client_, host_,
                                               SetupTimings{.tools_probe = 2s, .tools_probe_pause = 50ms});
  auto answer = start(task_run());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "veltrane tools unreachable: the workspace answered 502");
  EXPECT_EQ(server_.requests("POST", "/mcp").size(), 2u);
  EXPECT_TRUE(server_.requests("GET", "/api/collections/settings/records").empty());
  EXPECT_TRUE(received(codex_, "session/new").empty());
}

// A task gets a worktree on its branch; the session's cwd is that worktree, the tools header says
// task, and no session header is sent.
TEST_F(SetupAgentRun, ATaskGetsAWorktreeOfItsOwnAndTheTasksTools) {
  auto answer = start(task_run());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->value("cwd_kind", ""), "worktree");
  ASSERT_TRUE(answer->contains("worktree"));
  const test::Json& worktree = (*answer)["worktree"];
  EXPECT_EQ(worktree.value("branch", ""), "vel-7-fix");
  EXPECT_TRUE(fs::is_directory(worktree.value("path", "")));
  EXPECT_FALSE(answer->contains("worktree_error"));
  std::string cwd;
  auto headers = tool_headers(nullptr, &cwd);
  EXPECT_EQ(cwd, worktree.value("path", ""));
  EXPECT_EQ(answer->value("cwd", ""), cwd);
  EXPECT_EQ(headers["X-Veltrane-Tools"], "task");
  EXPECT_FALSE(headers.contains("X-Veltrane-Session"));
  // The keys come after what the session opener answered.
  std::vector<std::string> keys;
  // The answer's keys are collected in the order they appear, so the next check covers order as
  // well as presence.
  for (const auto& [key, value] : answer->items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("session_id", "modes", "models", "cwd", "cwd_kind", "worktree"));
}

// On a lane, the worktree folder is named after the lane id.
TEST_F(SetupAgentRun, ATaskOnAWarmLaneWorksInTheLanesWorktree) {
  AgentRunRequest run = task_run();
  run.lane_id = make_lane_id("lane-a|codex|" + repo_.string());
  auto answer = start(run);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(fs::path((*answer)["worktree"].value("path", "")).filename(), run.lane_id);
}

// no_worktree keeps the board folder but still uses the task tools, and the settings read is
// skipped.
TEST_F(SetupAgentRun, NoWorktreeKeepsTheBoardFolderWithTheTasksTools) {
  AgentRunRequest run = task_run();
  run.no_worktree = true;
  auto answer = start(run);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->value("cwd_kind", ""), "folder");
  EXPECT_FALSE(answer->contains("worktree"));
  EXPECT_FALSE(answer->contains("worktree_error"));
  std::string cwd;
  EXPECT_EQ(tool_headers(nullptr, &cwd)["X-Veltrane-Tools"], "task");
  EXPECT_EQ(fs::path(cwd), repo_);
  EXPECT_TRUE(server_.requests("GET", "/api/collections/settings/records").empty());
}

// When git cannot make the worktree, the run still starts in the given folder and reports why in
// worktree_error.
TEST_F(SetupAgentRun, AWorktreeThatCannotBeMadeLeavesTheBoardFolderAndSaysWhy) {
  // A folder that is no git checkout.
  const fs::path plain = git_.root() / "plain";
  fs::create_directories(plain);
  AgentRunRequest run = task_run();
  run.folder = plain.string();
  auto answer = start(run);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->value("cwd_kind", ""), "folder");
  EXPECT_FALSE(answer->contains("worktree"));
  EXPECT_FALSE(answer->value("worktree_error", "").empty());
  std::string cwd;
  tool_headers(nullptr, &cwd);
  EXPECT_EQ(fs::path(cwd), plain);
}

// A folder that does not exist gives a scratch cwd, with no worktree and no error.
TEST_F(SetupAgentRun, ATaskWithoutAFolderRunsInScratch) {
  AgentRunRequest run = task_run();
  run.folder = (git_.root() / "missing").string();
  auto answer = start(run);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->value("cwd_kind", ""), "scratch");
  EXPECT_FALSE(answer->contains("worktree"));
  EXPECT_FALSE(answer->contains("worktree_error"));
  EXPECT_EQ(tool_headers()["X-Veltrane-Tools"], "task");
}

// With keep-branches on, landed worktrees are removed before the new session opens. Sessions
// working in them are closed and dropped from the pool, and their branches stay.
TEST_F(SetupAgentRun, LandedWorktreesAreSweptAndTheirSessionsClosedFirst) {
  // A landed task worktree with a session working in it, and a busy session in another.
  const fs::path landed = landed_worktree("old-task");
  const std::string inside = session_in(landed);

  auto answer = start(task_run());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(fs::exists(landed));
  EXPECT_FALSE(pool_holds(inside));
  EXPECT_TRUE(has_branch("old-task"));  // the workspace keeps task branches
  // The close came before the new session was asked for.
  std::vector<std::string> order;
  for (const std::string& line : test::fake_agent_received_lines(codex_)) {
    // Parsing does not throw; lines that are not JSON come back discarded and are skipped.
    auto message = test::Json::parse(line, nullptr, false);
    if (!message.is_object()) continue;
    const std::string method = message.value("method", "");
    if (method == "session/close" || method == "session/new") order.push_back(method);
  }
  // The first session/new opened `inside`; then the close, then the run's own.
  EXPECT_THAT(order, ::testing::ElementsAre("session/new", "session/close", "session/new"));
}

// With no settings record, the landed worktree is left in place while the run still gets its own
// worktree.
TEST_F(SetupAgentRun, WithoutTheSettingNothingIsSwept) {
  keep_branches_setting(std::nullopt);
  const fs::path landed = landed_worktree("old-task");
  auto answer = start(task_run());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->value("cwd_kind", ""), "worktree");
  EXPECT_TRUE(fs::exists(landed));
}

}  // namespace
}  // namespace veltrane::host
