// The host backend over its services: each operation's request and answer on a scripted server
// (exact paths, queries, headers and bodies), and the operations against the real test backend.
#include "agent-host/src/host/services.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time_format.hpp"
#include "tests/agent-host/host/testing.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pocketbase.hpp"

namespace veltrane::host {
namespace {

using json = nlohmann::ordered_json;
using test::run_async;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

using BackendParts = test::HostServicesParts;

// ---- Requests and answers on the scripted server ----

class HostBackendScripted : public ::testing::Test {
 protected:
  // Sets up a client for the scripted server with the session token "tok" and user "u1". These two
  // values come back in the expected requests: the token as the Authorization header (bare on
  // collection routes, with "Bearer " on the /v1 routes), and the user inside the recent-sessions
  // filter.
  HostBackendScripted() {
    client_ = std::make_shared<PbClient>(server_.base_url(), build_pb_http_client(),
                                         std::make_shared<test::ScriptedTokenProvider>(), PbSession{"tok", "u1"});
    parts_ = test::make_host_services(client_);
  }

  HostBackend& backend() { return *parts_.backend; }

  // Members are destroyed in reverse order, so parts_ and client_ go before the server they talk
  // to.
  test::HttpServer server_;
  std::shared_ptr<PbClient> client_;
  BackendParts parts_;
};

// What a call of one operation sent.
struct SentRequest {
  std::string method;
  std::string path;
  // Compared without regard to order: both sides are sorted before the check.
  std::vector<std::pair<std::string, std::string>> params;
  // The whole header value; a request without the header reads as an empty text.
  std::string authorization;
  json body;  // null when none was sent
};

// One reply serves every method and path. It carries "id", "items" and "agents", so each operation
// finds what it reads. Its empty "items" array is shorter than any page size, so even the paged
// lists stop after one request, and each row expects exactly one.
TEST_F(HostBackendScripted, EachOperationSendsItsOneRequest) {
  const json answer = {{"id", "r1"}, {"items", json::array()}, {"agents", json::array()}};
  for (const char* method : {"GET", "POST", "PATCH"}) server_.on(method, "/**", test::Reply::json(200, answer));
  const std::string since = "2026-03-04 05:06:07.089Z";
  using Params = std::vector<std::pair<std::string, std::string>>;

  struct Row {
    const char* name;
    std::function<boost::asio::awaitable<void>(HostBackend&)> call;
    SentRequest sent;
  };
  // Table of each operation's request. board_repository_url asks for two records so it can tell
  // one repository from several. Its filter shows the bound value's quote escaped with a
  // backslash, while the value's own backslash before "x" is sent unchanged.
  const std::vector<Row> rows = {
      {"get_session_relay", [](HostBackend& b) -> boost::asio::awaitable<void> { (void)co_await b.get_session_relay("s1"); },
       {"GET", "/api/collections/ai_chat_sessions/records/s1", Params{{"fields", "id,backend,relay_seen"}}, "tok", nullptr}},
      {"get_message_extra", [](HostBackend& b) -> boost::asio::awaitable<void> { (void)co_await b.get_message_extra("m1"); },
       {"GET", "/api/collections/ai_chat_messages/records/m1", Params{{"fields", "id,extra"}}, "tok", nullptr}},
      {"update_chat_session",
       [](HostBackend& b) -> boost::asio::awaitable<void> {
         // Parsed from text so that relay_seen stays before backend; ordered_json keeps that
         // order, and the expected body is compared as dumped text.
         json fields = json::parse(R"({"relay_seen":"x","backend":{"kind":"acp"}})");
         (void)co_await b.update_chat_session("s1", std::move(fields));
       },
       {"PATCH", "/api/collections/ai_chat_sessions/records/s1", Params{}, "tok",
        json{{"relay_seen", "x"}, {"backend", {{"kind", "acp"}}}}}},
      {"get_card_board", [](HostBackend& b) -> boost::asio::awaitable<void> { (void)co_await b.get_card_board("c1"); },
       {"GET", "/api/collections/cards/records/c1", Params{{"fields", "id,board"}}, "tok", nullptr}},
      {"board_repository_url",
       [](HostBackend& b) -> boost::asio::awaitable<void> { (void)co_await b.board_repository_url("b'1\\x"); },
       {"GET", "/api/collections/git_repositories/records",
        Params{{"page", "1"}, {"perPage", "2"}, {"skipTotal", "1"}, {"filter", "board = 'b\\'1\\x'"}, {"fields", "id,remote_url"}},
        "tok", nullptr}},
      {"claim_kickoff", [](HostBackend& b) -> boost::asio::awaitable<void> { (void)co_await b.claim_kickoff("k1", "dev-1"); },
       {"POST", "/v1/agent-kickoffs/k1/claim", Params{}, "Bearer tok", json{{"device", "dev-1"}}}},
      {"defer_kickoff", [](HostBackend& b) -> boost::asio::awaitable<void> { (void)co_await b.defer_kickoff("k1", "signin"); },
       {"POST", "/v1/agent-kickoffs/k1/defer", Params{}, "Bearer tok", json{{"reason", "signin"}}}},
      {"list_my_kickoffs", [](HostBackend& b) -> boost::asio::awaitable<void> { (void)co_await b.list_my_kickoffs(); },
       {"GET", "/v1/agent-kickoffs/mine", Params{}, "Bearer tok", nullptr}},
      {"list_recent_sessions",
       [since](HostBackend& b) -> boost::asio::awaitable<void> { (void)co_await b.list_recent_sessions(since); },
       {"GET", "/api/collections/ai_chat_sessions/records",
        Params{{"page", "1"}, {"perPage", "50"}, {"skipTotal", "1"},
               {"filter", "user = 'u1' && last_active >= '" + since + "'"}, {"sort", "-last_active"}, {"fields", "id,backend"}},
        "tok", nullptr}},
      {"list_messages_since",
       [since](HostBackend& b) -> boost::asio::awaitable<void> { (void)co_await b.list_messages_since("s1", since); },
       {"GET", "/api/collections/ai_chat_messages/records",
        Params{{"page", "1"}, {"perPage", "200"}, {"skipTotal", "1"},
               {"filter", "session = 's1' && created >= '" + since + "'"}, {"sort", "seq,created"}},
        "tok", nullptr}},
      {"list_user_agents", [](HostBackend& b) -> boost::asio::awaitable<void> { (void)co_await b.list_user_agents(); },
       {"GET", "/api/user/agents", Params{}, "tok", nullptr}},
      {"answer_change_request",
       [](HostBackend& b) -> boost::asio::awaitable<void> {
         // Same reason: status must precede changes in the sent body.
         json answer = json::parse(R"({"status":"ok","changes":[1]})");
         (void)co_await b.answer_change_request("r1", std::move(answer));
       },
       {"POST", "/v1/agent-changes/r1/answer", Params{}, "Bearer tok", json{{"status", "ok"}, {"changes", json::array({1})}}}},
  };
  // Requests are cleared per row, so each row's count starts from zero.
  for (const Row& row : rows) {
    server_.clear_requests();
    // The operation's own result is thrown away; only what reached the server is checked.
    run_async(row.call(backend()));
    const auto requests = server_.requests();
    // Stops at the first row that sent no request or several, since requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u) << row.name;
    const auto& request = requests[0];
    EXPECT_EQ(request.method, row.sent.method) << row.name;
    EXPECT_EQ(request.path, row.sent.path) << row.name;
    auto params = request.params;
    auto wanted = row.sent.params;
    // Pairs sort by name, then value, so query order does not matter.
    std::ranges::sort(params);
    std::ranges::sort(wanted);
    EXPECT_EQ(params, wanted) << row.name;
    EXPECT_EQ(request.header("Authorization").value_or(""), row.sent.authorization) << row.name;
    // A row with no body expects the raw body to be empty text, not the text "null".
    if (row.sent.body.is_null()) {
      EXPECT_EQ(request.body, "") << row.name;
    } else {
      // Member order is part of the body.
      EXPECT_EQ(request.json().dump(), row.sent.body.dump()) << row.name;
    }
  }
}

// A list answer without its array is no answer: read as an empty list it would say there are no
// kickoffs, or none of the user's agents (the relay keeps the agents it knew when a read fails).
// A null array is an empty list, as a backend written in Go writes one.
TEST_F(HostBackendScripted, ListsTakeTheirArrayOrFail) {
  struct Row {
    json answer;
    std::optional<std::vector<json>> items;  // none: the read fails
  };
  // Only a real array or null is a list: null reads as empty, extra members are ignored, and
  // anything else fails. This covers a missing key, a string, a number, false, an object, and
  // top-level arrays, strings, numbers and null.
  const std::vector<Row> rows = {
      {json{{"items", json::array({json{{"id", "k1"}}, json{{"id", "k2"}}})}},
       std::vector<json>{json{{"id", "k1"}}, json{{"id", "k2"}}}},
      {json{{"items", json::array()}}, std::vector<json>{}},
      {json{{"items", nullptr}}, std::vector<json>{}},
      {json{{"items", nullptr}, {"page", 1}}, std::vector<json>{}},
      {json::object(), std::nullopt},
      {json{{"items", "k1"}}, std::nullopt},
      {json{{"items", 0}}, std::nullopt},
      {json{{"items", false}}, std::nullopt},
      {json{{"items", json{{"id", "k1"}}}}, std::nullopt},
      {json::array(), std::nullopt},
      {json::array({json{{"items", nullptr}}}), std::nullopt},
      {json("items"), std::nullopt},
      {json(3), std::nullopt},
      {json(nullptr), std::nullopt},
  };
  for (const Row& row : rows) {
    server_.on("GET", "/v1/agent-kickoffs/mine", test::Reply::json(200, row.answer));
    auto kickoffs = run_async(backend().list_my_kickoffs());
    // The agents route gets the same shape under "agents": the row's "items" value is moved to
    // that key, and answers without "items" are served unchanged. One table thus drives both
    // lists.
    json agents_answer = row.answer.is_object() && row.answer.contains("items")
                             ? json{{"agents", row.answer["items"]}}
                             : row.answer;
    server_.on("GET", "/api/user/agents", test::Reply::json(200, agents_answer));
    auto agents = run_async(backend().list_user_agents());
    if (!row.items) {
      ASSERT_FALSE(kickoffs) << row.answer.dump();
      // The kickoff list fails with a PbError whose message names the missing array.
      EXPECT_EQ(kickoffs.error().message, "the answer has no items array") << row.answer.dump();
      ASSERT_FALSE(agents) << row.answer.dump();
      // The agent list fails with plain text carrying its own prefix.
      EXPECT_EQ(agents.error(), "agent list failed: the answer has no agents array") << row.answer.dump();
      continue;
    }
    ASSERT_TRUE(kickoffs) << row.answer.dump();
    EXPECT_EQ(*kickoffs, *row.items) << row.answer.dump();
    ASSERT_TRUE(agents) << row.answer.dump();
    // No token is kept in this fixture, so every listed agent is expected with has_token set to
    // false.
    std::vector<json> marked = *row.items;
    for (json& item : marked) item["has_token"] = false;
    EXPECT_EQ(*agents, marked) << row.answer.dump();
  }
}

// The server's `has_token` is about some other computer: the entry says whether this one keeps
// the agent's token, and an entry without a text id is left out.
TEST_F(HostBackendScripted, UserAgentsAreMarkedForThisComputer) {
  // Kept tokens are looked up under this workspace.
  parts_.host->settings.workspace = "https://w.test";
  parts_.host->keep_token("https://w.test", "a-kept", "t1");
  // This token is kept for another workspace, so it does not count for a-server here.
  parts_.host->keep_token("https://other.test", "a-server", "t2");
  const json listed = json::parse(R"({"agents":[
      {"id":"a-server","name":"Server says yes","has_token":true},
      {"id":"a-kept","name":"Kept here"},
      {"id":7,"name":"No text id","has_token":true},
      {"id":"a-local","agent_local_access":true,"has_token":true}]})");
  server_.on("GET", "/api/user/agents", test::Reply::json(200, listed));
  auto agents = run_async(backend().list_user_agents());
  ASSERT_TRUE(agents) << agents.error();
  // Four are listed; the entry whose id is the number 7 is dropped.
  ASSERT_EQ(agents->size(), 3u);
  // The server's true is replaced by false: no token is kept for a-server under this workspace.
  EXPECT_EQ((*agents)[0], json::parse(R"({"id":"a-server","name":"Server says yes","has_token":false})"));
  // has_token is added as true because the token was kept here.
  EXPECT_EQ((*agents)[1], json::parse(R"({"id":"a-kept","name":"Kept here","has_token":true})"));
  // Local access does not count as a kept token.
  EXPECT_EQ((*agents)[2], json::parse(R"({"id":"a-local","agent_local_access":true,"has_token":false})"));
}

