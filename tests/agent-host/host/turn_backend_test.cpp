// The agent host's turn backend: the workspace calls against the real test backend, and this
// computer's keep-awake hold, setup sync and billing kinds.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/host/services.hpp"
#include "agent-host/src/tools/checks.hpp"
#include "tests/agent-host/host/testing.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/pocketbase.hpp"
#include "tests/support/search_path.hpp"

namespace veltrane::host {
namespace {

using json = nlohmann::ordered_json;
using test::run_async;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

using TurnParts = test::HostServicesParts;

// Tests the agent host's turn backend, built by make_host_services over a client. Against a live
// test backend, each workspace call must reach its route with an escaped path and its JSON body,
// and a refused token must come back to the caller as 401. The other tests use a client at a local
// address they never call. They cover the keep-awake hold the host interface grants, the setup
// sync hook skipping an empty folder, and the billing kind, read from a Claude Code status command
// or from Codex's auth file.
std::shared_ptr<PbClient> unreachable_client() {
  return std::make_shared<PbClient>("http://127.0.0.1:9", build_pb_http_client(),
                                    std::make_shared<test::ScriptedTokenProvider>(), PbSession{"tok", "u1"});
}

TEST(HostTurnBackendReal, WorkspaceCallsReachTheirRoutesWithBearerTokens) {
  test::PocketBase pb;
  auto client = std::make_shared<PbClient>(pb.base_url(), build_pb_http_client(),
                                           std::make_shared<test::ScriptedTokenProvider>(),
                                           PbSession{pb.user_token(), pb.user_id()});
  TurnParts parts = test::make_host_services(client);
  TurnBackend& turn = *parts.turn;

  run_async(turn.send_card_heartbeat("card 1", "agent-1"));
  json body = {{"kind", "ask"}, {"options", json::array({"a"})}};
  auto permission = run_async(turn.report_kickoff_permission("k/1", body));
  ASSERT_TRUE(permission) << permission.error();
  EXPECT_EQ(*permission, json({{"ok", true}}));
  run_async(turn.update_card_question("card 1", "q1"));
  json usage = {{"input_tokens", 10}, {"output_tokens", 2}};
  EXPECT_TRUE(run_async(turn.report_run_usage("card 1", usage)));

  // Records are sorted by creation time, then id, so they come back in the order the calls were
  // made. Realtime calls are left out, so only the four workspace calls remain.
  auto page = pb.admin("GET", "/api/collections/received_calls/records?perPage=500&sort=created,id");
  std::vector<std::string> calls;
  for (const json& item : page.body["items"]) {
    if (item["path"] == "/api/realtime") continue;
    calls.push_back(item["method"].get<std::string>() + " " + item["path"].get<std::string>() + " " +
                    item["body"].get<std::string>());
  }
  // Ids are percent-escaped in the path: the space in "card 1" becomes %20 and the slash in "k/1"
  // becomes %2F.
  EXPECT_THAT(calls, ElementsAre(R"(POST /v1/cards/card%201/heartbeat {"agent_id":"agent-1"})",
                                 R"(POST /v1/agent-kickoffs/k%2F1/permission {"kind":"ask","options":["a"]})",
                                 R"(PUT /v1/cards/card%201/questions/q1 {"status":"dismissed"})",
                                 R"(POST /v1/agent-runs/card/card%201/usage {"input_tokens":10,"output_tokens":2})"));

  // A token the backend does not accept is refused there, and the failure reaches the caller.
  auto refused = std::make_shared<test::ScriptedTokenProvider>();
  // The provider never supplies a new token, so the broken-signature token is the only one the
  // client can send.
  refused->answer_with([](const std::optional<std::string>&) { return std::unexpected(std::string("no session")); });
  TurnParts stranger = test::make_host_services(std::make_shared<PbClient>(
      pb.base_url(), build_pb_http_client(), refused, PbSession{test::with_broken_signature(pb.user_token()), pb.user_id()}));
  auto failed = run_async(stranger.turn->report_run_usage("card 1", usage));
  ASSERT_FALSE(failed);
  // The error value holds the backend's HTTP status.
  EXPECT_EQ(failed.error(), 401);
}

TEST(HostTurnBackend, KeepAwakeHoldIsTheInterfacesAndLastsWhileKept) {
  TurnParts parts = test::make_host_services(unreachable_client());
  // The fake interface refuses keep-awake until grant_keep_awake is set, and then the backend
  // hands back null instead of a hold.
  EXPECT_EQ(parts.turn->turn_hold_keep_awake(), nullptr);

  parts.host->grant_keep_awake = true;
  {
    auto hold = parts.turn->turn_hold_keep_awake();
    ASSERT_NE(hold, nullptr);
    // The interface counts live holds. The count is 1 inside this scope and drops back to 0 once
    // the hold is destroyed.
    EXPECT_EQ(*parts.host->holds, 1);
  }
  EXPECT_EQ(*parts.host->holds, 0);
}

TEST(HostTurnBackend, SetupSyncRunsForAFolderOnly) {
  TurnParts parts = test::make_host_services(unreachable_client());
  // Without a setup sync in the services a folder is a no-op too.
  run_async(parts.turn->run_setup_sync_task("/work/task"));

  auto folders = std::make_shared<std::vector<std::string>>();
  // The hook records each folder it receives. The empty folder must never reach it.
  parts.services->run_setup_sync = [folders](std::string folder) -> boost::asio::awaitable<void> {
    folders->push_back(std::move(folder));
    co_return;
  };
  run_async(parts.turn->run_setup_sync_task(""));
  run_async(parts.turn->run_setup_sync_task("/work/task"));
  EXPECT_THAT(*folders, ElementsAre("/work/task"));
}

class HostTurnBilling : public ::testing::Test {
 protected:
  // Tool check answers are kept between calls, so each test clears them at both ends. Otherwise
  // one test's cached answer would carry into the next.
  HostTurnBilling() { forget_tool_checks(); }
  ~HostTurnBilling() override { forget_tool_checks(); }

