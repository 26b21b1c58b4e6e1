/*
 * Tests the parts of the setup preamble: the request body built from a setup request and its view
 * state, the size estimate and trimming of the probe report, how the opening text is put together,
 * and the HTTP calls for the preamble and the thread replay. The pure builders are checked against
 * exact compact JSON. The requests run first against a scripted HTTP server, to check the GET
 * fallback, failures and running both calls at once. They then run against a PocketBase test
 * backend whose answers echo what they received.
 */
#include "agent-host/src/setup/preamble.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pocketbase.hpp"
#include "tests/support/stderr_capture.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using base::dump_json_compact;
using test::run_async;
using namespace std::chrono_literals;

// The runtime object goes into the body's "runtime" member unchanged in both body tests.
Json runtime_object() { return Json::parse(R"({"brand":"claude","model":"opus","effort":"","computer":"pc"})"); }

// A chat request for board b1 with no card. Tests change kind and card_id to make task or card
// sessions.
SetupRequest board_request(Json view_state = Json::object()) {
  SetupRequest request;
  request.agent_id = "a1";
  request.board_id = "b1";
  request.kind = "chat";
  request.view_state = std::move(view_state);
  return request;
}

// ---- the body ----

TEST(SetupPreambleBody, ABoardSessionCarriesTheViewStatesLists) {
  // 25 walkthroughs with padded keys and numeric titles, the third key blank, plus a non-object
  // inserted at the front.
  Json walkthroughs = Json::array();
  for (int i = 1; i <= 25; ++i) {
    walkthroughs.push_back(Json{{"key", i == 3 ? std::string("   ") : fmt::format(" w{} ", i)}, {"title", i}});
  }
  walkthroughs.insert(walkthroughs.begin(), Json("not an object"));
  Json view = Json::object();
  view["timezone"] = " Europe/Paris ";
  view["walkthroughs"] = walkthroughs;
  // chips being true is what lets list_columns through. In list_columns only boolean values are
  // kept, so "owner":"x" is dropped. The unknown "screen" member is not carried into the body.
  view["chips"] = true;
  view["list_columns"] = Json::parse(R"({"title":true,"owner":"x","due":false})");
  view["screen"] = "ignored";
  // The non-object and the blank key are dropped, the other keys are trimmed, and only the first
  // 20 valid ones are kept. Their title and description are sent as empty text, so the numeric
  // titles are not carried over.
  auto body = build_preamble_request(board_request(view), "de", std::nullopt, runtime_object());

  std::string items;
  // The expected 20 keys are w1 to w21 without w3.
  for (int i : {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}) {
    items += fmt::format(R"({}{{"key":"w{}","title":"","description":""}})", items.empty() ? "" : ",", i);
  }
  // The timezone is sent trimmed, the probe is null when none is given, and purpose follows the
  // request's kind. tour_steps is an empty list when the view state has none.
  EXPECT_EQ(dump_json_compact(body),
            R"({"board_id":"b1","card_id":"","agent_id":"a1","language":"de","server":"veltrane-session",)"
            R"("timezone":"Europe/Paris","purpose":"chat","probe":null,)"
            R"("runtime":{"brand":"claude","model":"opus","effort":"","computer":"pc"},)"
            R"("walkthroughs":[)" + items + R"(],"tour_steps":[],"chips":true,"list_columns":{"title":true,"due":false}})");
}

// With a card id the body is card-scoped. board_id is empty even though the request names b1, and
// no walkthroughs, tour_steps, chips or list_columns are sent although the view state has some.
// The probe is carried as given.
TEST(SetupPreambleBody, ACardSessionSendsNoBoardAndNoLists) {
  SetupRequest request = board_request(Json::parse(R"({"walkthroughs":[{"key":"k"}],"chips":true})"));
  request.card_id = "c1";
  request.kind = "task";
  auto body = build_preamble_request(request, "en", Json{{"kind", "repo"}}, runtime_object());
  EXPECT_EQ(dump_json_compact(body),
            R"({"board_id":"","card_id":"c1","agent_id":"a1","language":"en","server":"veltrane-session",)"
            R"("timezone":"","purpose":"task","probe":{"kind":"repo"},)"
            R"("runtime":{"brand":"claude","model":"opus","effort":"","computer":"pc"}})");
  // The query lists card id, agent id, language and server in that order, and leaves out the empty
  // board_id and timezone. Purpose, probe and runtime do not appear in it.
  EXPECT_EQ(build_preamble_query(body), "card_id=c1&agent_id=a1&language=en&server=veltrane-session");
}