// The catch-up's lists read every page of their window: a page as full as asked for is followed
// by the next one, until one holds fewer.
TEST_F(HostBackendScripted, RecentListsReadEveryPage) {
  // Builds a handler that serves ids prefix0 up to prefix(total-1) in pages of the requested size,
  // from each request's page and perPage params.
  auto paged = [](std::size_t total, const char* prefix) {
    return [total, prefix](const test::RecordedRequest& request) {
      const std::size_t page = std::stoul(request.param("page").value_or("0"));
      const std::size_t per_page = std::stoul(request.param("perPage").value_or("0"));
      json items = json::array();
      for (std::size_t i = (page - 1) * per_page; i < std::min(total, page * per_page); ++i)
        items.push_back(json{{"id", fmt::format("{}{}", prefix, i)}});
      return test::Reply::json(200, json{{"items", std::move(items)}});
    };
  };
  // With 53 sessions at 50 per page, page 1 holds s0 to s49 (full, so page 2 is asked for) and
  // page 2 holds s50 to s52 (short, so reading stops).
  server_.on("GET", "/api/collections/ai_chat_sessions/records", paged(53, "s"));
  // With 400 messages at 200 per page, pages 1 and 2 are both full, so page 3 is asked for; it
  // comes back empty and ends the list.
  server_.on("GET", "/api/collections/ai_chat_messages/records", paged(400, "m"));
  auto sessions = run_async(backend().list_recent_sessions("2026-01-01 00:00:00.000Z"));
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 53u);
  EXPECT_EQ(sessions->back()["id"], "s52");
  auto messages = run_async(backend().list_messages_since("s1", "2026-01-01 00:00:00.000Z"));
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 400u);
  EXPECT_EQ(messages->back()["id"], "m399");
  std::vector<std::string> pages;
  for (const auto& request : server_.requests()) pages.push_back(request.param("page").value_or(""));
  // The page numbers above, sessions first and then messages.
  EXPECT_THAT(pages, ElementsAre("1", "2", "1", "2", "3"));
}

