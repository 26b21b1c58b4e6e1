/*
 * Tests StatusBoard, which keeps a helper's status record in memory and rewrites the workspace's
 * status file after each change. Each test starts a board with set_status_starting from a
 * "starting" record and drives it through its setters. It then checks the file as read_status_file
 * returns it. Other tests cover when a write is skipped: after a shared stop flag is raised, when
 * another live helper owns the file, within the touch interval, and once the process is ending.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "src/apps/apps.hpp"
#include "src/home/status.hpp"
#include "src/jobs/offer.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using test::TempFolder;

struct BoardFixture : ::testing::Test {
  TempFolder home;
  WorkspaceFolder folder{home.path(), home.path() / "workspaces" / "team.example"};

  StatusRecord first() const {
    StatusRecord r;
    r.state = "starting";
    r.name = "Desk";
    r.mode = "personal";
    r.workspace = "https://team.example";
    return r;
  }
  // Reads the file back, so each check sees what was actually written and not the board's memory.
  std::optional<StatusRecord> on_disk() const { return read_status_file(folder); }
};

TEST_F(BoardFixture, StartingIsWrittenWithThisProcessAndVersion) {
  // As it writes, the board stamps the file with this process id, the helper version and the
  // current time.
  auto board = StatusBoard::set_status_starting(folder, first());
  auto written = on_disk();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->state, "starting");
  EXPECT_EQ(written->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(written->version, "0.2.27");
  EXPECT_GT(written->updated, 0u);
  // The board's own record keeps the time it had; only the written copies carry one.
  EXPECT_EQ(board->snapshot_status().updated, 0u);
}

TEST_F(BoardFixture, JobsKeepTheTwentyNewestAndEndTheNewestOfAnId) {
  auto board = StatusBoard::set_status_starting(folder, first());
  // 21 starts against a limit of 20: j1, the oldest, is dropped, and the list runs newest first
  // from j21 down to j2.
  for (int i = 1; i <= 21; ++i) board->set_status_job_started("j" + std::to_string(i), "T", "Ada");
  auto jobs = on_disk()->jobs;
  ASSERT_EQ(jobs.size(), 20u);
  EXPECT_EQ(jobs.front().id, "j21");
  EXPECT_EQ(jobs.back().id, "j2");
  EXPECT_EQ(jobs.front().status, "running");
  EXPECT_EQ(jobs.front().asked_by, "Ada");

  // Starting an id that is already listed adds a new entry in front instead of replacing the old
  // one, so j21 now appears twice.
  board->set_status_job_started("j21", "again", "Bob");
  // Ending an id marks only its newest entry, at index 0; the older j21 at index 1 stays running.
  board->set_status_job_ended("j21", std::string("it broke"));
  jobs = on_disk()->jobs;
  EXPECT_EQ(jobs[0].title, "again");
  EXPECT_EQ(jobs[0].status, "failed");
  EXPECT_EQ(jobs[0].error, "it broke");
  EXPECT_EQ(jobs[1].status, "running");
  // With the two j21 entries in front, j20 sits at index 2; ending with no error text means done.
  board->set_status_job_ended("j20", std::nullopt);
  EXPECT_EQ(on_disk()->jobs[2].status, "done");

  // An unknown id changes nothing but still writes.
  const auto before = board->snapshot_status();
  // Removing the file first shows that the call which changes nothing still writes it.
  std::filesystem::remove(folder.dir / "status.json");
  board->set_status_job_ended("nope", std::nullopt);
  EXPECT_EQ(board->snapshot_status(), before);
  EXPECT_TRUE(on_disk());
}

TEST_F(BoardFixture, IdentityOfferAndAgents) {
  auto board = StatusBoard::set_status_starting(folder, first());
  // A name that is not a string becomes empty, while the mode is taken.
  board->set_status_identity({{"name", 12}, {"mode", "shared"}});
  EXPECT_EQ(on_disk()->name, "");
  EXPECT_EQ(on_disk()->mode, "shared");
  // Null clears the identity fields, mode included.
  board->set_status_identity(nullptr);
  EXPECT_EQ(on_disk()->mode, "");

  ComputerOffer offer;
  App maya{.id = "maya-2024", .app = "maya", .name = "Maya 2024", .path = "C:/Maya/maya.exe", .source = "found"};
  App hidden{.id = "nuke", .app = "nuke", .name = "Nuke", .path = "C:/Nuke/Nuke.exe", .icon = "ab", .source = "found"};
  offer.apps = std::make_shared<const std::vector<App>>(std::vector<App>{maya, hidden});
  offer.offered = std::make_shared<const std::vector<App>>(std::vector<App>{maya});
  PythonActions actions;
  // Only entries with a string name become actions: "b" has a number and "c" has no name.
  actions.entries = {{{"id", "a"}, {"name", "Render"}}, {{"id", "b"}, {"name", 3}}, {{"id", "c"}}};
  offer.actions = std::make_shared<const PythonActions>(actions);
  offer.roots = {"projects"};
  // Set before the watch call, so the check below shows that set_status_offer_watch keeps the
  // current state.
  board->set_status_state("offline", "no network");
  board->set_status_offer_watch(offer);
  auto written = *on_disk();
  EXPECT_EQ(written.state, "offline");
  // apps lists only the names of offered apps, while app_list carries every found app, with its
  // icon.
  EXPECT_EQ(written.apps, std::vector<std::string>{"Maya 2024"});
  ASSERT_EQ(written.app_list.size(), 2u);  // the hidden app stays in the list
  EXPECT_EQ(written.app_list[1], (StatusApp{"nuke", "Nuke", "C:/Nuke/Nuke.exe", "found", "ab"}));
  EXPECT_EQ(written.actions, std::vector<std::string>{"Render"});
  EXPECT_EQ(written.roots, std::vector<std::string>{"projects"});
  // Unlike the watch variant, set_status_offer also moves the state to online and clears the
  // message.
  board->set_status_offer(offer);
  EXPECT_EQ(on_disk()->state, "online");
  EXPECT_EQ(on_disk()->message, "");

  // Each agents setter replaces the whole agents block. The reason passed ("off", "held",
  // "starting_up") lands in the second field, while the first holds a coarser state.
  board->set_agents_status("off", "dev1");
  EXPECT_EQ(on_disk()->agents, (AgentsStatus{"off", "off", "Run my agents here is off.", 0, "dev1"}));
  board->set_agents_status("held", "dev1");
  EXPECT_EQ(on_disk()->agents,
            (AgentsStatus{"waiting", "held", "Another Veltrane Helper runs your agents on this computer.", 0, "dev1"}));
  board->set_agents_status_no_tools("dev1");
  EXPECT_EQ(on_disk()->agents->message, "Link a coding tool to run your agents here.");
  board->set_agents_status("starting_up", "dev1");
  EXPECT_EQ(on_disk()->agents, (AgentsStatus{"waiting", "starting_up", "", 0, "dev1"}));
  // A task count sets the state to running and clears the other text fields.
  board->set_agents_status_tasks(3, "dev1");
  EXPECT_EQ(on_disk()->agents, (AgentsStatus{"running", "", "", 3, "dev1"}));
  // A free-form state text becomes the message, with "error" in the second field.
  board->set_agents_status_state("no key", "dev1");
  EXPECT_EQ(on_disk()->agents, (AgentsStatus{"waiting", "error", "no key", 0, "dev1"}));
}

TEST_F(BoardFixture, AStoppedWorkerWritesOnlyStopped) {
  // The stop flag is shared with the board. Once it is true, writes other than a stopped state are
  // skipped.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto board = StatusBoard::set_status_starting(folder, first(), stop);
  board->set_status_state("online", "");
  board->set_status_job_started("j1", "T", "Ada");
  stop->store(true);
  // Ending the job changes the record in memory, but the file still shows it running.
  board->set_status_job_ended("j1", std::nullopt);
  EXPECT_EQ(on_disk()->jobs[0].status, "running");
  // The stopped write carries every change held back meanwhile, so the job now shows done.
  board->set_status_state("stopped", "");
  EXPECT_EQ(on_disk()->state, "stopped");
  EXPECT_EQ(on_disk()->jobs[0].status, "done");
  // Once stopped, later changes are written again.
  board->set_status_job_started("j2", "T", "Ada");
  EXPECT_EQ(on_disk()->jobs[0].id, "j2");
}

TEST_F(BoardFixture, AnotherLiveHelpersFileIsLeftAlone) {
  StatusRecord other = first();
  other.state = "online";
  // Another pid with a recent update counts as a live helper, and its file is left as it is.
  other.pid = static_cast<std::uint32_t>(::getpid()) + 1;
  other.updated = status_clock_now() - 10;
  ASSERT_TRUE(write_status_file(folder, other));
  auto board = StatusBoard::set_status_starting(folder, first());
  // An update 10 s old is within the 45 s window that RunningCheck pins down, so the board does
  // not overwrite the file.
  board->set_status_state("online", "mine");
  EXPECT_EQ(*on_disk(), other);

  // At 46 s the other record is past the window, so the board takes over the file with this
  // process's pid.
  other.updated = status_clock_now() - 46;
  ASSERT_TRUE(write_status_file(folder, other));
  board->set_status_state("online", "mine");
  EXPECT_EQ(on_disk()->message, "mine");
  EXPECT_EQ(on_disk()->pid, static_cast<std::uint32_t>(::getpid()));
}

TEST_F(BoardFixture, TouchWritesOncePerInterval) {
  // The starting write counts as the last write, so the 400 ms interval begins at once.
  auto board = StatusBoard::set_status_starting(folder, first(), nullptr, {.touch_interval = 400ms});
  std::filesystem::remove(folder.dir / "status.json");
  // Removing the file makes any write visible; this touch falls within 400 ms of the starting
  // write.
  board->touch_status();
  EXPECT_FALSE(on_disk()) << "touched right after a write";
  std::this_thread::sleep_for(450ms);
  board->touch_status();
  EXPECT_TRUE(on_disk());
  std::filesystem::remove(folder.dir / "status.json");
  // The touch at 450 ms started a new interval, so this one writes nothing.
  board->touch_status();
  EXPECT_FALSE(on_disk());

  // A failed try waits out the interval too: the run loop touches at every piece of a transfer,
  // and a write that keeps failing is tried once per interval, not at each of them. Here the
  // first touch fails, the cause goes away, and the touches that follow within the interval
  // write nothing; the first touch after it writes.
  std::this_thread::sleep_for(450ms);
  // A plain file where the folder should be makes the status write fail.
  std::filesystem::remove_all(folder.dir);
  test::write_text(folder.dir, "a file where the folder should be");
  const auto tried = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) board->touch_status();
  std::filesystem::remove(folder.dir);
  for (int i = 0; i < 2000; ++i) board->touch_status();
  // Timing guard: if the 4000 touches themselves took longer than 400 ms, the expectation above
  // would prove nothing.
  const bool within = std::chrono::steady_clock::now() - tried < 400ms;
  EXPECT_FALSE(on_disk()) << "tried again within the interval";
  EXPECT_TRUE(within) << "the touches took longer than the interval: the test shows nothing";
  std::this_thread::sleep_for(450ms);
  // Once the interval since the failed try has passed, the next touch writes.
  board->touch_status();
  EXPECT_TRUE(on_disk());
}

TEST_F(BoardFixture, NothingIsWrittenOnceTheProcessEnds) {
  // Gives the folder a config, like the workspace folders mark_all_stopped visits in the status
  // tests. In the child, std::_Exit reports the result as the exit code without running exit
  // handlers. After begin_process_ending and mark_all_stopped, the later online write must leave
  // the stopped record untouched.
  test::write_text(folder.dir / "config.json", "{}");
  // The ending is for good, so it happens in a child process of its own.
  EXPECT_EXIT(
      {
        auto board = StatusBoard::set_status_starting(folder, first());
        board->set_status_state("online", "");
        begin_process_ending();
        mark_all_stopped(home.path());
        const bool marked = on_disk()->state == "stopped";
        board->set_status_state("online", "again");
        const auto after = on_disk();
        std::_Exit(marked && after->state == "stopped" && after->message.empty() && process_is_ending() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltrane::helper
