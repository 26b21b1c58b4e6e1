// Staging an attached file on the host's services: which paths are refused before any request,
// what the download sends, where the file lands, and each failure's text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/agent/pool.hpp"
#include "base/async/task_group.hpp"
#include "base/files.hpp"
#include "tests/agent-host/host_testing.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

using test::run_async;
using StageResult = std::expected<std::string, std::string>;

// Fixture shared by every test. It points a PbClient at a local HTTP server that holds session
// token "tok-1". It wires host services to that client and installs an agent pool with one
// session, "sess-1", whose working folder is home_/work. Staged files are returned as paths
// relative to that folder.
class StageAttachmentTest : public ::testing::Test {
 protected:
  StageAttachmentTest() {
    // The download test expects this exact token string in the request's Authorization header.
    client_ = std::make_shared<PbClient>(server_.base_url(), build_pb_http_client(),
                                         std::make_shared<test::ScriptedTokenProvider>(), PbSession{"tok-1", "u1"});
    parts_ = test::make_host_services(client_);
    auto [tx, rx] = base::async::make_channel<AgentEvent>();
    // The receiving end is kept in the fixture so the channel has a live receiver while the pool
    // holds the sender.
    events_rx_.emplace(std::move(rx));
    // The pool keeps its own state under home_/host and runs its tasks on io_'s executor.
    auto pool = new_agent_pool(home_ / "host", std::move(tx), std::make_shared<base::async::TaskGroup>(io_.get_executor()));
    AgentSession session;
    session.key = "sess-1";
    // home_/work is not created here. Only the file-system test makes it by hand, so the other
    // tests rely on staging to create it along with attachments/.
    session.cwd = home_ / "work";
    // This is the only session, so any other key is refused with "unknown agent session".
    pool->state.sessions.emplace("sess-1", std::move(session));
    parts_.services->pool = std::move(pool);
  }

  // Runs the backend's stage_attachment to completion. It returns either the path relative to the
  // session's folder or the error text.
  StageResult stage(std::string key, std::string path, std::string name) {
    return run_async(parts_.backend->stage_attachment(std::move(key), std::move(path), std::move(name)));
  }

  boost::asio::io_context io_;
  test::TempFolder home_;
  test::HttpServer server_;
  std::shared_ptr<PbClient> client_;
  test::HostServicesParts parts_;
  std::optional<base::async::ChannelReceiver<AgentEvent>> events_rx_;
};

// Worked example: the path keeps its surrounding blanks and newline. The segment after the
// collection, "rec_1-x", is joined by "-" to the given name "my shot.png", giving
// "attachments/rec_1-x-my shot.png". The URL's own file name, shot_abc.png, is not used locally.
TEST_F(StageAttachmentTest, DownloadsWithTheRawTokenIntoTheSessionsAttachmentsFolder) {
  server_.on("GET", "/api/files/**", test::Reply::text(200, "PNGDATA", "image/png"));
  const StageResult staged = stage("sess-1", "  /api/files/msgs/rec_1-x/shot_abc.png \n", "my shot.png");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, "attachments/rec_1-x-my shot.png");
  EXPECT_EQ(base::read_whole_file(home_ / "work" / *staged).value_or(""), "PNGDATA");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].raw_path, "/api/files/msgs/rec_1-x/shot_abc.png") << "trimmed before it is sent";
  std::string authorization;
  // The header name is checked in both spellings, since the stub server may keep the case it was
  // sent in.
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "authorization" || name == "Authorization") authorization = value;
  }
  EXPECT_EQ(authorization, "tok-1") << "the token as the client holds it, without a scheme word";

  // Again: the same path, the file replaced, one file in the folder.
  server_.on("GET", "/api/files/**", test::Reply::text(200, "NEWER", "image/png"));
  // Staging again returns the same relative path and overwrites the content. The single folder
  // entry shows that no second, renamed copy is made.
  EXPECT_EQ(stage("sess-1", "/api/files/msgs/rec_1-x/shot_abc.png", "my shot.png"), staged);
  EXPECT_EQ(base::read_whole_file(home_ / "work" / *staged).value_or(""), "NEWER");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_ / "work" / "attachments"),
                          std::filesystem::directory_iterator()),
            1);
}