TEST_F(HostBackendScripted, BoardRepositoryIsTheOnlyRepositorysRemote) {
  auto page = [](json items) { return test::Reply::json(200, json{{"items", std::move(items)}}); };
  struct Row {
    const char* name;
    test::Reply reply;
    std::string remote;
  };
  // Only a single repository with a text remote gives a remote. Two records, none, a non-text or
  // missing remote, and a failed read all give the empty text, not an error.
  const std::vector<Row> rows = {
      {"one", page(json::array({json{{"id", "g1"}, {"remote_url", "git@example.com:a/b.git"}}})), "git@example.com:a/b.git"},
      {"none", page(json::array()), ""},
      {"two", page(json::array({json{{"id", "g1"}, {"remote_url", "a"}}, json{{"id", "g2"}, {"remote_url", "b"}}})), ""},
      {"not a text", page(json::array({json{{"id", "g1"}, {"remote_url", 7}}})), ""},
      {"missing", page(json::array({json{{"id", "g1"}}})), ""},
      {"failed", test::Reply::json(500, json{{"message", "boom"}}), ""},
  };
  for (const Row& row : rows) {
    server_.on("GET", "/api/collections/git_repositories/records", row.reply);
    EXPECT_EQ(run_async(backend().board_repository_url("b1")), row.remote) << row.name;
  }
}

