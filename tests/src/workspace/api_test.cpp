/*
 * Tests the workspace API client against local HTTP servers and a fake workspace. Each test
 * registers canned replies by method and path, makes one or more client calls, and then checks two
 * things: the result, flattened to one line by the render overloads, and the requests the server
 * recorded. The tests cover several areas: how statuses and bodies become results, the exact shape
 * and headers of requests, path encoding of ids, size limits, and the job road's pacing and
 * redirect handling. They also cover character clipping and where the helper's secret may travel.
 * The last test checks the fake workspace's own pairing and job lifecycle, which other tests rely
 * on.
 */
#include "src/workspace/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <sodium.h>
#include <fmt/format.h>

#include "tests/support/fake_workspace.hpp"
#include "tests/support/http_server.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::Reply;

// Shared HTTP client for most tests. RequestsOnTheWire expects this user agent in the User-Agent
// header, and the short connect timeout keeps a dead address from stalling a test.
std::shared_ptr<const base::HttpClient> quick_http() {
  return std::make_shared<const base::HttpClient>(
      base::HttpClientOptions{.user_agent = "VeltraneHelper/0.2.27", .connect_timeout = 2s, .total_timeout = 60s});
}

// Dereferences the creation result directly. Tests that pass plain-HTTP or schemeless addresses
// still reach their call, so creation accepts those addresses and the refusal comes back from the
// call itself.
ApiClient client_for(const std::string& address, const std::string& secret = "vlt_secret") {
  return *create_api_client(address, secret, quick_http());
}

// Each result rendered as one line, so a table can say what it expects.
std::string render(const ApiError& e) { return "error: " + e.text(); }
// Common shape of the render overloads: an error becomes "error: " plus its text, and a value goes
// through the given formatter.
template <class T>
std::string render_error_or(const ApiResult<T>& r, const std::function<std::string(const T&)>& ok) {
  return r ? ok(*r) : render(r.error());
}
// Json is dumped compactly, so expected strings in the tables are single-line JSON without spaces.
std::string render(const ApiResult<Json>& r) {
  return render_error_or<Json>(r, [](const Json& j) { return "ok " + j.dump(); });
}
// A void result carries only success, so "ok" is the whole line; delete_self and put_icon are
// checked through this overload.
std::string render(const ApiResult<void>& r) { return r ? "ok" : render(r.error()); }
// Each NextJob kind gets its own wording. An oversized job prints its describe() text, the wording
// the job road tests compare against.
std::string render(const ApiResult<NextJob>& r) {
  return render_error_or<NextJob>(r, [](const NextJob& n) {
    switch (n.kind) {
      case NextJob::Kind::job: return "job " + n.job.dump();
      case NextJob::Kind::recheck: return std::string("recheck");
      case NextJob::Kind::no_job: return std::string("no job");
      case NextJob::Kind::oversized: return "too large: " + n.oversized.describe();
    }
    // Reached only for a kind outside the listed enumerators; it keeps every path of the lambda
    // returning a string.
    return std::string();
  });
}
// A taken claim prints only "taken". Otherwise the job is dumped together with the run_token and
// roots members the client merges into it.
std::string render(const ApiResult<ClaimResult>& r) {
  return render_error_or<ClaimResult>(r, [](const ClaimResult& c) { return c.taken ? "taken" : "claimed " + c.job.dump(); });
}
std::string render(const ApiResult<PairingStatus>& r) {
  // Only the approved kind shows data: the helper record, or null when the answer had none.
  return render_error_or<PairingStatus>(r, [](const PairingStatus& p) {
    switch (p.kind) {
      case PairingStatus::Kind::approved: return "approved " + p.helper.dump();
      case PairingStatus::Kind::expired: return std::string("expired");
      case PairingStatus::Kind::pending: return std::string("pending");
    }
    return std::string();
  });
}
// Helper, roots and apps print in that order, separated by spaces. A member the answer lacked
// dumps as null, as the "self: members" row shows for roots.
std::string render(const ApiResult<SelfAnswer>& r) {
  return render_error_or<SelfAnswer>(
      r, [](const SelfAnswer& s) { return "self " + s.helper.dump() + " " + s.roots.dump() + " " + s.apps.dump(); });
}
// A 204 yields no offer. An offer prints the whole answer, not just its update member.
std::string render(const ApiResult<std::optional<Json>>& r) {
  return render_error_or<std::optional<Json>>(r, [](const std::optional<Json>& o) { return o ? "offer " + o->dump() : "no offer"; });
}

// One canned exchange: the reply the server gives at method and path, the client call that
// triggers it, and the single line expected back.
struct WireCase {
  const char* name;
  const char* method;
  const char* path;  // below /v1/helpers
  Reply reply;
  // Runs one client method and renders its result, so rows for different return types share one
  // table.
  std::function<std::string(const ApiClient&)> call;
  // A text ending in ": " is compared by prefix only; see the loop.
  std::string expected;
};

