/*
 * Tests fetch_repository_roots. For a folder reference of the form name:path, it asks the
 * workspace for its list of storage roots and fills missing paths from this computer's own table,
 * which it reads from HostInterface. RootsScripted runs against a scripted HTTP server to check
 * when a request is sent, what it looks like and how bad answers end. RootsReal runs against a
 * real PocketBase with records in storage_roots. FakeHost counts its table reads, so the tests can
 * show the host is consulted only when a request is made.
 */
#include "agent-host/src/tools/roots.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pocketbase.hpp"

namespace veltrane::host {
namespace {

using common::StorageRoot;
using json = nlohmann::ordered_json;
using test::run_async;
using ::testing::ElementsAre;
using Roots = std::vector<StorageRoot>;

// Only the configured roots matter here; every other operation is out of reach.
class FakeHost final : public HostInterface {
 public:
  explicit FakeHost(std::map<std::string, std::string> roots) : roots_(std::move(roots)) {}
  // Counts every call, so tests can prove either no call or exactly one per fetch.
  std::map<std::string, std::string> get_storage_roots() const override {
    ++reads;
    return roots_;
  }
  // Reaching any other override fails the test.
  std::optional<std::string> get_gemini_key() const override { return unreachable<std::optional<std::string>>(); }
  AgentHostSettings load_agent_settings() const override { return unreachable<AgentHostSettings>(); }
  std::string get_helper_name() const override { return unreachable<std::string>(); }
  std::optional<std::string> get_agent_token(const std::string&, const std::string&) const override {
    return unreachable<std::optional<std::string>>();
  }
  std::optional<std::string> set_agent_token(const std::string&, const std::string&,
                                             const std::string&) const override {
    return unreachable<std::optional<std::string>>();
  }
  // Called only for the failure it records, since this override returns nothing.
  void delete_agent_token(const std::string&, const std::string&) const override { unreachable<int>(); }
  std::unique_ptr<KeepAwakeHold> hold_keep_awake() const override {
    return unreachable<std::unique_ptr<KeepAwakeHold>>();
  }
  bool is_kept_awake() const override { return unreachable<bool>(); }
  std::uint32_t count_other_running_tasks() const override { return unreachable<std::uint32_t>(); }

  // Mutable and atomic because it is incremented inside a const method.
  mutable std::atomic<int> reads{0};

 private:
  // Records a test failure that does not abort the test, then returns a default T so that every
  // override has something to return.
  template <typename T>
  static T unreachable() {
    ADD_FAILURE() << "the roots need only get_storage_roots";
    return T{};
  }
  std::map<std::string, std::string> roots_;
};

class RootsScripted : public ::testing::Test {
 protected:
  // Each call makes a new client against the scripted server, with a fixed session token and user
  // id.
  std::shared_ptr<PbClient> client() {
    return std::make_shared<PbClient>(server_.base_url(), build_pb_http_client(),
                                      std::make_shared<test::ScriptedTokenProvider>(), PbSession{"tok", "u1"});
  }
  test::HttpServer server_;
};

// Empty or blank input, drive-like prefixes, a single-letter name, a name with a capital letter or
// a leading digit, relative paths, URLs and absolute paths are not root references. They give no
// roots without any request and without reading the host.
TEST_F(RootsScripted, OnlyARootReferenceAsksTheWorkspace) {
  server_.on("GET", "/v1/helpers/roots",
             test::Reply::json(200, json{{"items", json::array({json{{"name", "projects"}, {"linux", "/mnt/p"}}})}}));
  FakeHost host({});
  auto c = client();
  for (const char* folder : {"", "   ", "C:\\Work\\x", "c:/x", "a:x", "Projects:x", "9a:x", "relative/path",
                             "https://example.com/x", "/srv/projects"}) {
    EXPECT_THAT(run_async(fetch_repository_roots(*c, host, folder)), ElementsAre()) << folder;
  }
  EXPECT_THAT(server_.requests(), ElementsAre());
  EXPECT_EQ(host.reads, 0);

  // Surrounding whitespace is trimmed before the name is parsed. The host table is empty here, so
  // the workspace's linux path is used.
  EXPECT_THAT(run_async(fetch_repository_roots(*c, host, " \tprojects:shows/a \n")),
              ElementsAre(StorageRoot{"projects", "/mnt/p"}));
  // Exactly one GET was made, with no query and the session token as a Bearer header.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/helpers/roots");
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
}

// Each reply ends in an empty list: an answer under the wrong key, items that are not an array, a
// bare top-level array, text that is not JSON, errors 500 and 403, and a dropped connection.
TEST_F(RootsScripted, AnswersWithoutItemsOrFailuresGiveNoRoots) {
  FakeHost host(std::map<std::string, std::string>{{"projects", "/local/p"}});
  auto c = client();
  const test::Reply replies[] = {
      test::Reply::json(200, json{{"roots", json::array()}}),
      test::Reply::json(200, json{{"items", json{{"name", "projects"}}}}),
      test::Reply::json(200, json::array({json{{"name", "projects"}}})),
      test::Reply::text(200, "not json"),
      test::Reply::json(500, json{{"message", "boom"}}),
      test::Reply::json(403, json{{"message", "no"}}),
      test::Reply::dropped(),
  };
  for (const auto& reply : replies) {
    // once serves its reply to a single request, so each loop pass sees a different reply.
    server_.once("GET", "/v1/helpers/roots", reply);
    EXPECT_THAT(run_async(fetch_repository_roots(*c, host, "projects:x")), ElementsAre());
  }
}

// One PocketBase serves the whole suite: it is started before the first test and deleted after the
// last.
class RootsReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pb_ = new test::PocketBase(); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }
  std::shared_ptr<PbClient> client() {
    return std::make_shared<PbClient>(pb_->base_url(), build_pb_http_client(),
                                      std::make_shared<test::ScriptedTokenProvider>(),
                                      PbSession{pb_->user_token(), pb_->user_id()});
  }
  static test::PocketBase* pb_;
};
test::PocketBase* RootsReal::pb_ = nullptr;