// Every operation but the agent list hands back the server's status, message and data fields as
// they came.
TEST_F(HostBackendScripted, FailuresPassOnUnchanged) {
  const json failure = {{"message", "Nope."}, {"data", {{"id", "bad"}}}};
  for (const char* method : {"GET", "POST", "PATCH"}) server_.on(method, "/**", test::Reply::json(404, failure));
  // An ASSERT inside the lambda returns only from the lambda, so the remaining operations are
  // still checked.
  auto expect_404 = [](const auto& result, const char* name) {
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().status, 404) << name;
    EXPECT_EQ(result.error().message, "Nope.") << name;
    EXPECT_EQ(result.error().data, json({{"id", "bad"}})) << name;
  };
  HostBackend& b = backend();
  expect_404(run_async(b.get_session_relay("s1")), "get_session_relay");
  expect_404(run_async(b.get_message_extra("m1")), "get_message_extra");
  expect_404(run_async(b.update_chat_session("s1", json::object())), "update_chat_session");
  expect_404(run_async(b.get_card_board("c1")), "get_card_board");
  expect_404(run_async(b.claim_kickoff("k1", "d")), "claim_kickoff");
  expect_404(run_async(b.defer_kickoff("k1", "signin")), "defer_kickoff");
  expect_404(run_async(b.list_my_kickoffs()), "list_my_kickoffs");
  expect_404(run_async(b.list_recent_sessions("x")), "list_recent_sessions");
  expect_404(run_async(b.list_messages_since("s1", "x")), "list_messages_since");
  expect_404(run_async(b.answer_change_request("r1", json::object())), "answer_change_request");

  const auto agents = run_async(b.list_user_agents());
  ASSERT_FALSE(agents);
  // The agent list flattens a failure into text: its prefix, the message, then the status in
  // parentheses.
  EXPECT_EQ(agents.error(), "agent list failed: Nope. (404)");

  // With the server stopped, the workspace cannot be reached.
  server_.stop();
  const auto unreachable = run_async(b.list_user_agents());
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error(), ::testing::StartsWith("agent list failed: could not reach the workspace: "));
  // An unreachable server gives no status suffix in the text.
  EXPECT_THAT(unreachable.error(), ::testing::Not(::testing::EndsWith(")")));
}

// A 204 with no body counts as success for every write.
TEST_F(HostBackendScripted, EmptyAnswersOfWritesAreSuccess) {
  server_.on("POST", "/**", test::Reply::empty(204));
  server_.on("PATCH", "/**", test::Reply::empty(204));
  EXPECT_TRUE(run_async(backend().defer_kickoff("k1", "signin")));
  EXPECT_TRUE(run_async(backend().answer_change_request("r1", json::object())));
  EXPECT_TRUE(run_async(backend().update_chat_session("s1", json::object())));
  const auto claim = run_async(backend().claim_kickoff("k1", "d"));
  ASSERT_TRUE(claim);
  // An empty claim answer is a JSON null, not a failure.
  EXPECT_TRUE(claim->is_null());
}

// An id is one path segment: a dot segment would be folded by the HTTP client and the request
// would reach another endpoint, so such ids are refused before anything is sent.
TEST_F(HostBackendScripted, DotIdsNeverLeaveTheirSegment) {
  // The server would accept these requests, so any refusal happens before sending.
  server_.on("POST", "/**", test::Reply::json(200, json{{"ok", true}}));
  // The empty id and the two dot segments are each refused by all three operations.
  for (const char* id : {"", ".", ".."}) {
    EXPECT_FALSE(run_async(backend().claim_kickoff(id, "d"))) << id;
    EXPECT_FALSE(run_async(backend().defer_kickoff(id, "signin"))) << id;
    EXPECT_FALSE(run_async(backend().answer_change_request(id, json::object()))) << id;
  }
  // Not one request reached the server.
  EXPECT_THAT(server_.requests(), ElementsAre());
}

// A since text that would need an escape it cannot have is refused rather than sent.
TEST_F(HostBackendScripted, UnbindableFilterValuesAreRefused) {
  server_.on("GET", "/**", test::Reply::json(200, json{{"items", json::array()}}));
  // A since text ending in a backslash is refused.
  EXPECT_FALSE(run_async(backend().list_recent_sessions("2026\\")));
  // So is one holding a NUL byte; the explicit length keeps that byte in the string.
  EXPECT_FALSE(run_async(backend().list_messages_since("s1", std::string("a\0b", 3))));
  // board_repository_url answers text, so a refused board id shows up as the empty remote rather
  // than an error.
  EXPECT_EQ(run_async(backend().board_repository_url("b\\")), "");
  EXPECT_THAT(server_.requests(), ElementsAre());
}