// Beyond plain success, the rows pin several rules. A next answer whose job is no object, or whose
// recheck is no boolean, reads as no job. 404 and 409 on a claim both mean taken. Error texts use
// detail as a string or detail.message, else "HTTP n"; a top-level message is ignored. A 401 shows
// its detail without the "workspace answered" prefix. put_icon treats 500 as done, and delete_self
// never reads the body.
TEST(ApiClient, AnswersBecomeResults) {
  // These lambdas fix each call's arguments, so a row decides only the reply; get_next_job always
  // asks for a 25 s wait here.
  auto next = [](const ApiClient& c) { return render(c.get_next_job(25)); };
  auto claim = [](const ApiClient& c) { return render(c.claim_job("j1")); };
  auto self = [](const ApiClient& c) { return render(c.get_self()); };
  auto pairing = [](const ApiClient& c) { return render(c.get_pairing_status("p1")); };
  auto progress = [](const ApiClient& c) { return render(c.post_job_progress("j1", 0.5, "half")); };
  auto finish = [](const ApiClient& c) { return render(c.finish_job("j1", JobOutcome::done({{"n", 1}}))); };
  // Claim rows show the merge: top-level run_token and roots overwrite the job's own members. A
  // missing roots becomes null, and a run_token that is not text is dropped rather than failing
  // the claim.
  const WireCase cases[] = {
      {"next: 204 is no job", "GET", "/self/jobs/next", Reply::empty(204), next, "no job"},
      {"next: a job object", "GET", "/self/jobs/next", Reply::json(200, {{"job", {{"id", "j1"}}}}), next, R"(job {"id":"j1"})"},
      {"next: null job with recheck", "GET", "/self/jobs/next", Reply::json(200, {{"job", nullptr}, {"recheck", true}}), next, "recheck"},
      {"next: job that is text", "GET", "/self/jobs/next", Reply::json(200, {{"job", "x"}}), next, "no job"},
      {"next: recheck not a boolean", "GET", "/self/jobs/next", Reply::json(200, {{"recheck", "yes"}}), next, "no job"},
      {"next: 200 without a body", "GET", "/self/jobs/next", Reply::text(200, ""), next,
       "error: could not reach the workspace: the answer was not JSON: "},
      {"next: 401", "GET", "/self/jobs/next", Reply::json(401, {{"detail", "Removed."}}), next, "error: Removed."},
      {"claim: 409 is taken", "POST", "/self/jobs/j1/claim", Reply::json(409, {{"detail", "x"}}), claim, "taken"},
      {"claim: 404 is taken", "POST", "/self/jobs/j1/claim", Reply::empty(404), claim, "taken"},
      {"claim: 500 with detail", "POST", "/self/jobs/j1/claim", Reply::json(500, {{"detail", "boom"}}), claim,
       "error: the workspace answered 500: boom"},
      {"claim: merges run token and roots", "POST", "/self/jobs/j1/claim",
       Reply::json(200, {{"job", {{"id", "j1"}, {"roots", {"old"}}}}, {"run_token", "rt"}, {"roots", {"a"}}}), claim,
       R"(claimed {"id":"j1","roots":["a"],"run_token":"rt"})"},
      {"claim: missing job", "POST", "/self/jobs/j1/claim", Reply::json(200, {{"run_token", "rt"}}), claim,
       R"(claimed {"run_token":"rt","roots":null})"},
      {"claim: run token not text", "POST", "/self/jobs/j1/claim", Reply::json(200, {{"job", {{"id", "j1"}}}, {"run_token", 5}}),
       claim, R"(claimed {"id":"j1","roots":null})"},
      {"claim: job not an object", "POST", "/self/jobs/j1/claim", Reply::json(200, {{"job", "j1"}}), claim,
       "error: the workspace answered 200: the claimed job was not an object"},
      {"self: members", "GET", "/self", Reply::json(200, {{"helper", {{"id", "h"}}}, {"apps", {1}}}), self,
       R"(self {"id":"h"} null [1])"},
      {"self: no helper record is no answer", "GET", "/self", Reply::json(200, {{"token", 5}, {"record", Json::array()}}),
       self, "error: the workspace answered 200: no helper record in the answer"},
      {"self: a helper that is no record", "GET", "/self", Reply::json(200, {{"helper", "h"}, {"roots", {"a"}}}), self,
       "error: the workspace answered 200: no helper record in the answer"},
      {"self: 401 with an empty body", "GET", "/self", Reply::empty(401), self, "error: HTTP 401"},
      {"self: 422 with a detail message", "GET", "/self", Reply::json(422, {{"detail", {{"message", "bad name"}}}}), self,
       "error: the workspace answered 422: bad name"},
      {"self: 422 with a detail list", "GET", "/self", Reply::json(422, {{"detail", {{{"loc", "name"}}}}}), self,
       "error: the workspace answered 422: HTTP 422"},
      {"self: a top-level message is not read", "GET", "/self", Reply::json(400, {{"message", "x"}}), self,
       "error: the workspace answered 400: HTTP 400"},
      {"self: 503 not JSON", "GET", "/self", Reply::text(503, "<html>down</html>", "text/html"), self,
       "error: the workspace answered 503: HTTP 503"},
      {"pairing: 410 is expired", "GET", "/pair/p1", Reply::json(410, {{"detail", "gone"}}), pairing, "expired"},
      {"pairing: approved", "GET", "/pair/p1", Reply::json(200, {{"status", "approved"}, {"helper", {{"id", "h1"}}}}), pairing,
       R"(approved {"id":"h1"})"},
      {"pairing: approved without helper", "GET", "/pair/p1", Reply::json(200, {{"status", "approved"}}), pairing, "approved null"},
      {"pairing: pending", "GET", "/pair/p1", Reply::json(200, {{"status", "Approved"}}), pairing, "pending"},
      {"pairing: 404", "GET", "/pair/p1", Reply::json(404, {{"detail", "No such pairing."}}), pairing,
       "error: the workspace answered 404: No such pairing."},
      {"progress: empty 200", "POST", "/self/jobs/j1/progress", Reply::text(200, ""), progress,
       "error: could not reach the workspace: the answer was not JSON: "},
      {"progress: 409", "POST", "/self/jobs/j1/progress", Reply::json(409, {{"detail", "ended"}}), progress,
       "error: the workspace answered 409: ended"},
      {"finish: JSON answer", "POST", "/self/jobs/j1/finish", Reply::json(200, {{"ok", true}}), finish, "ok"},
      {"icon: 500 counts as done", "PUT", "/self/icons/app1", Reply::json(500, {{"detail", "no"}}),
       [](const ApiClient& c) { return render(c.put_icon("app1", "PNG")); }, "ok"},
      {"delete: 204", "DELETE", "/self", Reply::empty(204), [](const ApiClient& c) { return render(c.delete_self()); }, "ok"},
      {"delete: 200 body not read", "DELETE", "/self", Reply::text(200, "not json"),
       [](const ApiClient& c) { return render(c.delete_self()); }, "ok"},
      {"delete: 401", "DELETE", "/self", Reply::empty(401), [](const ApiClient& c) { return render(c.delete_self()); },
       "error: HTTP 401"},
      {"rename: helper member", "PATCH", "/self", Reply::json(200, {{"helper", {{"name", "Desk"}}}}),
       [](const ApiClient& c) { return render(c.rename_helper("Desk")); }, R"(ok {"name":"Desk"})"},
      {"rename: no helper member", "PATCH", "/self", Reply::json(200, Json::object()),
       [](const ApiClient& c) { return render(c.rename_helper("Desk")); }, "ok null"},
      {"update: 204 no offer", "GET", "/self/update", Reply::empty(204),
       [](const ApiClient& c) { return render(c.get_update_offer("stable")); }, "no offer"},
      {"update: an offer", "GET", "/self/update", Reply::json(200, {{"update", {{"version", "0.3.0"}}}}),
       [](const ApiClient& c) { return render(c.get_update_offer("stable")); }, R"(offer {"update":{"version":"0.3.0"}})"},
      {"manifest: whole answer", "PUT", "/self/manifest", Reply::json(200, {{"missing_icons", {"a"}}}),
       [](const ApiClient& c) { return render(c.put_manifest(Json::object())); }, R"(ok {"missing_icons":["a"]})"},
      {"start pairing: 404", "POST", "/pair", Reply::text(404, "Not Found"),
       [](const ApiClient& c) { return render(c.start_pairing(Json::object())); }, "error: the workspace answered 404: HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per row, destroyed at the end of the iteration, so no reply or recorded
    // request leaks into the next row.
    HttpServer server;
    server.on(c.method, std::string("/v1/helpers") + c.path, c.reply);
    // A new client per row with the default secret.
    std::string got = c.call(client_for(server.base_url()));
    // Only the two empty-body rows end in ": ". An exact match there would tie the test to the
    // JSON decoder's wording.
    if (c.expected.ends_with(": ")) {
      EXPECT_THAT(got, ::testing::StartsWith(c.expected));  // the decoder's own description follows
    } else {
      EXPECT_EQ(got, c.expected);
    }
    // Exactly one request per row: the client does not retry after an error status or an
    // undecodable answer.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(ApiClient, UnreachableWorkspace) {
  // The server is destroyed when this block ends, so its port is closed and the call below is
  // refused at connect time.
  std::string address;
  {
    HttpServer gone;
    address = gone.base_url();
  }
  // The error text is compared exactly, which also shows the secret does not appear in it.
  auto result = client_for(address, "vlt_topsecret").get_self();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ApiError::Kind::unreachable);
  EXPECT_EQ(result.error().text(), "could not reach the workspace: connection refused");

  auto timed_out_server = std::make_unique<HttpServer>();
  // The reply is held for 60 s, far beyond the 100 ms total timeout set below.
  timed_out_server->on("GET", "/v1/helpers/self", Reply::json(200, {}).after(60s));  // stopping the server ends it
  // This client sets only a 100 ms total timeout, so the held reply surfaces as "timed out" after
  // about that long.
  auto slow = *create_api_client(timed_out_server->base_url(), "vlt_topsecret",
                                 std::make_shared<const base::HttpClient>(base::HttpClientOptions{.user_agent = "", .total_timeout = 100ms}));
  auto late = slow.get_self();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "could not reach the workspace: timed out");
}