TEST(SetupPreambleBody, FieldRules) {
  struct Case {
    const char* name;
    std::string kind;
    Json view;
    const char* member;
    Json expected;  // null: the member is absent
  };
  Json tours = Json::array();
  // 45 tour steps, each with a 130-character label, to go past both the count cap and the label
  // cap.
  for (int i = 0; i < 45; ++i) tours.push_back(Json{{"id", fmt::format("t{}", i)}, {"label", std::string(130, 'l')}});
  const Case cases[] = {
      {"task", "task", Json::object(), "purpose", "task"},
      {"a letter's case", "Task", Json::object(), "purpose", "chat"},
      {"a trailing blank", "task ", Json::object(), "purpose", "chat"},
      {"empty", "", Json::object(), "purpose", "chat"},
      {"lane_next", "lane_next", Json::object(), "purpose", "lane_next"},
      {"a number as time zone", "chat", Json{{"timezone", 2}}, "timezone", ""},
      {"a long time zone", "chat", Json{{"timezone", std::string(70, 'z')}}, "timezone", std::string(64, 'z')},
      {"a time zone cut inside no character", "chat", Json{{"timezone", std::string(63, 'z') + "\xf0\x9f\x98\x80"}},
       "timezone", std::string(63, 'z')},
      {"chips as a text", "chat", Json{{"chips", "true"}, {"list_columns", Json{{"a", true}}}}, "chips", nullptr},
      {"no list_columns without chips", "chat", Json{{"list_columns", Json{{"a", true}}}}, "list_columns", nullptr},
      {"list_columns not an object", "chat", Json{{"chips", true}, {"list_columns", Json::array({true})}},
       "list_columns", Json::object()},
      {"a view state that is no object", "chat", Json("x"), "walkthroughs", Json::array()},
  };
  // Purpose is the kind only when it is exactly "task" or "lane_next"; any other text gives
  // "chat". A timezone that is not text becomes empty. A longer one is cut to 64 bytes and then
  // back to a character boundary, so 63 'z' plus a 4-byte character keeps only the 63. chips must
  // be a boolean to be sent, and list_columns is sent only with chips. A list_columns that is not
  // an object becomes an empty object, and a view state that is not an object gives empty lists.
  for (const auto& c : cases) {
    SetupRequest request = board_request(c.view);
    request.kind = c.kind;
    auto body = build_preamble_request(request, "en", std::nullopt, Json::object());
    // find_key returns nullptr for a missing member, which is what a null expected value stands
    // for.
    const Json* member = base::find_key(body, c.member);
    if (c.expected.is_null()) {
      EXPECT_EQ(member, nullptr) << c.name;
    } else {
      ASSERT_NE(member, nullptr) << c.name;
      EXPECT_EQ(*member, c.expected) << c.name;
    }
  }
  // Tour steps: at most 40, labels cut to 120.
  auto body = build_preamble_request(board_request(Json{{"tour_steps", tours}}), "en", std::nullopt, Json::object());
  // Of the 45 steps given, the first 40 are kept in order, and each 130-character label is cut to
  // 120.
  ASSERT_EQ(body["tour_steps"].size(), 40u);
  EXPECT_EQ(body["tour_steps"][39]["id"], "t39");
  EXPECT_EQ(body["tour_steps"][0]["label"].get<std::string>().size(), 120u);
}

// ---- the probe report's size ----

TEST(SetupProbeReport, EstimateCountsEscapedLengths) {
  struct Case {
    Json value;
    std::uint64_t size;
  };
  const Case cases[] = {
      {nullptr, 4},
      {true, 4},
      {false, 5},
      {12, 2},
      {-1.5, 4},
      {"", 2},
      {"a\"\\\n", 9},
      {"\xc3\xa9", 8},              // é, non-ASCII
      {"\xf0\x9f\x98\x80", 14},     // above U+FFFF
      {"\x01\x7f", 14},             // control and DEL
      {Json::array(), 2},
      {Json::array({1, 2}), 6},
      {Json::object(), 2},
      {Json{{"a", 1}}, 8},
      {Json{{"a", 1}, {"b", Json::array()}}, 17},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_json_size(c.value), c.size) << dump_json_compact(c.value);
}