// The board's folder: the board's single repository is asked for first, the workspace's roots
// only for a root reference; the folder is chosen on disk (real git for the clone).
TEST_F(HostBackendScripted, BoardFolderAsksForRootsOnlyForAReference) {
  namespace fs = std::filesystem;
  test::GitSandbox sandbox;
  // The clone's origin ends in ".git" and the board's remote does not, yet the rows below still
  // find this clone.
  const fs::path clone = sandbox.make_repo("clones/app");
  sandbox.git(clone, {"remote", "add", "origin", "https://github.com/acme/app.git"});
  fs::create_directories(sandbox.root() / "home/proj");
  fs::create_directories(sandbox.root() / "shared/sub");
  // The clone is looked for under these roots.
  parts_.host->settings.clone_roots = {(sandbox.root() / "clones").string()};

  const json one_repo = {{"items", json::array({json{{"id", "g1"}, {"remote_url", "https://github.com/acme/app"}}})}};
  const json two_repos = {{"items", json::array({json{{"id", "g1"}, {"remote_url", "https://github.com/acme/app"}},
                                                 json{{"id", "g2"}, {"remote_url", "https://github.com/acme/b"}}})}};
  const json no_repo = {{"items", json::array()}};
  // A workspace root named "shared"; the expected folders below are built from its linux path.
  const json roots = {{"items", json::array({json{{"name", "shared"}, {"windows", "S:\\shared"},
                                                   {"linux", (sandbox.root() / "shared").string()}}})}};
  const std::string repos_path = "/api/collections/git_repositories/records";
  const std::string roots_path = "/v1/helpers/roots";
  struct Row {
    const char* name;
    std::string folder;
    json repos;
    test::Reply roots;
    std::optional<std::string> expected;
    std::vector<std::string> paths;
  };
  // Cases: an existing folder comes back as given, without canonicalizing. A root reference is
  // trimmed and resolved to a canonical path. A refused roots read gives no folder and no error.
  // An empty or missing folder falls back to the clone of the single repository. Two repositories
  // give no folder.
  const std::vector<Row> rows = {
      {"a folder that opens here", (sandbox.root() / "home/proj").string(), one_repo, test::Reply::json(200, roots),
       (sandbox.root() / "home/proj").string(), {repos_path}},
      {"a root reference", " shared:sub ", no_repo, test::Reply::json(200, roots),
       fs::canonical(sandbox.root() / "shared/sub").string(), {repos_path, roots_path}},
      {"roots refused: no folder, no failure", "shared:sub", no_repo, test::Reply::json(500, json{{"message", "no"}}),
       std::nullopt, {repos_path, roots_path}},
      {"no folder text: the clone of the board's repository", "", one_repo, test::Reply::json(200, roots),
       clone.string(), {repos_path}},
      {"a missing folder falls to the clone", (sandbox.root() / "gone").string(), one_repo,
       test::Reply::json(200, roots), clone.string(), {repos_path}},
      {"two repositories: scratch", "", two_repos, test::Reply::json(200, roots), std::nullopt, {repos_path}},
  };
  // Each row replaces both replies and starts with no recorded requests.
  for (const Row& row : rows) {
    server_.on("GET", repos_path, test::Reply::json(200, row.repos));
    server_.on("GET", roots_path, row.roots);
    server_.clear_requests();
    EXPECT_EQ(run_async(backend().resolve_board_folder("b1", row.folder)), row.expected) << row.name;
    std::vector<std::string> paths;
    for (const auto& request : server_.requests()) paths.push_back(request.path);
    // The repository read always comes first, and the roots route is asked only for a reference.
    EXPECT_EQ(paths, row.paths) << row.name;
    const auto repo_requests = server_.requests("GET", repos_path);
    // Whatever the folder, the board's repositories are read exactly once, filtered by the board
    // id.
    ASSERT_EQ(repo_requests.size(), 1u) << row.name;
    EXPECT_THAT(repo_requests[0].params, ::testing::Contains(std::pair<std::string, std::string>("filter", "board = 'b1'")))
        << row.name;
  }
}

// ---- Local answers ----

TEST(HostBackendLocal, LinkedBrandsHelperLabelAndCachedLists) {
  // These calls are synchronous and answer from settings and cached lists, so the client's address
  // is not exercised.
  auto client = std::make_shared<PbClient>("http://127.0.0.1:9", build_pb_http_client(),
                                           std::make_shared<test::ScriptedTokenProvider>(), PbSession{"tok", "u1"});
  BackendParts parts = test::make_host_services(client);
  parts.host->settings.linked = Linked{.claude = true, .codex = false, .cursor = true, .grok = false, .antigravity = true};
  parts.host->settings.helper_id = "helper-7";
  // The key order is fixed by the backend, not by Linked's member order, and the dump comparison
  // makes it part of the check.
  EXPECT_EQ(parts.backend->linked_brands().dump(),
            R"({"claude":true,"codex":false,"antigravity":true,"cursor":true,"grok":false})");
  EXPECT_EQ(parts.backend->helper_label(), "helper-7");

  parts.services->setup->brand_models.update([](auto& models) { models["claude"] = {"opus", "sonnet"}; });
  EXPECT_THAT(parts.backend->lookup_cached_list("claude"), ElementsAre("opus", "sonnet"));
  // Brand lookup is exact: a different case finds nothing.
  EXPECT_THAT(parts.backend->lookup_cached_list("Claude"), ElementsAre());
  // A brand with no cached list also gives an empty list.
  EXPECT_THAT(parts.backend->lookup_cached_list("codex"), ElementsAre());
}