TEST(ApiClient, RequestsOnTheWire) {
  HttpServer server;
  server.on("GET", "/v1/helpers/self/jobs/next", Reply::empty(204));
  // A POST under /v1/helpers at any depth gets this reply, whether to /pair or to
  // /self/jobs/j1/progress.
  server.on("POST", "/v1/helpers/**", Reply::json(200, {{"ok", true}}));
  server.on("GET", "/v1/helpers/pair/*", Reply::json(200, {{"status", "pending"}}));
  auto client = client_for(server.base_url(), "vlt_abc");
  // Every endpoint path hangs off base(), which is the address followed by /v1/helpers.
  EXPECT_EQ(client.base(), server.base_url() + "/v1/helpers");

  // Asking for 60 sends wait=25 while 10 is sent as is, so the client caps the long-poll wait at
  // 25 s.
  ASSERT_TRUE(client.get_next_job(60));
  ASSERT_TRUE(client.get_next_job(10));
  auto polls = server.requests("GET", "/v1/helpers/self/jobs/next");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].query, "wait=25");
  EXPECT_EQ(polls[1].query, "wait=10");
  // The secret travels with the "Helper" scheme in the Authorization header.
  EXPECT_EQ(polls[0].header("Authorization"), "Helper vlt_abc");
  EXPECT_EQ(polls[0].header("User-Agent"), "VeltraneHelper/0.2.27");

  Json pairing_request = {{"secret_hash", "h"}, {"name", "n"}};
  ASSERT_TRUE(client.start_pairing(pairing_request));
  // wait_for returns the recorded request, or an empty result when none arrived; hence the check
  // before dereferencing.
  auto pair = server.wait_for("POST", "/v1/helpers/pair");
  ASSERT_TRUE(pair);
  // Starting a pairing sends no Authorization header, while the status poll below does.
  EXPECT_FALSE(pair->header("Authorization"));
  EXPECT_EQ(pair->header("Content-Type"), "application/json");
  // The body is the caller's object as given, with member order kept: secret_hash before name.
  EXPECT_EQ(pair->body, R"({"secret_hash":"h","name":"n"})");
  ASSERT_TRUE(client.get_pairing_status("pair_7"));
  auto status = server.wait_for("GET", "/v1/helpers/pair/pair_7");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->header("Authorization"), "Helper vlt_abc");

  // The three progress calls pin how the number is sent. A value becomes a member. std::nullopt
  // leaves the member out. NaN, which JSON cannot hold, is sent as null. The message member comes
  // first in each body.
  ASSERT_TRUE(client.post_job_progress("j1", 0.25, "a quarter"));
  ASSERT_TRUE(client.post_job_progress("j2", std::nullopt, "no number"));
  ASSERT_TRUE(client.post_job_progress("j3", std::nan(""), "not a number"));
  EXPECT_EQ(server.wait_for("POST", "/v1/helpers/self/jobs/j1/progress")->body, R"({"message":"a quarter","progress":0.25})");
  EXPECT_EQ(server.wait_for("POST", "/v1/helpers/self/jobs/j2/progress")->body, R"({"message":"no number"})");
  EXPECT_EQ(server.wait_for("POST", "/v1/helpers/self/jobs/j3/progress")->body, R"({"message":"not a number","progress":null})");

  ASSERT_TRUE(client.finish_job("j1", JobOutcome::done({{"path", "C:/x"}})));
  // A finished job is sent as status "done" with its outputs under "outputs".
  EXPECT_EQ(server.wait_for("POST", "/v1/helpers/self/jobs/j1/finish")->body, R"({"status":"done","outputs":{"path":"C:/x"}})");
  ASSERT_TRUE(client.claim_job("j9"));
  auto claim = server.wait_for("POST", "/v1/helpers/self/jobs/j9/claim");
  ASSERT_TRUE(claim);
  // A claim is a POST with an empty body; the job id travels only in the path.
  EXPECT_EQ(claim->body, "");
}

