// Staging an attached file on the host's services: which paths are refused before any request,
// what the download sends, where the file lands, and each failure's text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "agent-host/src/agent/pool.hpp"
#include "base/async/task_group.hpp"
#include "base/files.hpp"
#include "tests/agent-host/host/testing.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

using test::run_async;
using StageResult = std::expected<std::string, std::string>;

// A real client to a local HTTP server, holding token "tok-1", with host services built on it. The
// pool holds one session, "sess-1", whose working folder is home_/work, so staged files land under
// home_/work/attachments.
class StageAttachmentTest : public ::testing::Test {
 protected:
  StageAttachmentTest() {
    client_ = std::make_shared<PbClient>(server_.base_url(), build_pb_http_client(),
                                         std::make_shared<test::ScriptedTokenProvider>(), PbSession{"tok-1", "u1"});
    parts_ = test::make_host_services(client_);
    // The receiver is kept for the fixture's lifetime, next to the pool that sends agent events
    // into the channel.
    auto [tx, rx] = base::async::make_channel<AgentEvent>();
    events_rx_.emplace(std::move(rx));
    auto pool = new_agent_pool(home_ / "host", std::move(tx), std::make_shared<base::async::TaskGroup>(io_.get_executor()));
    AgentSession session;
    session.key = "sess-1";
    session.cwd = home_ / "work";
    pool->state.sessions.emplace("sess-1", std::move(session));
    parts_.services->pool = std::move(pool);
  }

  // Runs the backend's stage_attachment to completion and returns the staged path, relative to the
  // session's folder, or the error text.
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

TEST_F(StageAttachmentTest, DownloadsWithTheRawTokenIntoTheSessionsAttachmentsFolder) {
  server_.on("GET", "/api/files/**", test::Reply::text(200, "PNGDATA", "image/png"));
  // Surrounding whitespace is trimmed from the path. The staged name joins the record segment and
  // the given name with a dash: "rec_1-x" and "my shot.png" give "attachments/rec_1-x-my
  // shot.png", and the server-side name shot_abc.png is not used.
  const StageResult staged = stage("sess-1", "  /api/files/msgs/rec_1-x/shot_abc.png \n", "my shot.png");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, "attachments/rec_1-x-my shot.png");
  EXPECT_EQ(base::read_whole_file(home_ / "work" / *staged).value_or(""), "PNGDATA");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].raw_path, "/api/files/msgs/rec_1-x/shot_abc.png") << "trimmed before it is sent";
  std::string authorization;
  // The header name is compared in both spellings, since the server may keep either case.
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "authorization" || name == "Authorization") authorization = value;
  }
  EXPECT_EQ(authorization, "tok-1") << "the token as the client holds it, without a scheme word";

  // Again: the same path, the file replaced, one file in the folder.
  server_.on("GET", "/api/files/**", test::Reply::text(200, "NEWER", "image/png"));
  // Staging the same path again returns the same relative path and overwrites the file in place.
  EXPECT_EQ(stage("sess-1", "/api/files/msgs/rec_1-x/shot_abc.png", "my shot.png"), staged);
  EXPECT_EQ(base::read_whole_file(home_ / "work" / *staged).value_or(""), "NEWER");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_ / "work" / "attachments"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(StageAttachmentTest, RefusedBeforeAnyRequest) {
  const std::string refused = "only workspace file paths can be staged";
  struct Case {
    std::string key;
    std::string path;
    std::string name;
    std::string error;
  };
  // Accepted paths are "/api/files/" followed by collection, record and file segments. Full URLs,
  // other API paths, dot segments, a double dot in the name, and encoded slashes, backslashes or
  // dots are all refused. A dot in the record segment or a name of dots gives "invalid file name",
  // and an unknown key gives "unknown agent session".
  const std::vector<Case> cases = {
      {"sess-1", "/api/files", "a.png", refused},
      {"sess-1", "/api/filesx/c/r/a.png", "a.png", refused},
      {"sess-1", "/api/collections/c/records/r", "a.png", refused},
      {"sess-1", server_.base_url() + "/api/files/c/r/a.png", "a.png", refused},
      {"sess-1", "/api/files/c/../../etc/passwd", "a.png", refused},
      {"sess-1", "/api/files/c/r/a..png", "a.png", refused},
      {"sess-1", "/api/files/c/r%2Fx/a.png", "a.png", refused},
      {"sess-1", "/api/files/c/%2e%2e/%2E%2e/api/collections/users/records", "a.png", refused},
      {"sess-1", "/api/files/c/.%2e/x/a.png", "a.png", refused},
      {"sess-1", "/api/files/c/%2e/r1/a.png", "a.png", refused},
      {"sess-1", "/api/files/c/r1/%5c..%5ca.png", "a.png", refused},
      {"sess-1", "/api/files/./c/r1/a.png", "a.png", refused},
      {"sess-1", "/api/files/c/r.1/a.png", "a.png", "invalid file name"},
      {"sess-1", "/api/files/c/r1/a.png", "...", "invalid file name"},
      {"nobody", "/api/files/c/r1/a.png", "a.png", "unknown agent session"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stage(c.key, c.path, c.name), StageResult(std::unexpected(c.error))) << c.path << " " << c.name;
  }
  // None of these cases sent a request or created the attachments folder.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home_ / "work" / "attachments"));
}