TEST(SetupProbeReport, ServersGoFirstThenStacksThenGitThenAll) {
  auto entries = [](int count, char fill) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) list.push_back(std::string(300, fill));
    return list;
  };
  // Ten 300-character servers and ten stacks push the report over kProbeReportLimit.
  Json report = Json::object();
  report["kind"] = "repo";
  report["servers"] = entries(10, 's');
  report["stacks"] = entries(10, 't');
  report["git"] = std::string(1000, 'g');
  // Every server goes, then one stack is enough.
  auto fitted = fit_probe_report(report);
  // Trimming empties servers first. It then takes stacks away only until the estimate fits, here
  // one, and leaves git alone.
  EXPECT_TRUE(fitted["servers"].empty());
  EXPECT_EQ(fitted["stacks"].size(), 9u);
  EXPECT_EQ(fitted["git"], report["git"]);
  EXPECT_LE(estimate_json_size(fitted), kProbeReportLimit);

  // When the lists are gone and git still does not fit, git becomes null.
  report["git"] = std::string(3790, 'g');
  fitted = fit_probe_report(report);
  EXPECT_TRUE(fitted["servers"].empty());
  EXPECT_TRUE(fitted["stacks"].empty());
  EXPECT_TRUE(fitted["git"].is_null());

  // Too large even then: no report at all.
  report["kind"] = std::string(4000, 'k');
  EXPECT_TRUE(fit_probe_report(report).is_null());

  // A report within the limit is sent whole.
  Json small = Json{{"kind", "folder"}, {"servers", Json::array({"a"})}, {"git", Json{{"branch", "main"}}}};
  EXPECT_EQ(fit_probe_report(small), small);
}

// The text is the preamble's text followed directly by the worktree note, then a blank line and
// the replay when the replay is non-empty. A missing or non-text preamble counts as empty, and the
// blank line still comes before a replay.
TEST(SetupOpeningText, PreambleWorktreeThenReplay) {
  EXPECT_EQ(compose_setup_text(Json{{"preamble", "P"}}, "W", "R"), "PW\n\nR");
  EXPECT_EQ(compose_setup_text(Json{{"preamble", "P"}}, "", ""), "P");
  EXPECT_EQ(compose_setup_text(Json::object(), "", "R"), "\n\nR");
  EXPECT_EQ(compose_setup_text(Json{{"preamble", 5}}, "", ""), "");
}

// ---- the requests, against a scripted backend ----

class SetupPreambleScripted : public ::testing::Test {
 protected:
  test::HttpServer server_;
  // The client speaks to the scripted server with bearer token "tok" for user u1.
  std::shared_ptr<PbClient> client_ = std::make_shared<PbClient>(
      server_.base_url(), build_pb_http_client(), std::make_shared<test::ScriptedTokenProvider>(), PbSession{"tok", "u1"});
};

// The POST comes first. Only a 404 or 405 makes it try a GET with the body's fields as a
// percent-encoded query: "c 1" becomes c%201 and "/" becomes %2F, and the bearer token is still
// sent. Clearing the recorded requests on each pass lets each status be seen with exactly one GET.
TEST_F(SetupPreambleScripted, A404Or405FallsBackToGetWithAQuery) {
  SetupRequest request = board_request(Json{{"timezone", "Europe/Paris"}});
  request.card_id = "c 1";
  auto body = build_preamble_request(request, "en", std::nullopt, Json::object());
  for (int status : {404, 405}) {
    server_.clear_requests();
    server_.once("POST", "/v1/ai/assistant/preamble", test::Reply::json(status, Json{{"message", "no"}}));
    server_.once("GET", "/v1/ai/assistant/preamble", test::Reply::json(200, Json{{"preamble", "from GET"}}));
    auto answer = run_async(request_preamble(*client_, body));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ((*answer)["preamble"], "from GET");
    auto got = server_.requests("GET", "/v1/ai/assistant/preamble");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].query, "card_id=c%201&agent_id=a1&language=en&server=veltrane-session&timezone=Europe%2FParis");
    EXPECT_EQ(got[0].header("Authorization"), "Bearer tok");
  }
  // The GET's failure is the result.
  server_.once("POST", "/v1/ai/assistant/preamble", test::Reply::json(404, Json::object()));
  server_.once("GET", "/v1/ai/assistant/preamble", test::Reply::json(503, Json{{"message", "Down."}}));
  auto failed = run_async(request_preamble(*client_, body));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Down. (503)");
}