// An id from the workspace stays one segment of its endpoint's path: encoded, or refused without
// a request when no encoding could keep it there.
TEST(ApiClient, IdsStayInsideTheirEndpoint) {
  HttpServer server;
  server.on("POST", "/v1/helpers/**", Reply::json(200, {{"ok", true}}));
  server.on("GET", "/v1/helpers/**", Reply::json(200, {{"status", "pending"}}));
  server.on("PUT", "/v1/helpers/**", Reply::json(200, {{"ok", true}}));
  auto client = client_for(server.base_url());
  // One call taking an id; call_path is what follows the encoded id in the recorded path.
  struct Case {
    const char* name;
    std::function<bool(const ApiClient&, const std::string&)> call;
    const char* method;
    const char* call_path;  // after the encoded id
  };
  const Case calls[] = {
      {"claim", [](const ApiClient& c, const std::string& id) { return c.claim_job(id).has_value(); }, "POST", "/claim"},
      {"progress", [](const ApiClient& c, const std::string& id) { return c.post_job_progress(id, 0.5, "").has_value(); },
       "POST", "/progress"},
      {"finish",
       [](const ApiClient& c, const std::string& id) { return c.finish_job(id, JobOutcome::done(nullptr)).has_value(); },
       "POST", "/finish"},
  };
  for (const Case& call : calls) {
    SCOPED_TRACE(call.name);
    server.clear_requests();
    // This id holds slashes, dots, a query and a fragment. It must be percent-encoded as a whole
    // and succeed as an ordinary claim, progress or finish.
    ASSERT_TRUE(call.call(client, "../../../pair/evil?x=1#y"));
    ASSERT_EQ(server.requests().size(), 1u);
    // Each '/', '?', '=' and '#' becomes %2F, %3F, %3D and %23. The dots stay as they are, because
    // inside a longer segment they are not path steps.
    EXPECT_EQ(server.requests()[0].raw_path,
              std::string("/v1/helpers/self/jobs/..%2F..%2F..%2Fpair%2Fevil%3Fx%3D1%23y") + call.call_path);
    // The encoded '?' keeps the id's "x=1" out of the query, which stays empty.
    EXPECT_EQ(server.requests()[0].query, "");
    // No encoding keeps these ids as one harmless segment. Empty, "." and ".." would remove or
    // step out of a segment. The rest carry control characters, a newline, NUL, DEL and one
    // written as two UTF-8 bytes, and are refused too.
    const std::string unusable[] = {"", ".", "..", "j1\n", std::string("j\0", 2), "j\x7f", "j\xC2\x9B"};
    for (const std::string& bad : unusable) {
      EXPECT_FALSE(call.call(client, bad)) << bad;
    }
    // The count stays at the one encoded request, so refusals happen before any connection is
    // made.
    EXPECT_EQ(server.requests().size(), 1u) << "a refused id sent nothing";
  }
  // A refused id reads as an unreachable-workspace error whose message names the kind of id.
  EXPECT_EQ(render(client.claim_job("..")), "error: could not reach the workspace: the job id cannot be placed in a request");
  server.clear_requests();
  // Pairing ids and icon app ids go through the same segment encoding and the same refusal of
  // "..".
  ASSERT_TRUE(client.get_pairing_status("p/1"));
  ASSERT_TRUE(client.put_icon("a/b", "PNG"));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].raw_path, "/v1/helpers/pair/p%2F1");
  EXPECT_EQ(server.requests()[1].raw_path, "/v1/helpers/self/icons/a%2Fb");
  EXPECT_FALSE(client.get_pairing_status(".."));
  EXPECT_FALSE(client.put_icon("..", "PNG"));
  EXPECT_EQ(server.requests().size(), 2u);
}

