/*
 * Tests download_archive, which fetches an https address into a part file, checks the body's
 * SHA-256 against a pinned digest, logs the size and calls a progress callback; the file also
 * tests the install lock, which lets one coroutine at a time hold a target's lock. A fixture runs
 * each download to completion through run_task against a local HttpServer and collects the
 * progress reports under a mutex. Each test then checks the part file, the reports, the captured
 * log lines and the requests the server saw.
 */
#include "agent-host/src/agent/download.hpp"

#include <atomic>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/acp_agents.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/archive_builder.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpServer;
using test::Reply;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class DownloadArchiveTest : public ::testing::Test {
 protected:
  // Each test starts with no captured log lines, so the log assertion sees only its own download.
  DownloadArchiveTest() { test::clear_captured_agent_log_lines(); }

  std::expected<std::uint64_t, std::string> download(const std::string& path, const std::string& sha256,
                                                     DownloadTimings timings = {}) {
    // The vector is only touched under mutex_, here and in reports(), which returns a copy; each
    // value is the running byte count.
    auto progress = [this](std::uint64_t bytes) {
      std::lock_guard lock(mutex_);
      reports_.push_back(bytes);
    };
    // The label is what the expected error and log texts are built from. part_ is the same path
    // for every call in a test, so later downloads in one test overwrite or remove the earlier
    // file.
    return test::run_task(download_archive({server_.base_url() + path, sha256}, part_, "Node.js runtime", progress, timings));
  }

  std::vector<std::uint64_t> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  HttpServer server_;
  test::TempFolder scratch_;
  fs::path part_ = scratch_ / "node.part";
  std::mutex mutex_;
  std::vector<std::uint64_t> reports_;
};

TEST_F(DownloadArchiveTest, StreamsTheBodyChecksItAndReportsOnceAtTheEnd) {
  // 70 000 + 50 000 + 4 bytes give 120 004, the size the log line must name.
  const std::vector<std::string> chunks = {std::string(70'000, 'a'), std::string(50'000, 'b'), "tail"};
  std::string whole;
  for (const auto& c : chunks) whole += c;
  // If the download appended rather than truncating, the part file would begin with this text and
  // the equality check would fail.
  test::write_text(part_, "an older, longer leftover of a broken download .................");
  server_.on("GET", "/dist/a.zip", Reply::stream(chunks, 20ms));
  const auto result = download("/dist/a.zip", test::sha256_hex(whole));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, whole.size());
  EXPECT_EQ(test::read_text(part_), whole) << "the part file is truncated first";
  // With default timings and chunks only 20 ms apart, the only report expected is the final one.
  EXPECT_THAT(reports(), ElementsAre(whole.size())) << "a short download reports once, at the end";
  EXPECT_THAT(test::captured_agent_log_lines(),
              ::testing::Contains("[veltrane agent] Node.js runtime archive: 120004 bytes"));
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.header("User-Agent"), "veltrane-desktop/0.1.0");
}