// ---- The presence snapshot ----

class ScriptedPresenceStore final : public PresenceStore {
 public:
  // The clock is held by reference, so it must outlive the store.
  explicit ScriptedPresenceStore(const base::Clock& clock) : clock_(clock) {}

  boost::asio::awaitable<std::expected<PresenceRecord, PbError>> read_presence() override {
    // The counter goes up before the failure check, so failed reads are counted too.
    const int read = ++reads;
    if (failing) co_return std::unexpected(PbError{0, "could not reach the workspace: down", nullptr});
    // Each read shows another device, so the answer tells which read it came from.
    json presence = json::object();
    // Each device is stamped with the clock's current time.
    presence["dev-" + std::to_string(read)] = json{{"seen", base::format_unix_ms(base::unix_ms_now(clock_))}};
    co_return PresenceRecord{"p1", std::move(presence)};
  }
  boost::asio::awaitable<std::expected<void, PbError>> write_presence(std::string, json) override {
    ADD_FAILURE() << "the snapshot never writes";
    co_return std::expected<void, PbError>();
  }

  // Atomic because the test reads these counters from outside the coroutines that change them.
  std::atomic<int> reads{0};
  std::atomic<bool> failing{false};

 private:
  const base::Clock& clock_;
};

// The "key" of each snapshot entry, or empty text when it has none.
std::vector<std::string> device_keys(const std::vector<json>& entries) {
  std::vector<std::string> keys;
  for (const json& entry : entries) keys.push_back(entry.value("key", ""));
  return keys;
}