// An answer past the API's limit fails the call like an unreachable workspace, and says why.
TEST(ApiClient, AnAnswerPastItsLimitFails) {
  HttpServer server;
  // A 3000-character helper value pushes the answer past the 2048-byte limit set below.
  server.on("GET", "/v1/helpers/self", Reply::json(200, {{"helper", std::string(3000, 'h')}}));
  auto small = std::make_shared<const base::HttpClient>(
      base::HttpClientOptions{.user_agent = "", .answer_limits = {.api = 2 * 1'048'576 / 1024}});
  auto client = *create_api_client(server.base_url(), "vlt_secret", small);
  EXPECT_EQ(render(client.get_self()), "error: could not reach the workspace: the workspace's answer is larger than 2048 bytes");
}

// The long poll and the claim hand over whole jobs, which may carry a file: they are read up to the
// job limit, not the API's, and a larger job is never a failure of the call: it comes back as too
// large, named by the id at the head of its answer, with its size when the answer announced one.
TEST(ApiClient, TheJobRoadReadsLargeJobsAndNamesTooLargeOnes) {
  // 96 * 1024 = 98304, the job limit the expected texts name. The client itself is given only an
  // API limit of a quarter of it, 24576 bytes.
  constexpr std::size_t kJobLimit = 96 * 1024;
  // A next-job answer with filler bytes of body. With 40 * 1024 = 40960 filler bytes, it is past
  // the 24576-byte API limit but within 98304.
  const auto job_of = [](const std::string& id, std::size_t filler) {
    return Json{{"job", {{"id", id}, {"action", "relay.fetch"}, {"inputs", {{"body_b64", std::string(filler, 'A')}}}}}};
  };
  // Streams the text in 8192-byte pieces so the answer announces no length, which the "without a
  // length" cases need.
  const auto chunked = [](const std::string& text) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += 8192) pieces.push_back(text.substr(at, 8192));
    return Reply::stream(std::move(pieces));
  };
  // 400 KiB of spaces: JSON may start with whitespace, but these never reach a value. The read has
  // to stop at the job limit rather than wait for a job.
  std::string endless_blanks(400 * 1024, ' ');
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;
  };
  // The announced sizes are the dumped answers. For "big", 204800 filler bytes plus 68 bytes of
  // envelope give 204868. For "late", 204800 plus 33 give 204833. Without an announced length, the
  // text says only "larger than". When the id comes after the oversized inputs, it is never
  // reached, so it stays empty.
  const Case cases[] = {
      {"past the API's limit, within the job's", Reply::json(200, job_of("mid", 40 * 1024)), "job mid, 40960 bytes of body"},
      {"the same without a length", chunked(job_of("mid", 40 * 1024).dump()), "job mid, 40960 bytes of body"},
      {"past the job limit, announced", Reply::json(200, job_of("big", 200 * 1024)),
       "too large: id big, This job is 204868 bytes, more than the 98304 bytes this computer takes."},
      {"past it without a length", chunked(job_of("big", 200 * 1024).dump()),
       "too large: id big, This job is larger than the 98304 bytes this computer takes."},
      {"its id after its inputs", Reply::json(200, Json{{"job", {{"inputs", std::string(200 * 1024, 'A')}, {"id", "late"}}}}),
       "too large: id , This job is 204833 bytes, more than the 98304 bytes this computer takes."},
      {"blanks that never make a job", chunked(endless_blanks),
       "too large: id , This job is larger than the 98304 bytes this computer takes."},
      {"an error answer past the limit", Reply::text(500, std::string(200 * 1024, 'x')), "error: the workspace answered 500: HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.on("GET", "/v1/helpers/self/jobs/next", c.reply);
    auto http = std::make_shared<const base::HttpClient>(
        base::HttpClientOptions{.user_agent = "", .answer_limits = {.api = kJobLimit / 4}});
    // Called without a pace or callback; the limits alone decide each case.
    auto next = create_api_client(server.base_url(), "vlt_secret", http)->get_next_job(25);
    std::string shown;
    if (!next) {
      shown = render(next.error());
    } else if (next->kind == NextJob::Kind::oversized) {
      shown = "too large: id " + next->oversized.id + ", " + next->oversized.describe();
    } else if (next->kind == NextJob::Kind::job) {
      // Shows the body's length rather than the body, so a case names 40960 instead of 40 KiB of
      // 'A'.
      shown = fmt::format("job {}, {} bytes of body", next->job.value("id", ""),
                          next->job["inputs"].value("body_b64", "").size());
    }
    EXPECT_EQ(shown, c.expected);
  }
}