TEST_F(DownloadArchiveTest, ReportsAtMostOncePerPeriodWhileTheBodyArrives) {
  // Six chunks 150 ms apart span about 750 ms. With reports at least 200 ms apart, at most four
  // timed reports fit, plus the final one, hence the bound of five. Reports are running totals, so
  // they never go down, and the last is 6000.
  std::vector<std::string> chunks(6, std::string(1000, 'x'));
  server_.on("GET", "/a.zip", Reply::stream(chunks, 150ms));
  const auto result =
      download("/a.zip", test::sha256_hex(std::string(6000, 'x')), DownloadTimings{.progress_period = 200ms});
  ASSERT_TRUE(result) << result.error();
  const auto seen = reports();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_LE(seen.size(), 5u) << "six chunks 150 ms apart, reports at least 200 ms apart, plus the final one";
  EXPECT_EQ(seen.back(), 6000u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST_F(DownloadArchiveTest, FailuresGiveTheirTexts) {
  const std::string digest = test::sha256_hex("body");
  server_.on("GET", "/missing.zip", Reply::text(404, "no"));
  server_.on("GET", "/empty.zip", Reply::text(200, ""));
  // base_url is not https, so this redirect points at an address the download refuses.
  server_.on("GET", "/moved.zip", Reply::empty(302).with_header("Location", server_.base_url() + "/plain.zip"));
  server_.on("GET", "/wrong.zip", Reply::text(200, "not the pinned body"));

  auto missing = download("/missing.zip", digest);
  EXPECT_EQ(missing.error(), "could not download the Node.js runtime: status 404 Not Found");
  EXPECT_FALSE(fs::exists(part_)) << "no file for an answer that is not good";

  auto empty = download("/empty.zip", digest);
  EXPECT_EQ(empty.error(), "the Node.js runtime download was empty");
  EXPECT_TRUE(fs::exists(part_)) << "the empty part file stays";
  EXPECT_TRUE(reports().empty()) << "no final report for an empty body";

  auto moved = download("/moved.zip", digest);
  EXPECT_EQ(moved.error(), "could not download the Node.js runtime: redirected to an address that is not https");

  auto wrong = download("/wrong.zip", digest);
  EXPECT_EQ(wrong.error(), "the Node.js runtime download did not match its pinned checksum");
  EXPECT_FALSE(fs::exists(part_)) << "an archive that does not match is removed";

  // Both remaining calls must fail on their inputs alone. A digest of only spaces counts as
  // missing, and an http address is refused, so the server's request count must not change.
  const auto before = server_.requests().size();
  auto unpinned = download("/wrong.zip", "  ");
  EXPECT_EQ(unpinned.error(), "the Node.js runtime download has no pinned checksum");
  // Called directly, without the fixture helper, so there is no progress callback and the timings
  // are the defaults.
  auto plain = test::run_task(download_archive({"http://dl.example/dist/a.zip", digest}, part_, "Node.js runtime", {}));
  EXPECT_EQ(plain.error(), "could not download the Node.js runtime: the address is not https");
  EXPECT_EQ(server_.requests().size(), before) << "refused before any request";
}

TEST_F(DownloadArchiveTest, ACutOrStalledBodyBreaksOffAndLeavesThePartialFile) {
  // The feed sends 5000 bytes and then drops the connection, so the body breaks off after data has
  // already been written.
  auto cut = std::make_shared<test::ChunkFeed>();
  cut->push(std::string(5000, 'c'));
  cut->drop();
  server_.on("GET", "/cut.zip", Reply::stream(cut));
  const auto broken = download("/cut.zip", test::sha256_hex("x"));
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), StartsWith("the Node.js runtime download broke off: "));
  EXPECT_EQ(fs::file_size(part_), 5000u);

  // Open but silent: the low-speed limit ends it, the total time-out does not exist.
  auto stalled_feed = std::make_shared<test::ChunkFeed>();
  stalled_feed->push("first bytes");
  server_.on("GET", "/stall.zip", Reply::stream(stalled_feed));
  const auto started = std::chrono::steady_clock::now();
  // Only the low-speed time is shortened, to 1 s. The 30 s bound below shows the stall ends by
  // that limit rather than by any overall limit.
  const auto stalled = download("/stall.zip", test::sha256_hex("x"), DownloadTimings{.low_speed_time = 1s});
  // The feed is ended only after the download has given up, which closes the server's side of the
  // stream.
  stalled_feed->end();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "the Node.js runtime download broke off: timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(test::read_text(part_), "first bytes");
}

TEST(InstallLock, OneHolderAtATimeAndTheLockFileStays) {
  test::TempFolder scratch;
  // The lock file sits beside the target, named after it with ".lock" added.
  const fs::path lock = install_lock_path(scratch / "target");
  EXPECT_EQ(lock, scratch / "target.lock");
  asio::io_context io;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  // Each holder counts itself in while it holds the lock and out after a 50 ms wait. most keeps
  // the highest count seen, which stays 1 only if no two holders overlapped.
  auto holder = [&]() -> asio::awaitable<void> {
    auto guard = co_await lock_install(lock);
    EXPECT_TRUE(guard) << guard.error();
    most = std::max(most.load(), ++inside);
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    co_await timer.async_wait(asio::use_awaitable);
    --inside;
  };
  std::vector<std::future<void>> done;
  // All three coroutines run on the one io_context. io.run() returns when all have finished, and
  // get() rethrows any exception a holder raised.
  for (int i = 0; i < 3; ++i) done.push_back(asio::co_spawn(io, holder(), asio::use_future));
  io.run();
  for (auto& f : done) f.get();
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(fs::is_regular_file(lock));
}

}  // namespace
}  // namespace veltrane::host