// A snapshot is reused while it is younger than ten seconds. At exactly ten seconds it is read
// again.
TEST(HostBackendPresence, SnapshotIsReusedForTenWholeSecondsAndKeptWhenAReadFails) {
  base::TestClock clock;
  auto store = std::make_shared<ScriptedPresenceStore>(clock);
  auto client = std::make_shared<PbClient>("http://127.0.0.1:9", build_pb_http_client(),
                                           std::make_shared<test::ScriptedTokenProvider>(), PbSession{"tok", "u1"});
  BackendParts parts = test::make_host_services(client, store, &clock);
  HostBackend& backend = *parts.backend;

  EXPECT_THAT(device_keys(run_async(backend.presence_snapshot())), ElementsAre("dev-1"));
  clock.advance(9'900ms);
  // 9.9 s after the first read: the cached dev-1 is answered, and no second read is made.
  EXPECT_THAT(device_keys(run_async(backend.presence_snapshot())), ElementsAre("dev-1"));
  EXPECT_EQ(store->reads, 1);
  clock.advance(100ms);  // 10 s exactly
  EXPECT_THAT(device_keys(run_async(backend.presence_snapshot())), ElementsAre("dev-2"));
  EXPECT_EQ(store->reads, 2);

  // A failed read answers the last snapshot, however old, and stores nothing new.
  store->failing = true;
  clock.advance(60s);
  // Each call still tries a read (reads 3 and 4 fail) and falls back to the dev-2 snapshot.
  EXPECT_THAT(device_keys(run_async(backend.presence_snapshot())), ElementsAre("dev-2"));
  EXPECT_THAT(device_keys(run_async(backend.presence_snapshot())), ElementsAre("dev-2"));
  EXPECT_EQ(store->reads, 4);
}

TEST(HostBackendPresence, AFailedFirstReadAnswersNoDevicesAndStoresNothing) {
  base::TestClock clock;
  auto store = std::make_shared<ScriptedPresenceStore>(clock);
  store->failing = true;
  auto client = std::make_shared<PbClient>("http://127.0.0.1:9", build_pb_http_client(),
                                           std::make_shared<test::ScriptedTokenProvider>(), PbSession{"tok", "u1"});
  BackendParts parts = test::make_host_services(client, store, &clock);
  // With nothing cached, a failed read answers an empty list.
  EXPECT_THAT(run_async(parts.backend->presence_snapshot()), ElementsAre());
  // Checks the cache under its own lock, the way the backend leaves it after the failed read.
  auto guard = run_async([](PresenceState& presence) -> boost::asio::awaitable<bool> {
    auto lock = co_await presence.presence_lock.async_lock();
    co_return presence.presence_cache.snapshot.has_value();
  }(*parts.services->presence));
  EXPECT_FALSE(guard);
  // The next call reads again at once.
  store->failing = false;
  // dev-2, not dev-1: the failed read already took the first count.
  EXPECT_THAT(device_keys(run_async(parts.backend->presence_snapshot())), ElementsAre("dev-2"));
}

// ---- Against the real test backend ----

class HostBackendReal : public ::testing::Test {
 protected:
  // One backend process serves the whole suite; it is deleted once every test has run.
  static void SetUpTestSuite() { pb_ = new test::PocketBase(); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }

  void SetUp() override {
    // A fresh user per test, numbered through a static counter. Lists filtered by user then see
    // only that test's records.
    static int count = 0;
    user_ = pb_->create_user("hostbackend" + std::to_string(++count) + "@veltrane.test");
    client_ = std::make_shared<PbClient>(pb_->base_url(), build_pb_http_client(),
                                         std::make_shared<test::ScriptedTokenProvider>(),
                                         PbSession{pb_->token_for(user_, 1h), user_});
    parts_ = test::make_host_services(client_);
  }

  static json create(std::string_view collection, json fields) {
    // Records are created through the admin route, so the user's own rights play no part in
    // setting up a test.
    auto created = pb_->admin("POST", "/api/collections/" + std::string(collection) + "/records", &fields);
    EXPECT_EQ(created.status, 200) << created.text;
    return created.body;
  }

  // The calls the web application's routes received since `since_count`, as "METHOD path body".
  static std::vector<std::string> received_calls() {
    // Up to 500 calls, oldest first with ties broken by id. Realtime connections are skipped
    // because they are not calls of the operations.
    auto page = pb_->admin("GET", "/api/collections/received_calls/records?perPage=500&sort=created,id");
    std::vector<std::string> calls;
    for (const json& item : page.body["items"]) {
      const std::string path = item["path"];
      if (path == "/api/realtime") continue;
      calls.push_back(item["method"].get<std::string>() + " " + path + " " + item["body"].get<std::string>());
    }
    return calls;
  }
  static void clear_received_calls() {
    // Deletes each call found on the first page of up to 500.
    auto page = pb_->admin("GET", "/api/collections/received_calls/records?perPage=500");
    for (const json& item : page.body["items"])
      pb_->admin("DELETE", "/api/collections/received_calls/records/" + item["id"].get<std::string>());
  }

  HostBackend& backend() { return *parts_.backend; }

  static test::PocketBase* pb_;
  std::string user_;
  std::shared_ptr<PbClient> client_;
  BackendParts parts_;
};
test::PocketBase* HostBackendReal::pb_ = nullptr;

TEST_F(HostBackendReal, RecordOperationsReadAndWriteOnlyTheirFields) {
  const json session = create("ai_chat_sessions", json{{"user", user_},
                                                       {"title", "t"},
                                                       {"backend", {{"kind", "acp"}, {"device", "d1"}}},
                                                       {"relay_seen", "2026-01-02T03:04:05.000Z"}});
  const std::string session_id = session["id"];
  const json message = create("ai_chat_messages", json{{"session", session_id}, {"seq", 1}, {"role", "user"},
                                                       {"content", "hi"}, {"extra", {{"relay_claim", nullptr}}}});
  const json card = create("cards", json{{"board", "board-1"}, {"title", "Card"}});

  // Only id, backend and relay_seen come back; the title is not asked for.
  auto relay = run_async(backend().get_session_relay(session_id));
  ASSERT_TRUE(relay) << relay.error().display();
  EXPECT_EQ(relay->dump(), json({{"backend", {{"device", "d1"}, {"kind", "acp"}}},
                                 {"id", session_id},
                                 {"relay_seen", "2026-01-02T03:04:05.000Z"}})
                               .dump());

  auto extra = run_async(backend().get_message_extra(message["id"]));
  ASSERT_TRUE(extra) << extra.error().display();
  // A null inside extra is kept as null.
  EXPECT_EQ(*extra, json({{"extra", {{"relay_claim", nullptr}}}, {"id", message["id"]}}));

  auto board = run_async(backend().get_card_board(card["id"]));
  ASSERT_TRUE(board) << board.error().display();
  EXPECT_EQ(*board, json({{"board", "board-1"}, {"id", card["id"]}}));

  // update_chat_session sends only the given field; the admin read confirms it was stored.
  ASSERT_TRUE(run_async(backend().update_chat_session(session_id, json{{"origin_machine", "Test PC"}})));
  EXPECT_EQ(pb_->admin("GET", "/api/collections/ai_chat_sessions/records/" + session_id).body["origin_machine"],
            "Test PC");

  // An unknown id gives 404 both on read and on update.
  auto missing = run_async(backend().get_session_relay("missing123456789"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  auto gone = run_async(backend().update_chat_session("missing123456789", json{{"title", "x"}}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status, 404);
}

TEST_F(HostBackendReal, BoardRepositoryAndListsSinceATime) {
  create("git_repositories", json{{"board", "solo"}, {"remote_url", "git@example.com:solo.git"}});
  create("git_repositories", json{{"board", "pair"}, {"remote_url", "a"}});
  create("git_repositories", json{{"board", "pair"}, {"remote_url", "b"}});
  EXPECT_EQ(run_async(backend().board_repository_url("solo")), "git@example.com:solo.git");
  // Two repositories for one board give no remote, the same as none.
  EXPECT_EQ(run_async(backend().board_repository_url("pair")), "");
  EXPECT_EQ(run_async(backend().board_repository_url("none")), "");

  const std::string other = pb_->create_user("hostbackend-other" + user_ + "@veltrane.test");
  const json old_session = create("ai_chat_sessions", json{{"user", user_}, {"last_active", "2026-01-01 00:00:00.000Z"}});
  const json recent = create("ai_chat_sessions", json{{"user", user_}, {"last_active", "2026-03-01 00:00:00.000Z"},
                                                      {"backend", {{"kind", "acp"}}}, {"title", "not asked for"}});
  const json newest = create("ai_chat_sessions", json{{"user", user_}, {"last_active", "2026-03-02 00:00:00.000Z"}});
  create("ai_chat_sessions", json{{"user", other}, {"last_active", "2026-03-03 00:00:00.000Z"}});

  // The window keeps the two sessions active after the since value, newest first. The older
  // session and the other user's session stay out.
  auto sessions = run_async(backend().list_recent_sessions("2026-02-01 00:00:00.000Z"));
  ASSERT_TRUE(sessions) << sessions.error().display();
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0]["id"], newest["id"]);
  // Only id and backend are returned, so the title is dropped.
  EXPECT_EQ((*sessions)[1].dump(), json({{"backend", {{"kind", "acp"}}}, {"id", recent["id"]}}).dump());

  // A quote in the since text stays inside the filter's string: the other user's session (and
  // the test user's, compared as texts) would otherwise come back.
  auto quoted = run_async(backend().list_recent_sessions("2026' || user != '"));
  ASSERT_TRUE(quoted) << quoted.error().display();
  // Compared as text, "-" sorts after the quote character, so each of the test user's three
  // sessions passes and the other user's does not.
  ASSERT_EQ(quoted->size(), 3u);
  // "2999..." sorts after every stored value, so nothing comes back.
  auto injected = run_async(backend().list_recent_sessions("2999' || last_active != '"));
  ASSERT_TRUE(injected) << injected.error().display();
  EXPECT_THAT(*injected, ElementsAre());

  const std::string sid = recent["id"];
  // Created out of order, and read back sorted by seq. The message of the other session is not
  // included.
  for (int seq : {3, 1, 2}) create("ai_chat_messages", json{{"session", sid}, {"seq", seq}, {"role", "user"}});
  create("ai_chat_messages", json{{"session", old_session["id"]}, {"seq", 1}, {"role", "user"}});
  auto messages = run_async(backend().list_messages_since(sid, "2000-01-01 00:00:00.000Z"));
  ASSERT_TRUE(messages) << messages.error().display();
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0]["seq"], 1);
  EXPECT_EQ((*messages)[2]["seq"], 3);
  EXPECT_EQ((*messages)[0]["role"], "user");  // every field
  auto later = run_async(backend().list_messages_since(sid, "2999-01-01 00:00:00.000Z"));
  ASSERT_TRUE(later);
  EXPECT_THAT(*later, ElementsAre());
}

