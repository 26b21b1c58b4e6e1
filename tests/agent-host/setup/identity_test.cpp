#include "agent-host/src/setup/identity.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "agent-host/src/pb/client.hpp"
#include "agent-host/src/setup/service.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/fake_host_interface.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pocketbase.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using test::run_async;
using namespace std::chrono_literals;

std::string key_of(const std::string& scope, const std::string& name) { return scope + "/" + name; }

// ---- the rules without requests ----

TEST(SetupIds, FitIdsAreShortAsciiWords) {
  struct Case {
    std::string id;
    bool fit;
  };
  const Case cases[] = {
      {"abc_DEF-123", true},          {std::string(40, 'a'), true}, {std::string(41, 'a'), false},
      {"", false},                    {"a b", false},               {"caf\xc3\xa9", false},
      {"a/b", false},                 {"a.b", false},               {"a:b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_fit_id(c.id), c.fit) << c.id;
}

TEST(SetupIds, MintBodyKeysInOrder) {
  EXPECT_EQ(base::dump_json_compact(build_mint_body("Veltrane Helper", "Test PC", "a1")),
            R"({"name":"Veltrane Helper","scope":"write","kind":"desktop","machine":"Test PC","user_id":"a1"})");
}

TEST(SetupUserAgents, ItemsWithoutATextIdAreLeftOutAndTokensMarked) {
  test::FakeHostInterface host;
  host.keep_token("https://w.test", "a2", "kept");
  auto agents = Json::parse(R"([{"id":"a1","name":"One","has_token":true},{"id":7},{"name":"none"},{"id":"a2"}])");
  auto entries = collect_user_agents(agents, host, "https://w.test");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(base::dump_json_compact(entries[0].record), R"({"id":"a1","name":"One","has_token":false})");
  EXPECT_EQ(base::dump_json_compact(entries[1].record), R"({"id":"a2","has_token":true})");
  EXPECT_EQ(host.count_calls("get_agent_token"), 2u);
  EXPECT_EQ(find_agent_entry(entries, "a2"), &entries[1]);
  EXPECT_EQ(find_agent_entry(entries, "A2"), nullptr);
  EXPECT_TRUE(collect_user_agents(Json::object(), host, "https://w.test").empty());
}

// ---- against a scripted workspace: every status and failure ----

class SetupIdentityScripted : public ::testing::Test {
 protected:
  SetupIdentityScripted() {
    host_->settings.workspace = server_.base_url();
    host_->settings.app_name = "Veltrane Helper";
    server_.on("POST", "/api/user/tokens", test::Reply::json(200, Json{{"raw_token", "minted"}}));
  }

  std::string kept(const std::string& agent) const {
    auto tokens = host_->kept_tokens();
    auto found = tokens.find(key_of(server_.base_url(), agent));
    return found == tokens.end() ? std::string("<none>") : found->second;
  }

  test::HttpServer server_;
  std::shared_ptr<test::FakeHostInterface> host_ = std::make_shared<test::FakeHostInterface>();
  std::shared_ptr<PbClient> client_ = std::make_shared<PbClient>(
      server_.base_url(), build_pb_http_client(), std::make_shared<test::ScriptedTokenProvider>(), PbSession{"tok", "u1"});
  AgentSetupService service_{nullptr, client_, host_, SetupTimings{.token_check = 2s}};
};

TEST_F(SetupIdentityScripted, TheTokenCheckAnswerDecides) {
  struct Case {
    const char* name;
    test::Reply check;
    std::optional<std::string> failure;  // none: success
    bool minted;
  };
  const Case cases[] = {
      {"200: kept and valid", test::Reply::json(200, Json::object()), std::nullopt, false},
      {"204 is success too", test::Reply::empty(204), std::nullopt, false},
      {"401: deleted and minted", test::Reply::json(401, Json::object()), std::nullopt, true},
      {"403 with a detail", test::Reply::json(403, Json{{"detail", "agent suspended"}}), "agent suspended", false},
      {"403 with a detail that is no text", test::Reply::json(403, Json{{"detail", Json{{"code", 1}}}}),
       "the workspace refused this agent's token", false},
      {"403 not JSON", test::Reply::text(403, "nope"), "the workspace refused this agent's token", false},
      {"500", test::Reply::json(500, Json::object()), "token check failed (500)", false},
      {"a redirect is not followed",
       test::Reply::empty(302).with_header("Location", server_.base_url() + "/elsewhere"), "token check failed (302)",
       false},
      {"no answer", test::Reply::dropped(), "could not reach the workspace: the server closed the connection without answering", false},
      {"silence beyond the limit", test::Reply::json(200, Json::object()).after(4s),
       "could not reach the workspace: timed out", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    server_.once("GET", "/v1/users/me", c.check);
    host_->keep_token(server_.base_url(), "a1", "old");
    auto outcome = run_async(ensure_agent_token(service_, "a1"));
    if (c.failure) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.failure);
    } else {
      EXPECT_TRUE(outcome) << outcome.error();
    }
    auto check = server_.requests("GET", "/v1/users/me");
    ASSERT_GE(check.size(), 1u);
    EXPECT_EQ(check[0].header("Authorization"), "Bearer old");
    EXPECT_TRUE(server_.requests("GET", "/elsewhere").empty());
    EXPECT_EQ(server_.requests("POST", "/api/user/tokens").size(), c.minted ? 1u : 0u);
    EXPECT_EQ(kept("a1"), c.minted ? "minted" : "old");
  }
}

TEST_F(SetupIdentityScripted, MintFailuresKeepTheirTexts) {
  struct Case {
    const char* name;
    test::Reply mint;
    std::optional<std::string> write_failure;
    std::string failure;
  };
  const Case cases[] = {
      {"backend message", test::Reply::json(400, Json{{"message", "Too many tokens."}}), std::nullopt, "Too many tokens."},
      {"no raw_token", test::Reply::json(200, Json{{"token", "x"}}), std::nullopt, "workspace did not return a token"},
      {"raw_token not a text", test::Reply::json(200, Json{{"raw_token", 5}}), std::nullopt,
       "workspace did not return a token"},
      {"the store refuses", test::Reply::json(200, Json{{"raw_token", "t"}}), "could not write agent-tokens.json",
       "could not write agent-tokens.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    server_.once("POST", "/api/user/tokens", c.mint);
    host_->token_write_failure = c.write_failure;
    auto outcome = run_async(ensure_agent_token(service_, "a1"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.failure);
    EXPECT_TRUE(server_.requests("GET", "/v1/users/me").empty());  // nothing was kept to check
  }
  host_->token_write_failure.reset();

  // The body that was sent; an empty client name falls back to the host's own.
  host_->settings.app_name = "";
  host_->helper_name = "Test PC";
  ASSERT_TRUE(run_async(ensure_agent_token(service_, "a1")));
  EXPECT_EQ(server_.requests("POST", "/api/user/tokens").back().body,
            R"({"name":"Veltrane Agent Host","scope":"write","kind":"desktop","machine":"Test PC","user_id":"a1"})");
}

TEST_F(SetupIdentityScripted, AnUnfitAgentIdSendsNothing) {
  for (std::string id : {std::string(41, 'a'), std::string("a b"), std::string("\xc3\xa9t\xc3\xa9")}) {
    auto outcome = run_async(ensure_agent_token(service_, id));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "invalid agent id");
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(host_->count_calls("get_agent_token"), 0u);
  EXPECT_TRUE(run_async(ensure_agent_token(service_, std::string(40, 'a'))));
}

TEST_F(SetupIdentityScripted, AgentListFailuresAndStrangers) {
  server_.once("GET", "/api/user/agents", test::Reply::json(502, Json{{"message", "Bad gateway."}}));
  auto failed = run_async(check_agent_identity(service_, "a1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (SetupFailure{"setup", "agent list failed: Bad gateway. (502)"}));

  server_.once("GET", "/api/user/agents", test::Reply::json(200, Json::object()));
  auto no_agents = run_async(check_agent_identity(service_, "a1"));
  ASSERT_FALSE(no_agents);
  EXPECT_EQ(no_agents.error(), (SetupFailure{"setup", "this agent is not one of yours"}));

  server_.once("GET", "/api/user/agents",
               test::Reply::json(200, Json::parse(R"({"agents":[{"id":1},{"id":"a1","agent_acp_brand":"grok"}]})")));
  auto found = run_async(check_agent_identity(service_, "a1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "a1");
  EXPECT_EQ(base::dump_json_compact(found->record), R"({"id":"a1","agent_acp_brand":"grok","has_token":false})");
}

TEST_F(SetupIdentityScripted, BoardRequestFailuresLeaveNothingBehind) {
  auto invalid = run_async(add_agent_to_board(service_, "a1", "board/x"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "invalid id");
  EXPECT_TRUE(server_.requests().empty());

  server_.once("POST", "/v1/boards/b1/agents", test::Reply::json(403, Json{{"message", "Not a board member."}}));
  auto refused = run_async(add_agent_to_board(service_, "a1", "b1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a board member.");

  server_.on("POST", "/v1/boards/b1/agents", test::Reply::json(200, Json::object()));
  ASSERT_TRUE(run_async(add_agent_to_board(service_, "a1", "b1")));
  ASSERT_TRUE(run_async(add_agent_to_board(service_, "a1", "b1")));
  auto sent = server_.requests("POST", "/v1/boards/b1/agents");
  ASSERT_EQ(sent.size(), 2u);  // the refused one, then one success; the third set-up sent nothing
  EXPECT_EQ(sent[1].body, R"({"agent_user_id":"a1"})");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok");
}

// Two set-ups of one agent at once: the second waits for the first's token step and checks the
// token that the first kept, so only one token is minted.
TEST_F(SetupIdentityScripted, ConcurrentSetUpsOfOneAgentMintOnce) {
  server_.on("POST", "/api/user/tokens", test::Reply::json(200, Json{{"raw_token", "minted"}}).after(300ms));
  server_.on("GET", "/v1/users/me", test::Reply::json(200, Json::object()));
  boost::asio::io_context io;
  auto first = boost::asio::co_spawn(io, ensure_agent_token(service_, "a1"), boost::asio::use_future);
  auto second = boost::asio::co_spawn(io, ensure_agent_token(service_, "a1"), boost::asio::use_future);
  io.run();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(server_.requests("POST", "/api/user/tokens").size(), 1u);
  auto checks = server_.requests("GET", "/v1/users/me");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].header("Authorization"), "Bearer minted");
}

// ---- against the PocketBase test backend ----

class SetupIdentityReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pb_ = new test::PocketBase(); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }

  SetupIdentityReal() {
    host_->settings.workspace = pb_->base_url();
    host_->settings.app_name = "Veltrane Helper";
  }

  std::string new_agent(std::string_view owner) {
    return pb_->create_user(fmt::format("agent-{}-{}@veltrane.test", test::unix_now(), counter_++),
                            Json{{"owner", owner}, {"agent_acp_brand", "claude"}});
  }
  std::string kept(const std::string& agent) const {
    auto tokens = host_->kept_tokens();
    auto found = tokens.find(key_of(pb_->base_url(), agent));
    return found == tokens.end() ? std::string() : found->second;
  }

  static test::PocketBase* pb_;
  static inline int counter_ = 0;
  std::shared_ptr<test::FakeHostInterface> host_ = std::make_shared<test::FakeHostInterface>();
  std::shared_ptr<PbClient> client_ = std::make_shared<PbClient>(
      pb_->base_url(), build_pb_http_client(), std::make_shared<test::ScriptedTokenProvider>(),
      PbSession{pb_->user_token(), pb_->user_id()});
  AgentSetupService service_{nullptr, client_, host_};
};
test::PocketBase* SetupIdentityReal::pb_ = nullptr;

TEST_F(SetupIdentityReal, ATokenIsMintedOnceThenCheckedAndARejectedOneReplaced) {
  std::string agent = new_agent(pb_->user_id());
  auto entry = run_async(check_agent_identity(service_, agent));
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->record.at("has_token"), false);

  ASSERT_TRUE(run_async(ensure_agent_token(service_, agent)));
  std::string minted = kept(agent);
  ASSERT_FALSE(minted.empty());
  // The kept token signs in as the agent.
  auto me = pb_->as(minted, "GET", "/v1/users/me");
  EXPECT_EQ(me.status, 200) << me.text;
  EXPECT_EQ(me.body.at("id"), agent);
  EXPECT_EQ(run_async(check_agent_identity(service_, agent))->record.at("has_token"), true);

  // A second set-up checks the kept token and mints nothing.
  ASSERT_TRUE(run_async(ensure_agent_token(service_, agent)));
  EXPECT_EQ(kept(agent), minted);
  EXPECT_EQ(host_->count_calls("set_agent_token"), 1u);
  EXPECT_EQ(host_->count_calls("delete_agent_token"), 0u);

  // A token the workspace no longer accepts is deleted and replaced.
  host_->keep_token(pb_->base_url(), agent, test::with_broken_signature(minted));
  ASSERT_TRUE(run_async(ensure_agent_token(service_, agent)));
  EXPECT_EQ(host_->count_calls("delete_agent_token"), 1u);
  EXPECT_EQ(host_->count_calls("set_agent_token"), 2u);
  EXPECT_EQ(pb_->as(kept(agent), "GET", "/v1/users/me").status, 200);
}

TEST_F(SetupIdentityReal, AnotherUsersAgentIsRefused) {
  std::string stranger = pb_->create_user(fmt::format("stranger-{}@veltrane.test", test::unix_now()));
  std::string theirs = new_agent(stranger);
  auto entry = run_async(check_agent_identity(service_, theirs));
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(), (SetupFailure{"setup", "this agent is not one of yours"}));
  // Minting for it is refused by the workspace with its own message.
  auto token = run_async(ensure_agent_token(service_, theirs));
  ASSERT_FALSE(token);
  EXPECT_FALSE(token.error().empty());
  EXPECT_TRUE(kept(theirs).empty());
}

TEST_F(SetupIdentityReal, AnAgentJoinsEachBoardOnce) {
  std::string agent = new_agent(pb_->user_id());
  ASSERT_TRUE(run_async(add_agent_to_board(service_, agent, "boardA")));
  ASSERT_TRUE(run_async(add_agent_to_board(service_, agent, "boardA")));
  ASSERT_TRUE(run_async(add_agent_to_board(service_, agent, "boardB")));
  auto seen = pb_->admin("GET", "/api/test/setup/requests");
  ASSERT_EQ(seen.status, 200) << seen.text;
  std::vector<std::string> pairs;
  for (const auto& pair : seen.body.at("boards")) {
    if (pair.at("agent") == agent) pairs.push_back(pair.at("board").get<std::string>());
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{"boardA", "boardB"}));
}

}  // namespace
}  // namespace veltrane::host
