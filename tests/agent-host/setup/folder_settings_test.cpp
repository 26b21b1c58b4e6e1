#include <gtest/gtest.h>

#include <fstream>

#include "agent-host/src/pb/client.hpp"
#include "agent-host/src/setup/board_folder.hpp"
#include "agent-host/src/setup/settings.hpp"
#include "base/json.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/fake_known_folders.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pocketbase.hpp"
#include "tests/support/stderr_capture.hpp"

namespace veltrane::host {
namespace {

namespace fs = std::filesystem;
using base::Json;
using test::run_async;

// ---- the board's folder, with real git ----

class SetupBoardFolder : public ::testing::Test {
 protected:
  SetupBoardFolder() {
    clone_ = sandbox_.make_repo("clones/app");
    sandbox_.git(clone_, {"remote", "add", "origin", "https://github.com/acme/app.git"});
    fs::create_directories(root() / "home/proj");
    fs::create_directories(root() / "shared/sub");
    std::ofstream(root() / "home/notes.txt") << "x";
    folders_.profile = root() / "home";
    // git as the lookup runs it, noting each call, so a test can see that no search was made.
    git_log_ = root() / "git-calls.log";
    wrapper_ = root() / "git-wrapper.sh";
    std::ofstream(wrapper_) << "#!/bin/sh\necho \"$*\" >> '" << git_log_.string() << "'\nexec git \"$@\"\n";
    fs::permissions(wrapper_, fs::perms::owner_all);
  }

  const fs::path& root() const { return sandbox_.root(); }
  bool git_ran() const { return fs::exists(git_log_); }

  BoardFolder resolve(std::vector<std::string> clone_roots, std::string_view repo, std::string_view folder) {
    std::vector<common::StorageRoot> roots{{"shared", (root() / "shared").string()}};
    return resolve_board_folder(clone_roots, roots, repo, folder, common::GitRunner(wrapper_.string()), folders_);
  }

