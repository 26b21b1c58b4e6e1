// The host interface over the agents files, and the token provider against a scripted workspace.
#include "src/agents/host.hpp"

#include <gtest/gtest.h>

#include "agent-host/src/pb/client.hpp"
#include "agent-host/src/tools/awake.hpp"
#include "src/agents/agents.hpp"
#include "src/agents/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using test::HttpServer;
using test::Reply;
using test::run_task;
using test::TempFolder;
using test::write_text;

// Builds the workspace config that every host test shares. Later checks compare against its
// values: get_helper_name must return "Test PC", and load_agent_settings must report "hlp_1" and
// the workspace address, so changing a value here means changing those checks.
WorkspaceConfig team_config() {
  WorkspaceConfig config;
  config.workspace = "https://team.example";
  config.helper_id = "hlp_1";
  config.name = "Test PC";
  return config;
}

TEST(AgentsHostInterface, TokensAndTheGeminiKey) {
  TempFolder home;
  const auto config = team_config();
  auto host = build_host_interface(home.path(), config);
  EXPECT_EQ(host->get_helper_name(), "Test PC");
  EXPECT_EQ(host->get_gemini_key(), std::nullopt);
  // A key under "address:gemini" (no space) is not the Gemini key.
  ASSERT_EQ(host->set_agent_token("https://team.example:gemini", "", "wrong"), std::nullopt);
  EXPECT_EQ(host->get_gemini_key(), std::nullopt);
  // Storing an empty token under id ":gemini" does create an entry, since get_agent_token returns
  // "" for it. get_gemini_key still reports no key, so an empty stored value counts as no key.
  ASSERT_EQ(host->set_agent_token(config.workspace, ":gemini", ""), std::nullopt);
  EXPECT_EQ(host->get_gemini_key(), std::nullopt);  // stored, but empty
  EXPECT_EQ(host->get_agent_token(config.workspace, ":gemini"), "");
  // The host was built before this write, yet its next get_gemini_key returns "g-1", so the host
  // reads the key from the home folder on each call.
  keep_gemini_key(home.path(), config.workspace, "g-1");
  EXPECT_EQ(host->get_gemini_key(), "g-1");

  ASSERT_EQ(host->set_agent_token("https://team.example", "agt_1", "tok"), std::nullopt);
  EXPECT_EQ(read_agent_tokens(home.path()).at("https://team.example agt_1"), "tok");
  // Once the entry is deleted, get_agent_token returns nullopt rather than "". That keeps a
  // removed entry apart from the empty one stored above.
  host->delete_agent_token("https://team.example", "agt_1");
  EXPECT_EQ(host->get_agent_token("https://team.example", "agt_1"), std::nullopt);

  // A tokens file that cannot be replaced: the write's failure comes back.
  TempFolder other;
  // The home folder does not exist, so replacing the tokens file fails. set_agent_token reports
  // this as a returned text, not a throw: nullopt means success. The text starts with "could not
  // write ", then the file's full path, then ": ".
  auto lost = build_host_interface(other / "missing-home", config);
  auto failure = lost->set_agent_token("s", "n", "t");
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with("could not write " + (other / "missing-home" / "agent-tokens.json").string() + ": "))
      << *failure;
}

