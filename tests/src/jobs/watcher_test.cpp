// The watcher against the fake workspace with shrunk periods: what it republishes and logs after
// a configuration edit, an actions change, a rename, new network drives and a failed publication,
// what it leaves alone, and the restart into a newer build once nothing runs.
#include "src/jobs/watcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/home/address.hpp"
#include "src/home/log.hpp"
#include "tests/support/action_jobs.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kWatchSecret = "vlt_watchsecret";

// Each search resumes one character past the last hit, so overlapping hits count: "aa" occurs
// twice in "aaa".
std::size_t count_in(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The fixture runs watch_offer on its own thread against one paired workspace. Tests change files
// or the fake's answers, then wait on the pass counter, the manifest counts and the log.
struct WatcherTest : ::testing::Test {
  test::FakeWorkspace workspace;
  test::TempFolder home;
  WorkspaceFolder folder{home.path(), {}};
  WatcherInputs inputs{};
  RunServices services;
  WatcherServices watcher;
  // Only the pass period and the restart pause are short. The hour-long periods keep apps, drives,
  // record and update checks from recurring unless a test shrinks them.
  WatcherTimings timings{.pass = 10ms, .apps = 1h, .drives = 1h, .record = 1h, .updates = 1h, .restart_pause = 30ms};
  // The watcher shares this flag through inputs.stop; setting it ends watch_offer's loop.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // This is incremented on every sleep the watcher asks for, so it counts passes.
  std::atomic<int> passes{0};
  // The mutex guards mounts, which tests write while the watcher thread reads them through
  // list_network_mounts.
  std::mutex mutex;
  std::vector<Mount> mounts;
  std::thread thread;
  // The log text from before the test, so new_log returns only what was written since.
  std::string log_before;

  void SetUp() override {
    workspace.pair_with(kWatchSecret, {{"id", "hlp_1"}, {"name", "Desk"}, {"mode", "personal"}});
    folder = workspace_folder(home.path(), workspace.address());
    WorkspaceConfig config;
    config.workspace = workspace.address();
    config.helper_id = "hlp_1";
    config.name = "Desk";
    config.mode = "personal";
    config.secret_store = "file";
    ASSERT_TRUE(write_workspace_config(folder, config));
    // The actions folder exists from the start, empty, so the first passes see no change.
    fs::create_directories(home / "actions");

    StatusRecord first;
    first.state = "online";
    first.name = "Desk";
    inputs.home = home.path();
    inputs.folder = folder;
    inputs.client = *create_api_client(workspace.address(), kWatchSecret);
    inputs.setup.actions_folder = home / "actions";
    inputs.config = config;
    inputs.computer = std::make_shared<const ComputerConfig>();
    ComputerOffer offer;
    // The workspace catalogue starts empty, the baseline the catalogue change is compared against.
    offer.workspace_apps = Json::array();
    inputs.offer = std::make_shared<LockedOffer>(offer);
    inputs.board = StatusBoard::set_status_starting(folder, first);
    inputs.stop = stop;

    // Configured apps come first, then one found app for each catalogue string, with a path made
    // of "C:/" and that name.
    services.list_apps = [](const fs::path&, const std::vector<ConfiguredApp>& configured, const Json& catalogue) {
      std::vector<App> apps;
      for (const auto& app : configured) apps.push_back(App{.id = app.id, .name = app.name, .path = app.path, .source = "configured"});
      if (catalogue.is_array()) {
        for (const auto& entry : catalogue) apps.push_back(App{.id = entry.get<std::string>(), .name = entry.get<std::string>(), .path = "C:/" + entry.get<std::string>(), .source = "found"});
      }
      return apps;
    };
    services.list_network_mounts = [this] {
      std::lock_guard lock(mutex);
      return mounts;
    };
    // There is one entry per listed action file, with the file name as its id, which is how
    // actions show up in the manifest.
    services.read_actions = [](const ActionsSetup& setup, const ComputerConfig&) {
      PythonActions actions;
      for (const auto& file : list_action_files(setup)) actions.entries.push_back({{"id", file.name}});
      return actions;
    };
    // The manifest's actions are the read entries exactly as read.
    services.list_builtin_actions = [](const std::vector<App>&, bool, const PythonActions& actions) {
      Json out = Json::array();
      for (const auto& entry : actions.entries) out.push_back(entry);
      return out;
    };
    services.computer_name = [] { return std::string("desk-1"); };
    services.sleep = [this](std::chrono::milliseconds wait) {
      ++passes;
      std::this_thread::sleep_for(wait);
    };
    // By default no work is running, so nothing holds back a restart.
    watcher.running_work = [] { return 0u; };
    log_before = test::helper_log_text();
  }

  void TearDown() override {
    // The stop flag is set before joining; otherwise watch_offer would not return and join would
    // block.
    stop->store(true);
    if (thread.joinable()) thread.join();
  }

  void start() {
    thread = std::thread([this] {
      // The tag "w" marks the watcher's log lines, which show as "[w]" in the roots test.
      set_log_tag("w");
      watch_offer(inputs, services, watcher, timings);
    });
  }

  // Lets at least `n` more passes run.
  void let_passes_run(int n) {
    // The target counts from the current total, so passes that already ran do not count toward n.
    const int target = passes.load() + n;
    ASSERT_TRUE(test::eventually([&] { return passes.load() >= target; }));
  }

  std::string new_log() { return test::helper_log_text().substr(log_before.size()); }
  // Manifests the workspace stored, counted once answered (so the stored one can be read).
  std::size_t manifests() { return workspace.manifests_stored(); }
  // Every manifest PUT, scripted answers included.
  std::size_t manifest_puts() { return workspace.server().requests("PUT", "/v1/helpers/self/manifest").size(); }
};

TEST_F(WatcherTest, AConfigurationEditRepublishesOnceAndATouchChangesNothing) {
  start();
  let_passes_run(3);
  // Three passes with nothing changed publish nothing.
  EXPECT_EQ(manifests(), 0u);

  // Adding one configured app is logged once and published once, and the app reaches both the
  // offer and the board.
  test::write_text(home / "config.json", R"({"apps":[{"id":"blender","name":"Blender","path":"/opt/blender"}]})");
  ASSERT_TRUE(test::eventually([&] { return manifests() == 1; }));
  EXPECT_EQ(count_in(new_log(), "The apps on this computer's list changed: 1 added, 0 removed."), 1u);
  auto manifest = workspace.last_manifest();
  ASSERT_TRUE(manifest);
  ASSERT_EQ((*manifest)["apps"].size(), 1u);
  EXPECT_EQ(inputs.offer->get().offered->at(0).name, "Blender");
  EXPECT_EQ(inputs.board->snapshot_status().apps, std::vector<std::string>{"Blender"});

  // Rewritten with a new time but the same lists: nothing logged, nothing published.
  test::write_text(home / "config.json", R"({"apps":[{"id":"blender","name":"Blender","path":"/opt/blender"}],"env":{"A":"1"}})");
  let_passes_run(5);
  EXPECT_EQ(manifests(), 1u);
  EXPECT_EQ(count_in(new_log(), "The apps on this computer's list changed"), 1u);

  // Deleted: the default lists, which differ.
  fs::remove(home / "config.json");
  ASSERT_TRUE(test::eventually([&] { return manifests() == 2; }));
  EXPECT_THAT(new_log(), HasSubstr("The apps on this computer's list changed: 0 added, 0 removed."));
  // Once the file is gone, the offer's app list is empty.
  EXPECT_TRUE(inputs.offer->get().apps->empty());
}

TEST_F(WatcherTest, AnActionsChangeIsReadAgainAndPublished) {
  start();
  let_passes_run(2);
  test::write_text(home / "actions" / "render.py", "x = 1\n");
  // Only the .py file counts as an action; notes.txt is left out.
  test::write_text(home / "actions" / "notes.txt", "not an action");
  ASSERT_TRUE(test::eventually([&] { return manifests() == 1; }));
  EXPECT_THAT(new_log(), HasSubstr("The actions folder changed: 1 action(s) now."));
  EXPECT_EQ(inputs.offer->get().actions->entries.size(), 1u);
  EXPECT_EQ((*workspace.last_manifest())["actions"][0]["id"], "render.py");

  // Saved again with other content: read and published again, even with the same actions.
  test::write_text(home / "actions" / "render.py", "x = 22\n");
  ASSERT_TRUE(test::eventually([&] { return manifests() == 2; }));
  EXPECT_EQ(count_in(new_log(), "The actions folder changed: 1 action(s) now."), 2u);
  // Further passes without changes publish nothing more.
  let_passes_run(4);
  EXPECT_EQ(manifests(), 2u);
}

TEST_F(WatcherTest, ARenameInTheWorkspaceShowsAndIsWrittenOnlyWhileTheLocalNameIsTheStartingOne) {
  // The helper record is re-read every 20ms, so renames in the workspace show up quickly.
  timings.record = 20ms;
  start();
  // This rename shows on the board and is also written into the folder's config.
  workspace.pair_with(kWatchSecret, {{"id", "hlp_1"}, {"name", "Studio"}, {"mode", "personal"}});
  ASSERT_TRUE(test::eventually([&] { return inputs.board->snapshot_status().name == "Studio"; }));
  ASSERT_TRUE(test::eventually([&] { return read_workspace_config(folder)->name == "Studio"; }));

  // This second rename shows on the board, but the config keeps Studio, because its name is no
  // longer the starting one.
  workspace.pair_with(kWatchSecret, {{"id", "hlp_1"}, {"name", "Lab"}, {"mode", "personal"}});
  ASSERT_TRUE(test::eventually([&] { return inputs.board->snapshot_status().name == "Lab"; }));
  let_passes_run(4);
  EXPECT_EQ(read_workspace_config(folder)->name, "Studio");

  // No text name, or an empty one: nothing changes. Roots and apps stayed: nothing published.
  workspace.pair_with(kWatchSecret, {{"id", "hlp_1"}, {"name", ""}, {"mode", "personal"}});
  let_passes_run(4);
  workspace.pair_with(kWatchSecret, {{"id", "hlp_1"}, {"mode", "personal"}});
  let_passes_run(4);
  EXPECT_EQ(inputs.board->snapshot_status().name, "Lab");
  // Renames alone never publish.
  EXPECT_EQ(manifests(), 0u);

  // The workspace's app catalogue changed: listed again with it and published.
  workspace.set_self_extras(Json::array(), Json::array({"maya"}));
  ASSERT_TRUE(test::eventually([&] { return manifests() == 1; }));
  EXPECT_THAT(new_log(), HasSubstr("The workspace's apps changed."));
  // The catalogue entry heads the offered apps, because list_apps adds it after zero configured
  // apps.
  EXPECT_EQ(inputs.offer->get().apps->at(0).name, "maya");
  EXPECT_EQ(inputs.offer->get().workspace_apps, Json::array({"maya"}));
}

// A root is seen by the path the workspace wrote for this computer's system, not another's.
TEST_F(WatcherTest, AChangeOfRootsIsReadUnderThisComputersKey) {
  timings.record = 20ms;
  fs::create_directories(home / "here");
  start();
  // Only the path under kHostSystemKey counts. For projects it points nowhere, and for renders it
  // is the folder just made, so the "windows" paths play no part here.
  workspace.set_self_extras(
      Json::array({Json{{"name", "projects"}, {"windows", (home / "here").string()}, {std::string(common::kHostSystemKey), "/nowhere-here"}},
                   Json{{"name", "renders"}, {"windows", "R:/"}, {std::string(common::kHostSystemKey), (home / "here").string()}}}),
      Json::array());
  ASSERT_TRUE(test::eventually([&] { return manifests() == 1; }));
  // The offer and the manifest both list renders alone.
  EXPECT_EQ(inputs.offer->get().roots, std::vector<std::string>{"renders"});
  EXPECT_EQ(workspace.last_manifest()->at("roots"), Json::array({"renders"}));
  EXPECT_THAT(new_log(), HasSubstr("[w] Storage roots changed: storage roots seen: renders."));
}

TEST_F(WatcherTest, NetworkDrivesAreNamedWhenTheyChange) {
  // Drives are re-listed every 20ms.
  timings.drives = 20ms;
  start();
  {
    std::lock_guard lock(mutex);
    // Each mount is logged as its first two parts joined by a slash, then "at" and the third part.
    mounts = {{"files", "projects", "Z:\\"}, {"nas", "media", "Y:\\"}};
  }
  ASSERT_TRUE(test::eventually([&] { return manifests() == 1; }));
  EXPECT_THAT(new_log(), HasSubstr("The network storage this computer has mounted changed: files/projects at Z:\\, "
                                   "nas/media at Y:\\."));
  {
    std::lock_guard lock(mutex);
    // An empty list is logged as "none" and still published.
    mounts.clear();
  }
  ASSERT_TRUE(test::eventually([&] { return manifests() == 2; }));
  EXPECT_THAT(new_log(), HasSubstr("The network storage this computer has mounted changed: none."));
  // Unchanged mounts publish nothing more.
  let_passes_run(4);
  EXPECT_EQ(manifests(), 2u);
}

TEST_F(WatcherTest, AFailedPublicationIsRetriedEveryPassWithoutALogLine) {
  // Every manifest PUT answers 503 with a detail until this reply is replaced.
  workspace.reply("PUT", "/self/manifest", test::Reply::json(503, {{"detail", "busy"}}));
  start();
  test::write_text(home / "actions" / "render.py", "x = 1\n");
  // At least three PUTs show that publication is tried again on later passes.
  ASSERT_TRUE(test::eventually([&] { return manifest_puts() >= 3; }));
  const std::string log = new_log();
  // The failure's text never reaches the log, and the change itself is logged only once.
  EXPECT_THAT(log, Not(HasSubstr("busy")));
  EXPECT_EQ(count_in(log, "The actions folder changed"), 1u);

  workspace.reply("PUT", "/self/manifest", test::Reply::json(200, {{"missing_icons", Json::array()}}));
  // This returns true only if four passes went by with no further PUT, and eventually repeats it
  // until such a quiet window appears.
  const auto settled = [&] {
    const auto before = manifest_puts();
    let_passes_run(4);
    return manifest_puts() == before;
  };
  ASSERT_TRUE(test::eventually(settled));
}

TEST_F(WatcherTest, ChecksForUpdatesInTheFirstPassAndRestartsOnceNothingRuns) {
  // Update checks need a program path and allow_updates.
  inputs.program = home / "veltrane-helper";
  inputs.allow_updates = true;
  std::atomic<int> checks{0};
  std::atomic<bool> newer{false};
  // One job running holds back the restart.
  std::atomic<std::uint32_t> running{1};
  std::atomic<int> exits{0};
  watcher.check_for_update = [&](const ApiClient&, const fs::path& h, const fs::path& program) {
    EXPECT_EQ(h, home.path());
    EXPECT_EQ(program, home / "veltrane-helper");
    ++checks;
    return UpdateCheck{};
  };
  watcher.newer_build_in_place = [&](const fs::path&) { return newer.load(); };
  watcher.running_work = [&] { return running.load(); };
  // Stopping here ends the watcher's loop the way a real exit would.
  watcher.exit_after_update = [&](const fs::path&, const fs::path&) {
    ++exits;
    stop->store(true);
  };
  start();
  // The single check comes in the first pass.
  ASSERT_TRUE(test::eventually([&] { return checks.load() == 1; }));
  newer = true;
  // There is a newer build, but work is still running: no exit, and with the hour-long updates
  // period no second check.
  let_passes_run(5);
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(exits.load(), 0);
  EXPECT_EQ(inputs.board->snapshot_status().state, "online");

  // Once running work reaches zero, the watcher exits into the newer build and leaves the board
  // stopped with the message "updating".
  running = 0;
  ASSERT_TRUE(test::eventually([&] { return exits.load() == 1; }));
  EXPECT_EQ(inputs.board->snapshot_status().state, "stopped");
  EXPECT_EQ(inputs.board->snapshot_status().message, "updating");
}

TEST_F(WatcherTest, NoUpdateChecksWhenTheConfigurationTurnsThemOff) {
  inputs.program = home / "veltrane-helper";
  inputs.allow_updates = true;
  ComputerConfig computer;
  // The computer config's updates flag overrides allow_updates, so no check ever runs.
  computer.updates = false;
  inputs.computer = std::make_shared<const ComputerConfig>(computer);
  std::atomic<int> checks{0};
  watcher.check_for_update = [&](const ApiClient&, const fs::path&, const fs::path&) {
    ++checks;
    return UpdateCheck{};
  };
  start();
  let_passes_run(4);
  EXPECT_EQ(checks.load(), 0);
}

}  // namespace
}  // namespace veltrane::helper