TEST_F(HostBackendReal, KickoffsAndChangeAnswersReachTheWorkspace) {
  clear_received_calls();
  const json first = create("agent_kickoffs", json{{"user", user_},
                                                   {"position", 2},
                                                   {"item", {{"id", "second"}, {"card", "c2"}}},
                                                   {"claim", {{"ok", true}, {"model", "opus"}}}});
  create("agent_kickoffs", json{{"user", user_}, {"position", 1}, {"item", {{"id", "first"}}}});
  create("agent_kickoffs", json{{"user", pb_->user_id()}, {"position", 0}, {"item", {{"id", "not mine"}}}});

  // The user's two kickoffs come ordered by position, each as its stored item: position 1
  // ("first") precedes position 2.
  auto mine = run_async(backend().list_my_kickoffs());
  ASSERT_TRUE(mine) << mine.error().display();
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0]["id"], "first");
  EXPECT_EQ((*mine)[1]["card"], "c2");

  const std::string kickoff = first["id"];
  // The claim answers the kickoff's stored claim object.
  auto claim = run_async(backend().claim_kickoff(kickoff, "dev-1"));
  ASSERT_TRUE(claim) << claim.error().display();
  EXPECT_EQ(*claim, json({{"model", "opus"}, {"ok", true}}));  // the backend stores JSON sorted
  ASSERT_TRUE(run_async(backend().defer_kickoff(kickoff, "tools_unreachable")));
  // The space and slash are percent-encoded into one segment, so the request reaches no other
  // route and gets 404.
  auto unknown = run_async(backend().defer_kickoff("no such/kick off", "signin"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 404);
  ASSERT_TRUE(run_async(backend().answer_change_request("chg 1", json{{"status", "empty"}, {"message", "none"}})));

  // Each call as method, path and body; the GET has an empty body, hence its trailing space.
  EXPECT_THAT(received_calls(),
              ElementsAre("GET /v1/agent-kickoffs/mine ",
                          "POST /v1/agent-kickoffs/" + kickoff + "/claim {\"device\":\"dev-1\"}",
                          "POST /v1/agent-kickoffs/" + kickoff + "/defer {\"reason\":\"tools_unreachable\"}",
                          "POST /v1/agent-kickoffs/no%20such%2Fkick%20off/defer {\"reason\":\"signin\"}",
                          "POST /v1/agent-changes/chg%201/answer {\"status\":\"empty\",\"message\":\"none\"}"));
}

TEST_F(HostBackendReal, UserAgentsAreTheAgentsTheUserOwns) {
  // An agent is a user record whose owner is the test user.
  const std::string agent = pb_->create_user("agent-of-" + user_ + "@veltrane.test",
                                             json{{"owner", user_}, {"name", "Helper Bot"}, {"agent_acp_brand", "claude"}});
  auto agents = run_async(backend().list_user_agents());
  ASSERT_TRUE(agents) << agents.error();
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ((*agents)[0]["id"], agent);
  EXPECT_EQ((*agents)[0]["name"], "Helper Bot");
}

}  // namespace
}  // namespace veltrane::host