// Storage roots come only from the config given to build_host_interface. A second host on the same
// home, built with a config that has no roots, reports none.
TEST(AgentsHostInterface, SettingsProgramsRootsAndTasks) {
  TempFolder home;
  auto config = team_config();
  config.roots = {{"projects", "/srv/projects"}};
  auto host = build_host_interface(home.path(), config);
  EXPECT_TRUE(build_host_interface(home.path(), team_config())->get_storage_roots().empty());
  EXPECT_EQ(host->get_storage_roots(), (std::map<std::string, std::string>{{"projects", "/srv/projects"}}));

  // With no agents file and no workspace settings file, settings take their defaults: keep_awake
  // and keeps_running on, autostart off. The helper id and workspace are copied from the config.
  host::AgentHostSettings settings = host->load_agent_settings();
  EXPECT_TRUE(settings.keep_awake);
  EXPECT_EQ(settings.app_name, "Veltrane Helper");
  EXPECT_EQ(settings.helper_id, "hlp_1");
  EXPECT_EQ(settings.workspace, "https://team.example");
  EXPECT_TRUE(settings.keeps_running);
  EXPECT_FALSE(settings.autostart);

  AgentsConfig agents;
  agents.linked.codex = true;
  agents.programs.codex_cli = "/opt/codex";
  agents.programs.claude_code = "/opt/claude-recorded";
  agents.programs.claude_acp = "/opt/claude-acp";
  ASSERT_EQ(write_agents_file(home.path(), agents), std::nullopt);
  // The workspace file overrides agents.json one field at a time. A non-empty tool path wins, an
  // empty one falls back to the recorded program, and a program the file leaves out (claude_acp)
  // keeps the recorded one. Linked flags still come from agents.json.
  write_text(agent_settings_path(home.path(), config.workspace),
             R"({"clone_roots": ["/src"], "task_limit": 3, "keep_awake": false,
                 "tool_paths": {"claude_code": "/ws/claude", "codex_cli": "", "cursor": "/ws/cursor"}})");
  settings = host->load_agent_settings();
  EXPECT_EQ(settings.programs.claude_code, "/ws/claude");  // the workspace's path wins
  EXPECT_EQ(settings.programs.codex_cli, "/opt/codex");    // an empty one never hides the recorded one
  EXPECT_EQ(settings.programs.claude_acp, "/opt/claude-acp");
  EXPECT_EQ(settings.clone_roots, std::vector<std::string>{"/src"});
  EXPECT_EQ(settings.task_limit, 3u);
  EXPECT_FALSE(settings.keep_awake);
  EXPECT_TRUE(settings.linked.codex);

  // keep_awake off: no hold, and the keep-awake state is not touched.
  const auto before = host::keep_awake_holds(host::awake_state());
  EXPECT_EQ(host->hold_keep_awake(), nullptr);
  EXPECT_EQ(host::keep_awake_holds(host::awake_state()), before);
  // Removing the settings file brings keep_awake back to its default of on, so the next call
  // returns a real hold. That hold adds one to the count while alive and restores the snapshot
  // when destroyed at the block's end.
  std::filesystem::remove(agent_settings_path(home.path(), config.workspace));
  {
    auto hold = host->hold_keep_awake();
    EXPECT_NE(hold, nullptr);
    EXPECT_EQ(host::keep_awake_holds(host::awake_state()).count, before.count + 1);
  }
  EXPECT_EQ(host::keep_awake_holds(host::awake_state()), before);

  // Only workspaces other than the host's own are counted: 4 tasks on team.example give 0, and 2
  // on other.example give 2. The counts are reset to 0 afterwards so they do not carry over to
  // other tests.
  set_running_agent_tasks("https://team.example", 4);
  EXPECT_EQ(host->count_other_running_tasks(), 0u);
  set_running_agent_tasks("https://other.example", 2);
  EXPECT_EQ(host->count_other_running_tasks(), 2u);
  set_running_agent_tasks("https://team.example", 0);
  set_running_agent_tasks("https://other.example", 0);
}

// A token whose `exp` lies at 1 (long past): it always expires within the margin.
constexpr const char* kExpiredToken = "eyJhbGciOiJub25lIn0.eyJleHAiOjF9.x";

// The base URL has "//" appended, yet posts() counts requests at "/v1/helpers/self/session". So
// the provider must reach that path despite the doubled slash.
struct ProviderFixture {
  HttpServer server;
  std::shared_ptr<host::TokenProvider> provider =
      new_workspace_session_provider(server.base_url() + "//", "vlt_secret");

  // Runs the provider's coroutine to completion. `stale` is the token the caller saw refused, or
  // nullopt when none was refused.
  std::expected<host::PbSession, std::string> fetch(std::optional<std::string> stale = std::nullopt) {
    return run_task(provider->fetch_token(std::move(stale)));
  }
  std::size_t posts() const { return server.requests("POST", "/v1/helpers/self/session").size(); }
};