  // A program `name` in the search path that notes its arguments and prints `output`.
  void program(const std::string& name, const std::string& output) {
    // The script appends its arguments to <name>.runs and prints the output inside single quotes,
    // so the output must contain no single quote.
    const auto path = search_.bin() / name;
    // Shell built-ins only: the search path holds nothing else.
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> " << (search_.bin() / (name + ".runs")).string()
                        << "\nprintf '%s\\n' '" << output << "'\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // If the program never ran, there is no .runs file and the list comes back empty.
  std::vector<std::string> runs(const std::string& name) {
    std::ifstream in(search_.bin() / (name + ".runs"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  test::TestSearchPath search_;
  // Members are built in declaration order, so search_ exists before the services are made.
  TurnParts parts_ = test::make_host_services(unreachable_client());
};

TEST_F(HostTurnBilling, ClaudeAndTheEmptyBrandAskClaudeCodeCodexReadsItsFileOthersAreEmpty) {
  program("claude", R"({"loggedIn": true, "authMethod": "claude.ai"})");
  const auto codex_home = search_.bin().parent_path() / "home" / ".codex";
  std::filesystem::create_directories(codex_home);
  // For Codex the billing kind comes from auth_mode in this file: "apikey" is expected to give
  // "api".
  std::ofstream(codex_home / "auth.json") << R"({"auth_mode": "apikey"})";

  TurnBackend& turn = *parts_.turn;
  // A blank program in the settings means the program named "claude".
  parts_.host->settings.programs.claude_code = "  ";
  EXPECT_EQ(run_async(turn.agent_cli_name("claude")), "subscription");
  EXPECT_EQ(run_async(turn.agent_cli_name("")), "subscription");
  EXPECT_EQ(run_async(turn.agent_cli_name("codex")), "api");
  // Brands are matched case-sensitively, so "Claude" and "CODEX" give the empty text like the
  // unsupported brands.
  for (const char* brand : {"Claude", "CODEX", "grok", "cursor", "antigravity", "gemini"})
    EXPECT_EQ(run_async(turn.agent_cli_name(brand)), "") << brand;
  // The answer is kept: one run of the status command for all of the above.
  EXPECT_THAT(runs("claude"), ElementsAre("auth status --json"));
}

TEST_F(HostTurnBilling, AConfiguredClaudeCodeIsTheOneAsked) {
  program("claude", R"({"loggedIn": true, "authMethod": "claude.ai"})");
  program("my-claude", R"({"loggedIn": true, "apiKeySource": "ANTHROPIC_API_KEY"})");
  // Once a path is configured, only that program is asked. Its apiKeySource answer gives "api"
  // even though a subscription claude sits on the search path.
  parts_.host->settings.programs.claude_code = (search_.bin() / "my-claude").string();
  EXPECT_EQ(run_async(parts_.turn->agent_cli_name("claude")), "api");
  EXPECT_THAT(runs("my-claude"), ElementsAre("auth status --json"));
  EXPECT_THAT(runs("claude"), ElementsAre());
}

TEST_F(HostTurnBilling, AToolThatPrintsNoJsonGivesTheEmptyText) {
  // Output that does not parse as JSON gives the empty text, not an error.
  program("claude", "not json");
  EXPECT_EQ(run_async(parts_.turn->agent_cli_name("claude")), "");
}

}  // namespace
}  // namespace veltrane::host