// A 500, and a connection dropped without an answer, are returned at once and no GET follows. The
// dropped connection gives status 0 and a "could not reach the workspace" message.
TEST_F(SetupPreambleScripted, OtherFailuresAreTheResultWithoutAGet) {
  auto body = build_preamble_request(board_request(), "en", std::nullopt, Json::object());
  server_.once("POST", "/v1/ai/assistant/preamble", test::Reply::json(500, Json{{"message", "Broken."}}));
  auto failed = run_async(request_preamble(*client_, body));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Broken. (500)");
  server_.once("POST", "/v1/ai/assistant/preamble", test::Reply::dropped());
  failed = run_async(request_preamble(*client_, body));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 0);
  EXPECT_TRUE(failed.error().message.starts_with("could not reach the workspace: ")) << failed.error().message;
  EXPECT_TRUE(server_.requests("GET", "/v1/ai/assistant/preamble").empty());
  // The body went as it was built, byte for byte.
  EXPECT_EQ(server_.requests("POST", "/v1/ai/assistant/preamble")[0].body, dump_json_compact(body));
}

// 450 rows, 7 already dropped. The request keeps the newest 400 (rows 50 to 449) and reports
// dropped as 7 + 50 = 57. Its members come in the order rows, model, dropped.
TEST_F(SetupPreambleScripted, TheReplaySendsTheNewest400Rows) {
  ReplayHistory history;
  for (int i = 0; i < 450; ++i) history.rows.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", std::to_string(i)}});
  history.dropped = 7;
  server_.once("POST", "/v1/ai/assistant/replay", test::Reply::json(200, Json{{"replay", "told"}}));
  EXPECT_EQ(run_async(request_thread_replay(*client_, history, "opus")), "told");
  auto sent = server_.requests("POST", "/v1/ai/assistant/replay");
  ASSERT_EQ(sent.size(), 1u);
  Json body = sent[0].json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"rows", "model", "dropped"}));
  ASSERT_EQ(body["rows"].size(), 400u);
  EXPECT_EQ(body["rows"][0], history.rows[50]);
  EXPECT_EQ(body["rows"][399], history.rows[449]);
  EXPECT_EQ(body["model"], "opus");
  EXPECT_EQ(body["dropped"], 57);

  // No rows: nothing is sent.
  server_.clear_requests();
  // An empty history gives the empty text without any request.
  EXPECT_EQ(run_async(request_thread_replay(*client_, ReplayHistory{}, "opus")), "");
  EXPECT_TRUE(server_.requests().empty());

  // Answers without a text replay give the empty text.
  ReplayHistory one{{Json{{"role", "user"}, {"content", "hi"}}}, 0};
  // An answer with no replay member, or one whose replay is not text, both give the empty text.
  for (Json answer : {Json::object(), Json{{"replay", 5}}}) {
    server_.once("POST", "/v1/ai/assistant/replay", test::Reply::json(200, answer));
    EXPECT_EQ(run_async(request_thread_replay(*client_, one, "")), "");
  }
}