// The items are stored in order by position, and that order is kept in the result. projects keeps
// its workspace path, with the spaces trimmed. media's path is blank and art has only a windows
// entry, so both take the host's path. Items with a name that is not a string, an item that is not
// an object, cold with a path that is not a string, empty with no path and the nameless item are
// all dropped. The host's unlisted entry is never added.
TEST_F(RootsReal, WorkspaceRootsWithThisComputersOverrides) {
  const json items[] = {
      json{{"name", "projects"}, {"linux", " /mnt/projects "}, {"windows", "P:\\"}},
      json{{"name", "media"}, {"linux", "   "}},
      json{{"name", "art"}, {"windows", "D:\\art"}},
      json{{"name", 5}, {"linux", "/x"}},
      json("odd"),
      json{{"name", "cold"}, {"linux", 7}},
      json{{"name", "empty"}},
      json{{"name", ""}, {"linux", "/nameless"}},
  };
  int position = 0;
  for (const json& item : items) {
    const json body{{"position", position++}, {"item", item}};
    ASSERT_EQ(pb_->admin("POST", "/api/collections/storage_roots/records", &body).status, 200) << pb_->log();
  }
  FakeHost host(std::map<std::string, std::string>{{"media", "/local/media"}, {"art", "/local/art"}, {"unlisted", "/local/u"}});
  auto c = client();
  EXPECT_THAT(run_async(fetch_repository_roots(*c, host, "projects:shows/a")),
              ElementsAre(StorageRoot{"projects", "/mnt/projects"}, StorageRoot{"media", "/local/media"},
                          StorageRoot{"art", "/local/art"}));
  // The host table was read once for the whole fetch.
  EXPECT_EQ(host.reads, 1);

  // Signed out, the workspace refuses: no roots.
  auto stranger = std::make_shared<PbClient>(pb_->base_url(), build_pb_http_client(),
                                             std::make_shared<test::ScriptedTokenProvider>(), PbSession{"", ""});
  // With an empty session the workspace refuses the request, and the refusal becomes an empty
  // list.
  EXPECT_THAT(run_async(fetch_repository_roots(*stranger, host, "projects:x")), ElementsAre());

  // A stopped server gives no roots. After a restart the full answer returns, so a failure is not
  // remembered between calls.
  pb_->stop();
  EXPECT_THAT(run_async(fetch_repository_roots(*c, host, "projects:x")), ElementsAre());
  pb_->start();
  EXPECT_EQ(run_async(fetch_repository_roots(*c, host, "projects:x")).size(), 3u);
}

}  // namespace
}  // namespace veltrane::host