// The names in the attachments folder, temporary files included.
std::vector<std::string> staged_file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // A missing folder gives an empty list, so a check made before any download does not throw.
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A body of `size` generated bytes, streamed in 1 MiB pieces by a feeding thread.
std::shared_ptr<test::ChunkFeed> feed_generated_bytes(std::uint64_t size, std::vector<std::thread>& feeders) {
  auto feed = std::make_shared<test::ChunkFeed>();
  // The thread pushes full pieces and then one shorter piece for the remainder. For example, a
  // size of one piece plus one byte sends a full piece and then a one-byte piece. The caller must
  // join each feeder thread.
  feeders.emplace_back([feed, size] {
    const std::string piece(1 << 20, 'v');
    std::uint64_t left = size;
    while (left > 0) {
      const std::uint64_t n = std::min<std::uint64_t>(left, piece.size());
      feed->push(piece.substr(0, n));
      left -= n;
    }
    feed->end();
  });
  return feed;
}

TEST_F(StageAttachmentTest, ExactlyTheLimitIsStagedAndOneByteMoreLeavesNoFile) {
  constexpr std::uint64_t kLimit = 104'857'600;
  // The limit is checked against the services' default, so the test tracks the product value
  // rather than setting its own.
  ASSERT_EQ(parts_.services->max_staged_file_bytes, kLimit) << "the product's limit, not a test's";
  std::vector<std::thread> feeders;
  server_.once("GET", "/api/files/c/full/**", test::Reply::stream(feed_generated_bytes(kLimit, feeders)));
  server_.once("GET", "/api/files/c/over/**", test::Reply::stream(feed_generated_bytes(kLimit + 1, feeders)));

  EXPECT_EQ(stage("sess-1", "/api/files/c/full/a.bin", "a.bin"), StageResult("attachments/full-a.bin"));
  EXPECT_EQ(std::filesystem::file_size(home_ / "work" / "attachments" / "full-a.bin"), kLimit);
  // One byte over the limit fails and removes its partial file, while the file staged just before
  // stays.
  EXPECT_EQ(stage("sess-1", "/api/files/c/over/a.bin", "a.bin"), StageResult(std::unexpected("file is too large to stage")));
  EXPECT_EQ(staged_file_names(home_ / "work" / "attachments"), std::vector<std::string>{"full-a.bin"})
      << "no partial or temporary file is left";
  // The feeders are joined last, after both transfers have drained their feeds.
  for (auto& feeder : feeders) feeder.join();
}

TEST_F(StageAttachmentTest, AnAbortedStagingStopsItsTransferAndLeavesNoFile) {
  // The feed gets one piece and is never ended, so the download waits until it is cancelled.
  auto feed = std::make_shared<test::ChunkFeed>();
  feed->push("the first part of a body that never ends");
  server_.on("GET", "/api/files/**", test::Reply::stream(feed));

  // A separate io_context runs on its own thread, so this thread can poll the server and the
  // folder meanwhile.
  boost::asio::io_context io;
  boost::asio::cancellation_signal abort;
  std::exception_ptr outcome;
  // The cancellation slot is bound to the completion handler, so emitting the signal cancels the
  // staging coroutine. The handler keeps whatever exception it ends with.
  boost::asio::co_spawn(io, parts_.backend->stage_attachment("sess-1", "/api/files/c/r1/a.bin", "a.bin"),
                        boost::asio::bind_cancellation_slot(
                            abort.slot(), [&](std::exception_ptr error, StageResult) { outcome = error; }));
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    io.run();
    ended = true;
  });
  ASSERT_TRUE(server_.wait_for("GET", "/api/files/**", std::chrono::seconds(60)));
  // A file in the attachments folder shows that writing had begun before the abort.
  ASSERT_TRUE(test::eventually([&] { return !staged_file_names(home_ / "work" / "attachments").empty(); }));
  // The emit is posted onto io, so it runs on the thread that drives the coroutine.
  boost::asio::post(io, [&] { abort.emit(boost::asio::cancellation_type::terminal); });
  // Without the stop the transfer would wait for the rest of the body until the feed breaks.
  const bool stopped = test::eventually([&] { return ended.load(); }, std::chrono::seconds(30));
  // Dropping the feed lets the server's stream finish either way, so the runner can be joined.
  feed->drop();
  runner.join();
  EXPECT_TRUE(stopped) << "the abort ends the transfer";
  EXPECT_TRUE(outcome) << "the task ends as aborted";
  // The aborted staging removed its partial file.
  EXPECT_TRUE(staged_file_names(home_ / "work" / "attachments").empty());
}