TEST_F(SetupPreambleScripted, BothRunAtOnceAndAFailedReplayIsOnlyLogged) {
  // The preamble answers only once the replay request has arrived: sent one after the other, the
  // replay would come too late.
  std::atomic<bool> replay_seen_first{false};
  // The preamble handler waits up to 10 s for the replay request, so the flag is true only when
  // both requests were in flight at the same time.
  server_.on("POST", "/v1/ai/assistant/preamble", [&](const test::RecordedRequest&) {
    replay_seen_first = server_.wait_for("POST", "/v1/ai/assistant/replay", 10s).has_value();
    return test::Reply::json(200, Json{{"preamble", "P"}});
  });
  server_.on("POST", "/v1/ai/assistant/replay", test::Reply::json(500, Json{{"message", "Replay broke."}}));
  ReplayHistory history{{Json{{"role", "user"}, {"content", "hi"}}}, 0};
  std::pair<std::expected<PreambleAnswer, PbError>, std::string> joined;
  // The replay's 500 does not fail the join. Its display text goes to stderr under the agent host
  // prefix, and the second result is the empty text.
  std::string logged = test::capture_stderr([&] {
    auto body = build_preamble_request(board_request(), "en", std::nullopt, Json::object());
    joined = run_async(join_preamble_and_replay(request_preamble(*client_, body),
                                                request_thread_replay(*client_, history, "")));
  });
  EXPECT_TRUE(replay_seen_first);
  ASSERT_TRUE(joined.first);
  EXPECT_EQ((*joined.first)["preamble"], "P");
  EXPECT_EQ(joined.second, "");
  EXPECT_EQ(logged, "agent host: the thread could not be replayed: Replay broke. (500)\n");

  // A failed preamble does not cut the replay short.
  server_.on("POST", "/v1/ai/assistant/preamble", test::Reply::json(500, Json{{"message", "No preamble."}}));
  // The replay answer is held 300 ms, so the preamble's 500 arrives first, and the join still
  // returns the replay's "R" next to the preamble's error.
  server_.on("POST", "/v1/ai/assistant/replay", test::Reply::json(200, Json{{"replay", "R"}}).after(300ms));
  auto body = build_preamble_request(board_request(), "en", std::nullopt, Json::object());
  joined = run_async(join_preamble_and_replay(request_preamble(*client_, body),
                                              request_thread_replay(*client_, history, "")));
  ASSERT_FALSE(joined.first);
  EXPECT_EQ(joined.first.error().display(), "No preamble. (500)");
  EXPECT_EQ(joined.second, "R");
}

// ---- against the PocketBase test backend ----

class SetupPreambleReal : public ::testing::Test {
 protected:
  // One PocketBase backend is started for the whole suite and deleted after it. Each test's client
  // uses its user token and id.
  static void SetUpTestSuite() { pb_ = new test::PocketBase(); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }
  static test::PocketBase* pb_;
  std::shared_ptr<PbClient> client_ = std::make_shared<PbClient>(
      pb_->base_url(), build_pb_http_client(), std::make_shared<test::ScriptedTokenProvider>(),
      PbSession{pb_->user_token(), pb_->user_id()});
};
test::PocketBase* SetupPreambleReal::pb_ = nullptr;

TEST_F(SetupPreambleReal, TheBackendWritesPreambleAndReplay) {
  Json task{{"card_id", "card7"}, {"key", "VEL-7"}, {"branch", "vel-7-fix"}};
  // A test route seeds a task for card7 with a key and a branch, and expects 204.
  ASSERT_EQ(pb_->admin("POST", "/api/test/setup/tasks", &task).status, 204);
  SetupRequest request = board_request();
  request.card_id = "card7";
  request.kind = "task";
  ReplayHistory history{{Json{{"role", "user"}, {"content", "fix it"}}, Json{{"role", "assistant"}, {"content", "done"}}}, 3};
  auto body = build_preamble_request(request, "fr", std::nullopt, runtime_object());
  // The preamble answer echoes agent, board (empty), card, language, purpose and brand, and adds
  // the seeded task's key and branch. The replay answer echoes the row count, the dropped count as
  // sent (3, as no row was trimmed), the model and each row.
  auto [answer, replay] = run_async(join_preamble_and_replay(request_preamble(*client_, body),
                                                             request_thread_replay(*client_, history, "opus")));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ((*answer)["preamble"], "preamble for a1 on board  card card7 in fr as task with claude");
  EXPECT_EQ((*answer)["task"], (Json{{"key", "VEL-7"}, {"branch", "vel-7-fix"}}));
  EXPECT_EQ(replay, "replay of 2 rows, 3 dropped, model opus: user: fix it assistant: done");

  // A chat session on board b1 with no card gets a preamble naming the board and no task member.
  auto chat = run_async(request_preamble(*client_, build_preamble_request(board_request(), "en", std::nullopt, runtime_object())));
  ASSERT_TRUE(chat);
  EXPECT_EQ((*chat)["preamble"], "preamble for a1 on board b1 card  in en as chat with claude");
  EXPECT_EQ(base::find_key(*chat, "task"), nullptr);
}

}  // namespace
}  // namespace veltrane::host