// Each row must fail with exactly its text, and no row may reach the server or create
// attachments/. Bare, look-alike and foreign API paths, full URLs, ".." segments and names
// containing ".." give the generic refusal. An encoded slash or a dot in the record segment, or a
// name of only dots, gives "invalid file name". An unknown key is refused even with a valid path.
TEST_F(StageAttachmentTest, RefusedBeforeAnyRequest) {
  const std::string refused = "only workspace file paths can be staged";
  struct Case {
    std::string key;
    std::string path;
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sess-1", "/api/files", "a.png", refused},
      {"sess-1", "/api/filesx/c/r/a.png", "a.png", refused},
      {"sess-1", "/api/collections/c/records/r", "a.png", refused},
      {"sess-1", server_.base_url() + "/api/files/c/r/a.png", "a.png", refused},
      {"sess-1", "/api/files/c/../../etc/passwd", "a.png", refused},
      {"sess-1", "/api/files/c/r/a..png", "a.png", refused},
      {"sess-1", "/api/files/c/r%2Fx/a.png", "a.png", "invalid file name"},
      {"sess-1", "/api/files/c/r.1/a.png", "a.png", "invalid file name"},
      {"sess-1", "/api/files/c/r1/a.png", "...", "invalid file name"},
      {"nobody", "/api/files/c/r1/a.png", "a.png", "unknown agent session"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stage(c.key, c.path, c.name), StageResult(std::unexpected(c.error))) << c.path << " " << c.name;
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home_ / "work" / "attachments"));
}

// Statuses are reported with their reason phrase, and 599 has none, so it gets "<unknown status
// code>". A dropped connection gives "download failed: " plus the transport's text.
TEST_F(StageAttachmentTest, DownloadFailuresAndTheSizeLimit) {
  server_.on("GET", "/api/files/c/gone/**", test::Reply::text(404, "{}", "application/json"));
  server_.on("GET", "/api/files/c/denied/**", test::Reply::text(401, "{}", "application/json"));
  server_.on("GET", "/api/files/c/odd/**", test::Reply::empty(599));
  server_.on("GET", "/api/files/c/cut/**", test::Reply::dropped());
  server_.on("GET", "/api/files/c/exact/**", test::Reply::text(200, std::string(64, 'x')));
  server_.on("GET", "/api/files/c/big/**", test::Reply::text(200, std::string(65, 'x')));
  // The limit is set on the shared services after construction, and it is used by the stage calls
  // that follow.
  parts_.services->max_staged_file_bytes = 64;

  EXPECT_EQ(stage("sess-1", "/api/files/c/gone/a.pdf", "a.pdf"), StageResult(std::unexpected("download failed (404 Not Found)")));
  EXPECT_EQ(stage("sess-1", "/api/files/c/denied/a.pdf", "a.pdf"),
            StageResult(std::unexpected("download failed (401 Unauthorized)")));
  EXPECT_EQ(stage("sess-1", "/api/files/c/odd/a.pdf", "a.pdf"),
            StageResult(std::unexpected("download failed (599 <unknown status code>)")));
  const StageResult cut = stage("sess-1", "/api/files/c/cut/a.pdf", "a.pdf");
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error(), ::testing::StartsWith("download failed: "));
  // With a limit of 64, 65 bytes is refused and no partial file is left behind.
  EXPECT_EQ(stage("sess-1", "/api/files/c/big/a.pdf", "a.pdf"), StageResult(std::unexpected("file is too large to stage")));
  EXPECT_FALSE(std::filesystem::exists(home_ / "work" / "attachments" / "big-a.pdf"));
  // Exactly 64 bytes equals the limit and is accepted, so only content above the limit is refused.
  EXPECT_EQ(stage("sess-1", "/api/files/c/exact/a.pdf", "a.pdf"), StageResult("attachments/exact-a.pdf"));
  // A 401 is reported as it is: the client makes a single request, with no token refresh and no
  // second try.
  EXPECT_EQ(server_.requests("GET", "/api/files/c/denied/**").size(), 1u) << "no refresh or retry";
}

TEST_F(StageAttachmentTest, FileSystemFailuresAreTold) {
  server_.on("GET", "/api/files/**", test::Reply::text(200, "data"));
  std::filesystem::create_directories(home_ / "work");
  { std::ofstream(home_ / "work" / "attachments") << "a file in the way"; }
  const StageResult blocked = stage("sess-1", "/api/files/c/r1/a.txt", "a.txt");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error(), ::testing::StartsWith("could not create attachments dir: "));

  std::filesystem::remove(home_ / "work" / "attachments");
  // A non-empty folder sits at the target file's path, so writing the downloaded file there fails.
  std::filesystem::create_directories(home_ / "work" / "attachments" / "r1-a.txt");  // a folder in the way
  { std::ofstream(home_ / "work" / "attachments" / "r1-a.txt" / "inner") << "x"; }
  const StageResult unwritable = stage("sess-1", "/api/files/c/r1/a.txt", "a.txt");
  ASSERT_FALSE(unwritable);
  EXPECT_THAT(unwritable.error(), ::testing::StartsWith("could not write the file: "));
}

}  // namespace
}  // namespace veltrane::host