// A claim whose answer is too large to read still claims the job (so that it can be failed), and a
// large answer of 409 is still "taken".
TEST(ApiClient, AClaimTooLargeToReadStillClaims) {
  HttpServer server;
  const std::string big(200 * 1024, 'A');
  server.on("POST", "/v1/helpers/self/jobs/j1/claim", Reply::json(200, {{"job", {{"id", "j1"}, {"inputs", big}}}, {"run_token", "t"}}));
  server.on("POST", "/v1/helpers/self/jobs/j2/claim", Reply::json(409, {{"detail", big}}));
  server.on("POST", "/v1/helpers/self/jobs/j3/claim", Reply::json(200, {{"job", {{"id", "j3"}, {"inputs", "small"}}}}));
  auto http = std::make_shared<const base::HttpClient>(
      base::HttpClientOptions{.user_agent = "", .answer_limits = {.api = 24 * 1024}});
  auto client = *create_api_client(server.base_url(), "vlt_secret", http);
  auto claimed = client.claim_job("j1");
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(claimed->taken);
  // The claim succeeds with oversized set, so the caller holds a claimed job it can then fail.
  ASSERT_TRUE(claimed->oversized);
  EXPECT_EQ(claimed->oversized->id, "j1");
  // The recorded size is the whole answer's length, announced by the JSON reply, not the job
  // object alone.
  EXPECT_EQ(claimed->oversized->size, std::optional<std::uint64_t>(Json{{"job", {{"id", "j1"}, {"inputs", big}}}, {"run_token", "t"}}.dump().size()));
  // The 409 status decides "taken" even though its detail is far past the limit.
  EXPECT_EQ(render(client.claim_job("j2")), "taken");
  // An answer within the limits is claimed normally, and roots is null because this answer had
  // none.
  EXPECT_EQ(render(client.claim_job("j3")), R"(claimed {"id":"j3","inputs":"small","roots":null})");
}

// A job of many MB over a slow link takes longer than the API's limit on a whole request. That
// limit bounds only the wait for the head on the job road; the body may take as long as it keeps
// moving, and the caller hears of each piece. An answer that stops after its head is given up.
TEST(ApiClient, TheJobRoadBoundsSilenceNotTheLengthOfATransfer) {
  test::FakeWorkspace workspace;
  // The fake serves a helper only after pairing; this pairs "vlt_secret" directly.
  workspace.pair_with("vlt_secret", {{"id", "hlp_1"}, {"name", "Desk"}, {"mode", "personal"}});
  const Json job = {{"id", "slow"}, {"action", "render"}, {"inputs", std::string(60 * 1024, 'i')}};
  workspace.add_job(job);
  // Some 60 KB in pieces of 2 KiB 50 ms apart: 1.5 s for each answer, at some 40 KB/s.
  workspace.set_job_link({.piece_bytes = 2048, .gap = 50ms});
  auto http = std::make_shared<const base::HttpClient>(
      base::HttpClientOptions{.user_agent = "", .connect_timeout = 5s, .total_timeout = 500ms});
  auto client = *create_api_client(workspace.address(), "vlt_secret", http);
  // The link delivers about 40 KB each second, far more than the 1024 bytes per second this pace
  // names.
  const JobRoadPace pace{.bytes_per_second = 1024, .window = 1s};
  int pieces = 0;
  // Counts each call and returns true, so the transfer runs to its end.
  const std::function<bool()> count = [&pieces] { return ++pieces > 0; };

  auto next = client.get_next_job(25, pace, count);
  ASSERT_TRUE(next) << next.error().text();
  ASSERT_EQ(next->kind, NextJob::Kind::job);
  EXPECT_EQ(next->job, job);
  // 60 KB in 2 KiB pieces is about 30 pieces. At least 10 calls shows the callback hears of pieces
  // as they arrive.
  EXPECT_GE(pieces, 10);
  auto claimed = client.claim_job("slow", pace, count);
  ASSERT_TRUE(claimed) << claimed.error().text();
  EXPECT_EQ(claimed->job.value("inputs", ""), job["inputs"]);
  // The fake's run token is "run_" followed by the job id.
  EXPECT_EQ(claimed->job.value("run_token", ""), "run_slow");

  // The feed gives only the head of an answer and then nothing more, so the body stops moving
  // after the head.
  auto feed = std::make_shared<test::ChunkFeed>();
  feed->push(R"({"job":{"id":"stuck","inputs":")");
  workspace.reply_once("GET", "/self/jobs/next", Reply::stream(feed));
  // Without the callback, the stalled body still ends the call as timed out once the pace's window
  // passes.
  EXPECT_EQ(render(client.get_next_job(25, pace)), "error: could not reach the workspace: timed out");
  // The claim reuses the same stalled feed and meets the same end.
  workspace.reply_once("POST", "/self/jobs/stuck/claim", Reply::stream(feed));
  EXPECT_EQ(render(client.claim_job("stuck", pace)), "error: could not reach the workspace: timed out");
  // Ends the feed before the fake workspace goes out of scope.
  feed->end();
}