TEST(AgentsSessionProvider, CachesUntilRefusedOrExpiring) {
  ProviderFixture f;
  f.server.on("POST", "/v1/helpers/self/session", Reply::json(200, {{"token", "opaque"}, {"user", "usr_1"}}));
  EXPECT_EQ(f.fetch(), (host::PbSession{"opaque", "usr_1"}));
  const auto request = f.server.requests("POST", "/v1/helpers/self/session").at(0);
  EXPECT_EQ(request.header("Authorization"), "Helper vlt_secret");
  EXPECT_EQ(request.body, "");
  // No readable expiry: answered again and again from the cache, until refused.
  EXPECT_EQ(f.fetch()->token, "opaque");
  EXPECT_EQ(f.fetch("some other token")->token, "opaque");
  EXPECT_EQ(f.posts(), 1u);
  // Refusing the cached token itself forces a second post. That post returns a token already past
  // its expiry.
  f.server.on("POST", "/v1/helpers/self/session", Reply::json(200, {{"token", kExpiredToken}, {"user", "usr_1"}}));
  EXPECT_EQ(f.fetch("opaque")->token, kExpiredToken);
  EXPECT_EQ(f.posts(), 2u);
  // A refused token that is not the cached one: the cached session, even when it expires soon.
  EXPECT_EQ(f.fetch("opaque")->token, kExpiredToken);
  EXPECT_EQ(f.posts(), 2u);
  // Expiring and nothing refused: a new session.
  f.server.on("POST", "/v1/helpers/self/session", Reply::json(200, {{"token", "fresh"}, {"user", "usr_1"}}));
  // The cached token now expires within the margin and nothing is refused, so a third post is
  // made.
  EXPECT_EQ(f.fetch()->token, "fresh");
  EXPECT_EQ(f.posts(), 3u);
}

// Each case first caches a session, then checks the error text and that the cache survives the
// failure. A detail object with a code yields just the code. A text detail follows the status
// line, and a numeric detail is dropped. A 200 reply whose user is missing or not a text counts as
// no session.
TEST(AgentsSessionProvider, Failures) {
  const struct {
    Reply reply;
    std::string expected;
  } cases[] = {
      {Reply::empty(500), "the workspace gave no session (500 Internal Server Error)"},
      {Reply::json(403, {{"detail", {{"code", "agents_off"}, {"message", "Run my agents here is off."}}}}), "agents_off"},
      {Reply::json(403, {{"detail", "agents_off"}}), "the workspace gave no session (403 Forbidden) agents_off"},
      {Reply::json(401, {{"detail", {{"message", "  Pair again.  "}}}}),
       "the workspace gave no session (401 Unauthorized)   Pair again."},
      {Reply::json(599, {{"detail", 3}}), "the workspace gave no session (599 <unknown status code>)"},
      {Reply::json(200, {{"token", "t"}}), "the workspace answered without a session"},
      {Reply::json(200, {{"token", "t"}, {"user", {{"id", "usr_1"}}}}), "the workspace answered without a session"},
      {Reply::text(200, "not json"), "the workspace answered without a session"},
  };
  // A fresh fixture for each case keeps the post counts and the cached session from leaking across
  // cases.
  for (const auto& c : cases) {
    ProviderFixture f;
    f.server.once("POST", "/v1/helpers/self/session", Reply::json(200, {{"token", kExpiredToken}, {"user", "u"}}));
    ASSERT_TRUE(f.fetch());
    f.server.on("POST", "/v1/helpers/self/session", c.reply);
    EXPECT_EQ(f.fetch(), std::unexpected(c.expected));
    // The failure keeps the cached session: a refusal of another token still gets it.
    EXPECT_EQ(f.fetch("other"), (host::PbSession{kExpiredToken, "u"}));
  }
  // The server's address is taken and then the server is stopped, so the connection fails. The
  // error carries the "could not reach the workspace: " prefix.
  HttpServer closed;
  const auto address = closed.base_url();
  closed.stop();
  auto provider = new_workspace_session_provider(address, "vlt_secret");
  auto result = run_task(provider->fetch_token(std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("could not reach the workspace: ")) << result.error();
}

}  // namespace
}  // namespace veltrane::helper