TEST_F(StageAttachmentTest, DownloadFailuresAndTheSizeLimit) {
  server_.on("GET", "/api/files/c/gone/**", test::Reply::text(404, "{}", "application/json"));
  server_.on("GET", "/api/files/c/denied/**", test::Reply::text(401, "{}", "application/json"));
  server_.on("GET", "/api/files/c/odd/**", test::Reply::empty(599));
  server_.on("GET", "/api/files/c/cut/**", test::Reply::dropped());
  server_.on("GET", "/api/files/c/exact/**", test::Reply::text(200, std::string(64, 'x')));
  server_.on("GET", "/api/files/c/big/**", test::Reply::text(200, std::string(65, 'x')));
  // With the limit set to 64, the 65-byte body is refused and leaves no file, while the 64-byte
  // body is staged.
  parts_.services->max_staged_file_bytes = 64;

  // A non-success status reads "download failed (" plus the code and its reason phrase, or
  // "<unknown status code>" for a code without one. A dropped connection gives "download failed: "
  // followed by the transport error.
  EXPECT_EQ(stage("sess-1", "/api/files/c/gone/a.pdf", "a.pdf"), StageResult(std::unexpected("download failed (404 Not Found)")));
  EXPECT_EQ(stage("sess-1", "/api/files/c/denied/a.pdf", "a.pdf"),
            StageResult(std::unexpected("download failed (401 Unauthorized)")));
  EXPECT_EQ(stage("sess-1", "/api/files/c/odd/a.pdf", "a.pdf"),
            StageResult(std::unexpected("download failed (599 <unknown status code>)")));
  const StageResult cut = stage("sess-1", "/api/files/c/cut/a.pdf", "a.pdf");
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error(), ::testing::StartsWith("download failed: "));
  EXPECT_EQ(stage("sess-1", "/api/files/c/big/a.pdf", "a.pdf"), StageResult(std::unexpected("file is too large to stage")));
  EXPECT_FALSE(std::filesystem::exists(home_ / "work" / "attachments" / "big-a.pdf"));
  EXPECT_EQ(stage("sess-1", "/api/files/c/exact/a.pdf", "a.pdf"), StageResult("attachments/exact-a.pdf"));
  EXPECT_EQ(server_.requests("GET", "/api/files/c/denied/**").size(), 1u) << "no refresh or retry";
}

TEST_F(StageAttachmentTest, FileSystemFailuresAreTold) {
  server_.on("GET", "/api/files/**", test::Reply::text(200, "data"));
  std::filesystem::create_directories(home_ / "work");
  { std::ofstream(home_ / "work" / "attachments") << "a file in the way"; }
  // A plain file named attachments keeps the folder from being created.
  const StageResult blocked = stage("sess-1", "/api/files/c/r1/a.txt", "a.txt");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error(), ::testing::StartsWith("could not create attachments dir: "));

  std::filesystem::remove(home_ / "work" / "attachments");
  // The inner file keeps this folder non-empty, so writing r1-a.txt over it fails.
  std::filesystem::create_directories(home_ / "work" / "attachments" / "r1-a.txt");  // a folder in the way
  { std::ofstream(home_ / "work" / "attachments" / "r1-a.txt" / "inner") << "x"; }
  const StageResult unwritable = stage("sess-1", "/api/files/c/r1/a.txt", "a.txt");
  ASSERT_FALSE(unwritable);
  EXPECT_THAT(unwritable.error(), ::testing::StartsWith("could not write the file: "));
}

// A repository checked out as the working folder may carry an `attachments` link: nothing is
// written where it points, whether that folder exists or not, and the failure names the folder.
TEST_F(StageAttachmentTest, AnAttachmentsLinkIsNotFollowed) {
  server_.on("GET", "/api/files/**", test::Reply::text(200, "data"));
  const std::filesystem::path elsewhere = home_ / "autostart";
  std::filesystem::create_directories(home_ / "work");
  // Each case replaces the link: the target folder exists in the first case and is absent in the
  // second.
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "a folder" : "a dangling link");
    std::filesystem::remove_all(elsewhere);
    std::filesystem::remove(home_ / "work" / "attachments");
    if (exists) std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, home_ / "work" / "attachments");
    const StageResult staged = stage("sess-1", "/api/files/c/r1/a.txt", "a.txt");
    ASSERT_FALSE(staged);
    // The error names the attachments path itself, not where the link points.
    EXPECT_EQ(staged.error(),
              "could not create attachments dir: " + (home_ / "work" / "attachments").string() + " is a link, not a folder");
    // The target is never created by staging, and where it exists it stays empty.
    EXPECT_EQ(std::filesystem::exists(elsewhere), exists);
    if (exists) {
      EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    }
  }
}

}  // namespace
}  // namespace veltrane::host