  test::GitSandbox sandbox_;
  test::FakeKnownFolders folders_;
  fs::path clone_, git_log_, wrapper_;
};

TEST_F(SetupBoardFolder, FolderThenCloneThenScratch) {
  const std::string remote = "https://github.com/acme/app";
  const std::string clone_roots = (root() / "clones").string();
  struct Case {
    const char* name;
    std::vector<std::string> clone_roots;
    std::string repo;
    std::string folder;
    BoardFolder expected;
    bool searched;
  };
  const Case cases[] = {
      {"nothing given", {clone_roots}, "", "", {std::nullopt, "scratch"}, false},
      {"blanks only", {clone_roots}, "", "  \t ", {std::nullopt, "scratch"}, false},
      {"under the home folder", {clone_roots}, "", " ~/proj ", {root() / "home/proj", "folder"}, false},
      {"a full path", {clone_roots}, "", (root() / "home/proj").string(), {root() / "home/proj", "folder"}, false},
      {"an existing folder wins over the remote", {clone_roots}, remote, (root() / "home").string(),
       {root() / "home", "folder"}, false},
      {"a storage-root reference", {clone_roots}, "", "shared:sub", {fs::canonical(root() / "shared/sub"), "folder"},
       false},
      {"a file is no folder", {clone_roots}, "", (root() / "home/notes.txt").string(), {std::nullopt, "scratch"}, false},
      {"a drive letter is a path, not a root", {clone_roots}, "", "C:\\Work", {std::nullopt, "scratch"}, false},
      {"a missing folder falls to the clone", {clone_roots}, remote, (root() / "gone").string(), {clone_, "repo"}, true},
      {"no folder text: the clone", {clone_roots}, remote + ".git", "", {clone_, "repo"}, true},
      {"no clone roots: no search", {}, remote, "", {std::nullopt, "scratch"}, false},
      {"no clone of that remote", {clone_roots}, "https://github.com/acme/other", "", {std::nullopt, "scratch"}, true},
  };
  for (const auto& c : cases) {
    fs::remove(git_log_);
    std::string logged = test::capture_stderr([&] { EXPECT_EQ(resolve(c.clone_roots, c.repo, c.folder), c.expected) << c.name; });
    EXPECT_EQ(logged, "") << c.name;
    EXPECT_EQ(git_ran(), c.searched) << c.name;
  }
}

TEST_F(SetupBoardFolder, ARootThisComputerDoesNotSeeIsLoggedThenTheCloneDecides) {
  BoardFolder found;
  std::string logged = test::capture_stderr(
      [&] { found = resolve({(root() / "clones").string()}, "https://github.com/acme/app", " elsewhere:x "); });
  EXPECT_EQ(found, (BoardFolder{clone_, "repo"}));
  EXPECT_EQ(logged,
            "agent host: the board's folder elsewhere:x does not open here: This computer does not see the storage "
            "root elsewhere\n");
}

// ---- the workspace setting ----

class SetupSettingsScripted : public ::testing::Test {
 protected:
  test::HttpServer server_;
  std::shared_ptr<PbClient> client_ = std::make_shared<PbClient>(
      server_.base_url(), build_pb_http_client(), std::make_shared<test::ScriptedTokenProvider>(), PbSession{"tok", "u1"});
};

TEST_F(SetupSettingsScripted, OnlyABooleanOfTheFirstRecordCounts) {
  struct Case {
    const char* name;
    test::Reply reply;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"true", test::Reply::json(200, Json::parse(R"({"items":[{"git_keep_task_branches":true}]})")), true},
      {"false", test::Reply::json(200, Json::parse(R"({"items":[{"git_keep_task_branches":false}]})")), false},
      {"only the first record", test::Reply::json(200, Json::parse(R"({"items":[{"git_keep_task_branches":false},{"git_keep_task_branches":true}]})")), false},
      {"the text true", test::Reply::json(200, Json::parse(R"({"items":[{"git_keep_task_branches":"true"}]})")), std::nullopt},
      {"a number", test::Reply::json(200, Json::parse(R"({"items":[{"git_keep_task_branches":1}]})")), std::nullopt},
      {"null", test::Reply::json(200, Json::parse(R"({"items":[{"git_keep_task_branches":null}]})")), std::nullopt},
      {"missing", test::Reply::json(200, Json::parse(R"({"items":[{"id":"s1"}]})")), std::nullopt},
      {"an item that is no object", test::Reply::json(200, Json::parse(R"({"items":[true]})")), std::nullopt},
      {"no records", test::Reply::json(200, Json::parse(R"({"items":[]})")), std::nullopt},
      {"no items", test::Reply::json(200, Json::object()), std::nullopt},
      {"items not a list", test::Reply::json(200, Json::parse(R"({"items":{"git_keep_task_branches":true}})")), std::nullopt},
      {"an error status", test::Reply::json(500, Json::object()), std::nullopt},
      {"no answer", test::Reply::dropped(), std::nullopt},
  };
  for (const auto& c : cases) {
    server_.clear_requests();
    server_.once("GET", "/api/collections/settings/records", c.reply);
    std::string logged = test::capture_stderr([&] { EXPECT_EQ(run_async(read_workspace_settings(*client_)), c.expected) << c.name; });
    EXPECT_EQ(logged, "") << c.name;
    auto sent = server_.requests("GET", "/api/collections/settings/records");
    ASSERT_GE(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].query, "page=1&perPage=1&skipTotal=1&fields=git_keep_task_branches") << c.name;
  }
}

TEST(SetupSettingsReal, ReadAfreshEachTimeWithTheClientsOwnRenewal) {
  test::PocketBase pb;
  auto provider = std::make_shared<test::ScriptedTokenProvider>();
  auto client = std::make_shared<PbClient>(pb.base_url(), build_pb_http_client(), provider,
                                           PbSession{pb.user_token(), pb.user_id()});
  EXPECT_EQ(run_async(read_workspace_settings(*client)), std::nullopt);  // no record yet

  Json record{{"git_keep_task_branches", true}};
  auto created = pb.admin("POST", "/api/collections/settings/records", &record);
  ASSERT_EQ(created.status, 200) << created.text;
  EXPECT_EQ(run_async(read_workspace_settings(*client)), true);

  Json changed{{"git_keep_task_branches", false}};
  ASSERT_EQ(pb.admin("PATCH", "/api/collections/settings/records/" + created.body.at("id").get<std::string>(), &changed).status, 200);
  // A refused token is renewed once by the client and the read goes through.
  provider->push(PbSession{pb.user_token(), pb.user_id()});
  auto refused = std::make_shared<PbClient>(pb.base_url(), build_pb_http_client(), provider,
                                            PbSession{test::with_broken_signature(pb.user_token()), pb.user_id()});
  EXPECT_EQ(run_async(read_workspace_settings(*refused)), false);
  EXPECT_EQ(provider->calls().size(), 1u);
}

}  // namespace
}  // namespace veltrane::host