// A redirect on the job road is followed at once: its body, which the job road neither counts nor
// needs, is not read, whether it never ends or never comes, and the job behind it arrives well
// within the pace's window.
TEST(ApiClient, TheJobRoadFollowsARedirectWithoutReadingItsBody) {
  auto silent = std::make_shared<test::ChunkFeed>();
  const std::vector<std::pair<const char*, Reply>> bodies = {
      {"a body that never ends", Reply::stream(std::vector<std::string>(20'000, std::string(240, 'r')), 1ms)},
      {"a body that never comes", Reply::stream(silent)},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    test::FakeWorkspace workspace;
    workspace.pair_with("vlt_secret", {{"id", "hlp_1"}, {"name", "Desk"}, {"mode", "personal"}});
    const Json job = {{"id", "moved"}, {"action", "render"}};
    workspace.add_job(job);
    // Copies the body's reply and turns it into a 307 pointing back at the same endpoint.
    auto moved = [&body](std::string location) {
      Reply reply = body;
      reply.status = 307;
      return std::move(reply).with_header("Location", std::move(location));
    };
    // reply_once redirects only the first request; the repeat is served by the fake's normal
    // handling.
    workspace.reply_once("GET", "/self/jobs/next", moved("/v1/helpers/self/jobs/next?wait=25"));
    workspace.reply_once("POST", "/self/jobs/moved/claim", moved("/v1/helpers/self/jobs/moved/claim"));
    auto client = client_for(workspace.address());
    const JobRoadPace pace{.bytes_per_second = 1024, .window = 3s};

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(render(client.get_next_job(25, pace)), "job " + job.dump());
    EXPECT_EQ(render(client.claim_job("moved", pace)),
              R"(claimed {"id":"moved","action":"render","run_token":"run_moved","roots":[]})");
    // Under 2 s, well inside the 3 s window, so neither redirect body was waited on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // Two requests each: the redirected one and the one its Location led to.
    EXPECT_EQ(workspace.requests("GET", "/self/jobs/next").size(), 2u);
    EXPECT_EQ(workspace.requests("POST", "/self/jobs/moved/claim").size(), 2u);
  }
  silent->end();
}

// The job's id is found in any head of an answer that holds it, and only at `job`.`id`.
TEST(ApiClient, TheJobIdIsReadFromTheHeadOfAnAnswer) {
  struct Case {
    const char* head;
    const char* id;
  };
  const Case cases[] = {
      {R"({"job":{"id":"j1","inputs":{"body_b64":"AAAA)", "j1"},
      {R"({"job":{"title":"T","context":{"id":"no","requested_by":{"name":"A"}},"id":"j2","inp)", "j2"},
      {R"({"meta":[{"id":"no"},{"job":{"id":"no"}}],"job":{"id":"j\u00e93")", "j\xc3\xa9" "3"},
      {R"({"id":"no","job":{"inputs":{"id":"no"},"list":["id"],"title":"cut before the id)", ""},
      {R"({"job":{"id":17,"title":"an id that is no text"}})", ""},
      {R"({"job":{"id":"cut in the mid)", ""},
      {R"([{"job":{"id":"in an array"}}])", ""},
      {R"({"job":[{"id":"in an array"}]})", ""},
      {"", ""},
      {"not json at all", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(job_id_in_head(c.head), c.id) << c.head;
}

TEST(ApiClient, FailedJobErrorsAreClipped) {
  HttpServer server;
  server.on("POST", "/v1/helpers/self/jobs/*/finish", Reply::json(200, {{"ok", true}}));
  auto client = client_for(server.base_url());
  // 1200 characters are clipped to 999 plus an ellipsis, 1000 characters in all.
  ASSERT_TRUE(client.finish_job("long", JobOutcome::failure(std::string(1200, 'e'))));
  // Exactly 1000 characters are sent untouched, so the limit is inclusive.
  ASSERT_TRUE(client.finish_job("exact", JobOutcome::failure(std::string(1000, 'e'))));
  auto long_body = server.wait_for("POST", "/v1/helpers/self/jobs/long/finish")->json();
  EXPECT_EQ(long_body["status"], "failed");
  EXPECT_EQ(long_body["error"], std::string(999, 'e') + "\u2026");
  EXPECT_EQ(server.wait_for("POST", "/v1/helpers/self/jobs/exact/finish")->json()["error"], std::string(1000, 'e'));
}

TEST(ApiClient, ClipChars) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  // n bounds the result's characters, ellipsis included. "abcd" with n = 3 gives "ab" plus the
  // ellipsis, and text at or under n is returned as is.
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},    // counted in characters, not bytes
      {"\U0001F600\U0001F600", 2, "\U0001F600\U0001F600"},  // four bytes each, still two characters
      {"\U0001F600\U0001F600\U0001F600", 2, "\U0001F600\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_chars(c.text, c.n), c.expected) << c.text;
}

TEST(ApiClient, CredentialsStayWithTheWorkspace) {
  HttpServer workspace;
  HttpServer elsewhere;
  // The workspace redirects to a different server, which refuses the request so that the call
  // fails.
  workspace.on("GET", "/v1/helpers/self", Reply::empty(307).with_header("Location", elsewhere.base_url() + "/v1/helpers/self"));
  elsewhere.on("GET", "/v1/helpers/self", Reply::json(401, {{"detail", "who are you"}}));
  auto result = client_for(workspace.base_url(), "vlt_precious").get_self();
  ASSERT_FALSE(result);
  auto seen = elsewhere.wait_for("GET", "/v1/helpers/self");
  ASSERT_TRUE(seen);
  // The redirect was followed, but the Authorization header was dropped on leaving the workspace's
  // server.
  EXPECT_FALSE(seen->header("Authorization"));
}

TEST(ApiClient, TheSecretNeverTravelsInTheClearToAnotherComputer) {
  // A configuration edited by hand cannot make the client send the secret over plain HTTP: the
  // request is refused before any connection (no name look-up, so no "host not found").
  for (const char* address : {"http://team.example", "http://[::1]@team.example"}) {
    auto result = client_for(address, "vlt_precious").get_self();
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error().kind, ApiError::Kind::unreachable);
    EXPECT_EQ(result.error().text(),
              "could not reach the workspace: plain HTTP to another computer would expose the helper's secret");
  }
  // Nor an address without a scheme, which the HTTP library would take for plain HTTP; the failure
  // reads as the HTTP client's own for an invalid address.
  auto schemeless = client_for("team.example").get_self();
  ASSERT_FALSE(schemeless);
  EXPECT_EQ(schemeless.error().kind, ApiError::Kind::unreachable);
  // Builds the HTTP client's own error for an invalid address, so the test compares against that
  // text instead of fixing its wording.
  auto invalid = base::HttpClient().send(base::HttpRequest{.url = "http://exa mple.test"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(schemeless.error().message, invalid.error().text());
}

// Lowercase hex of a SHA-256 digest from libsodium: 32 bytes become 64 characters. The pairing
// request sends this as secret_hash.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string hex;
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

// The fake itself: it must hold the helper to the secret whose hash pairing gave it.
TEST(FakeWorkspace, PairsThenWantsTheMatchingSecret) {
  test::FakeWorkspace workspace;
  // With approval after one poll, the first status poll reads pending and the second approved.
  workspace.approve_after_polls(1);
  auto mine = client_for(workspace.address(), "vlt_mine");
  auto other = client_for(workspace.address(), "vlt_other");
  // The hash is of "vlt_mine", so from here on only that client's secret is accepted.
  Json request = {{"secret_hash", sha256_hex("vlt_mine")}, {"name", "Desk"}, {"mode", "personal"}};
  auto started = mine.start_pairing(request);
  ASSERT_TRUE(started) << started.error().text();
  // The fake hands out a fixed pairing code, so it can be compared directly.
  EXPECT_EQ((*started)["pairing"]["code"], "K7QF-29XD");
  std::string id = (*started)["pairing"]["id"];

  // The other secret is refused with the fake's 401-style detail, which prints without the
  // "workspace answered" prefix.
  EXPECT_EQ(render(other.get_pairing_status(id)), "error: This helper is not paired with the workspace.");
  EXPECT_EQ(render(mine.get_pairing_status(id)), "pending");
  EXPECT_EQ(render(mine.get_pairing_status(id)),
            R"(approved {"id":"hlp_1","name":"Desk","mode":"personal","owner_name":"Ada Lovelace"})");
  EXPECT_TRUE(workspace.paired());

  EXPECT_EQ(render(other.get_self_helper()), "error: This helper is not paired with the workspace.");
  // The rename answer is the stored helper record, and the fake updates that record.
  EXPECT_EQ(render(mine.rename_helper("Studio")), R"(ok {"id":"hlp_1","name":"Studio","mode":"personal","owner_name":"Ada Lovelace"})");
  EXPECT_EQ(workspace.helper_record()["name"], "Studio");

  workspace.add_job({{"id", "j1"}, {"title", "Open"}, {"action", "files.open"}});
  EXPECT_EQ(render(mine.get_next_job(25)), R"(job {"id":"j1","title":"Open","action":"files.open"})");
  EXPECT_EQ(render(mine.claim_job("j1")), R"(claimed {"id":"j1","title":"Open","action":"files.open","run_token":"run_j1","roots":[]})");
  // A second claim of the same job is refused as taken.
  EXPECT_EQ(render(mine.claim_job("j1")), "taken");
  EXPECT_TRUE(mine.post_job_progress("j1", 0.5, "half"));
  EXPECT_TRUE(mine.finish_job("j1", JobOutcome::done({{"ok", 1}})));
  EXPECT_EQ(workspace.progress_reports("j1").size(), 1u);
  EXPECT_EQ(workspace.finish_report("j1")->dump(), R"({"status":"done","outputs":{"ok":1}})");
  // Progress after the job finished is refused with 409.
  EXPECT_EQ(render(mine.post_job_progress("j1", 1, "late")), "error: the workspace answered 409: The job has ended.");

  // A long poll waits for a job that arrives meanwhile.
  workspace.set_long_poll_hold(20s);
  // Waits for the second request to the next-job endpoint, which is the poll below, and adds a job
  // while that poll is held. The jthread is joined when it goes out of scope.
  std::jthread later([&] {
    workspace.wait_for("GET", "/self/jobs/next", 60s, 2);
    workspace.add_job({{"id", "j2"}});
  });
  EXPECT_EQ(render(mine.get_next_job(25)), R"(job {"id":"j2"})");
  // Resets the hold so later calls do not wait.
  workspace.set_long_poll_hold(0ms);

  // Drops the connection once. The first call fails, with no retry by the client, and the next
  // call succeeds.
  workspace.reply_once("GET", "/self", Reply::dropped());
  EXPECT_EQ(render(mine.get_self_helper()),
            "error: could not reach the workspace: the server closed the connection without answering");
  EXPECT_TRUE(mine.get_self_helper());

  EXPECT_EQ(render(mine.delete_self()), "ok");
  EXPECT_TRUE(workspace.removed());
  // After delete_self, the same secret is no longer accepted.
  EXPECT_EQ(render(mine.get_self_helper()), "error: This helper is not paired with the workspace.");
}

}  // namespace
}  // namespace veltrane::helper
