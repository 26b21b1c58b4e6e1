// The `update` command over paired fake workspaces, in process and as the built program linked
// with the test release key.
#include "src/update/command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/process.hpp"
#include "src/home/address.hpp"
#include "src/home/home.hpp"
#include "src/home/workspace_config.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/machine.hpp"
#include "tests/support/signed_builds.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using test::FakeWorkspace;
using test::read_text;
using test::TempFolder;
using test::write_text;
using ::testing::HasSubstr;

const std::string kBuild = "#!/bin/sh\necho 'veltrane-helper 0.2.31 (new)'\n";

// Writes the helper-side config for one workspace under home, so the command counts it as paired.
// An empty secret writes no secret file, and that workspace's secret then cannot be read.
// ASSERT_TRUE inside a void helper returns only from this helper, so the calling test carries on
// after a failed write.
void pair(const fs::path& home, const std::string& address, const std::string& secret) {
  PairedWorkspace paired;
  paired.folder = workspace_folder(home, address);
  paired.config.workspace = address;
  paired.config.helper_id = "hlp_1";
  paired.config.name = "Desk";
  paired.config.mode = "personal";
  paired.config.secret_store = "file";
  ASSERT_TRUE(write_workspace_config(paired.folder, paired.config));
  if (!secret.empty()) { ASSERT_TRUE(write_secret_file(paired.folder, secret)); }
}

// Each test gets its own temporary home, a program file, two fake workspaces, a download server
// and one SelfUpdateState. Every run call in a test goes through the same services, so anything
// the state records in one call is still there in the next.
struct UpdateCommand : ::testing::Test {
  TempFolder root;
  fs::path home = root / "home";
  fs::path program = root / "bin" / "veltrane-helper";
  FakeWorkspace first, second;
  test::HttpServer downloads;
  SelfUpdateState state;
  UpdateCommandServices services;
  std::string out, err;

  void SetUp() override {
    fs::create_directories(home);
    write_text(program, "running");
    // The command locates the program through this callback, so an update replaces the fixture's
    // file and not the test executable; tests check that file's contents afterwards.
    services.program = [this] { return std::expected<fs::path, std::string>(program); };
    // The command keeps the version it put in place in this state, which is why a later run in the
    // same test no longer treats that offer as newer.
    services.state = &state;
    for (FakeWorkspace* workspace : {&first, &second}) {
      // Both fake workspaces accept the secret vlt_secret and describe the helper as hlp_1. pair()
      // writes the matching config on the helper's side.
      workspace->pair_with("vlt_secret", {{"id", "hlp_1"}, {"name", "Desk"}, {"mode", "personal"}});
    }
  }

  // The two workspaces in the order the command asks them.
  std::pair<FakeWorkspace*, FakeWorkspace*> in_order() {
    // The command asks workspaces in the order their configs load from home, which the test does
    // not choose. The tie-breaking checks need to know which workspace is asked first.
    const auto paired = load_workspace_configs(list_workspace_folders(home));
    // The pair is swapped only when exactly two configs load and the first of them is the second
    // fake workspace; every other case keeps first in front.
    if (paired.size() == 2 && paired[0].config.workspace == second.address()) return {&second, &first};
    return {&first, &second};
  }

  Json offer(const std::string& version, const std::string& name) {
    // The signed comment names the version, this machine's architecture and the kind binary,
    // matching what a binary offer needs to install.
    const std::string comment = "veltrane-helper " + version + " linux " + test::machine_arch() + " binary";
    // Serves kBuild under /builds/<name> on the download server, together with its signature over
    // the bytes and that comment.
    auto update = test::serve_build(downloads, name, kBuild, version, test::minisign_signature(kBuild, comment));
    // The offer has no kind member, so it counts as a binary offer; the URL and checksum come from
    // the build just served.
    return Json{{"version", version}, {"url", update.url}, {"sha256", update.sha256}};
  }

  // Calls the command in process and keeps its output text in out and err. With check true the
  // command only reports what is available: it neither downloads nor replaces anything.
  int run(bool check) {
    std::ostringstream o, e;
    const int code = update_command(home, check, o, e, services);
    out = o.str();
    err = e.str();
    return code;
  }
};

// Pairing is checked first. With nothing paired, the command exits 2 without calling
// services.program. Once paired, a failing program lookup exits 1 and prints the lookup's reason.
TEST_F(UpdateCommand, NotPairedExitsTwoBeforeLookingForTheProgram) {
  bool looked = false;
  services.program = [&] {
    looked = true;
    return std::expected<fs::path, std::string>(std::unexpected("gone"));
  };
  EXPECT_EQ(run(false), 2);
  EXPECT_EQ(err, "This computer is not paired yet. Run: veltrane-helper pair <workspace>\n");
  EXPECT_FALSE(looked);
  pair(home, first.address(), "vlt_secret");
  EXPECT_EQ(run(false), 1);
  EXPECT_EQ(err, "could not find this program: gone\n");
}

TEST_F(UpdateCommand, TakesTheNewestOfferWhateverTheOrderAndTheFirstOnATie) {
  pair(home, first.address(), "vlt_secret");
  pair(home, second.address(), "vlt_secret");
  auto [a, b] = in_order();
  // When newest_first is false, a offers 0.2.30 and b offers 0.2.31; when true, the reverse.
  // Either way the report must name 0.2.31, so position does not matter.
  for (bool newest_first : {false, true}) {
    SCOPED_TRACE(newest_first);
    a->set_update_offer(offer(newest_first ? "0.2.31" : "0.2.30", "a"));
    b->set_update_offer(offer(newest_first ? "0.2.30" : "0.2.31", "b"));
    EXPECT_EQ(run(true), 0);
    EXPECT_EQ(out, "Version 0.2.31 is available; this is 0.2.27 (d169d76).\n");
    EXPECT_EQ(err, "");
  }
  // --check changed nothing.
  EXPECT_EQ(read_text(program), "running");
  // Because --check ran, no update.json was written and the download server saw no request.
  EXPECT_FALSE(fs::exists(home / "update.json"));
  EXPECT_TRUE(downloads.requests().empty());

  a->set_update_offer(offer("0.2.31", "a"));
  b->set_update_offer(offer("0.2.31", "b"));
  // A staged version and folder are already recorded. After the update only checked:7 remains, so
  // the staged entry is cleared and the other members are kept.
  write_text(home / "update.json", R"({"version":"0.2.31","folder":"f","checked":7})");
  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(out,
            "Updated to 0.2.31. A helper already running keeps its version until it starts again: restart it, or its "
            "service.\n");
  EXPECT_EQ(read_text(program), kBuild);
  EXPECT_EQ(read_text(program.parent_path() / "veltrane-helper.old"), "running");
  EXPECT_EQ(read_text(home / "update.json"), R"({"checked":7})");
  // Both workspaces offer 0.2.31, so this is a tie. Only build a, from the workspace asked first,
  // is downloaded.
  EXPECT_EQ(downloads.requests("GET", "/builds/a").size(), 1u);
  EXPECT_TRUE(downloads.requests("GET", "/builds/b").empty());

  // What this process put in place is not offered again.
  EXPECT_EQ(run(false), 0);
  // The shared state now holds 0.2.31 as the version put in place, so the same offers are not
  // newer. The report still names the running build's version.
  EXPECT_EQ(out, "This is the newest helper your workspaces offer: 0.2.27 (d169d76).\n");
}

TEST_F(UpdateCommand, SkipsUnreadableSecretsSilentlyAndReportsUnreachableWorkspaces) {
  // This workspace has no secret file, so it is passed over without a message.
  pair(home, first.address(), "");
  // Port 1 on loopback gives a connection failure, which is reported on stderr while the exit code
  // stays 0.
  pair(home, "http://127.0.0.1:1", "vlt_secret");
  first.set_update_offer(offer("0.2.31", "a"));
  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(out, "This is the newest helper your workspaces offer: 0.2.27 (d169d76).\n");
  EXPECT_THAT(err, HasSubstr("Could not ask http://127.0.0.1:1: could not reach the workspace: "));
  // Exactly one error line: the workspace with the unreadable secret adds nothing to err.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // Although first has an offer, it is never asked, because its secret cannot be read.
  EXPECT_TRUE(first.server().requests("GET", "/v1/helpers/self/update").empty());
}

TEST_F(UpdateCommand, IgnoresOffersOfOtherKindsAndOldVersions) {
  pair(home, first.address(), "vlt_secret");
  Json app = offer("0.2.31", "a");
  // An offer marked kind app does not count when the binary is the target.
  app["kind"] = "app";
  first.set_update_offer(app);
  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(out, "This is the newest helper your workspaces offer: 0.2.27 (d169d76).\n");
  // An offer equal to the running version 0.2.27 is not newer.
  first.set_update_offer(offer("0.2.27", "a"));
  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(out, "This is the newest helper your workspaces offer: 0.2.27 (d169d76).\n");
  // With no offer at all, --check prints the same message.
  first.set_update_offer(std::nullopt);
  EXPECT_EQ(run(true), 0);
  EXPECT_EQ(out, "This is the newest helper your workspaces offer: 0.2.27 (d169d76).\n");
}

TEST_F(UpdateCommand, AManagedHelperWithoutTheAppPointsToTheDownload) {
  pair(home, first.address(), "vlt_secret");
  // Managed, with no uninstall.exe beside the program, the command names no path to update. It
  // prints where to download and leaves the program as it was.
  services.managed = true;
  first.set_update_offer(offer("0.2.31", "a"));
  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(out, "Version 0.2.31 is available. Download Veltrane Helper from Integrations > Veltrane Helper in "
                 "Veltrane.\n");
  EXPECT_EQ(read_text(program), "running");

  // With the app's uninstaller beside it, the app's copy is asked for and updated.
  write_text(program.parent_path() / "uninstall.exe", "x");
  Json app = offer("0.2.31", "a");
  // An app build must carry a signature whose comment ends in app, so build a is served again with
  // such a signature.
  const std::string comment = "veltrane-helper 0.2.31 linux " + test::machine_arch() + " app";
  test::serve_build(downloads, "a", kBuild, "0.2.31", test::minisign_signature(kBuild, comment));
  app["kind"] = "app";
  first.set_update_offer(app);
  EXPECT_EQ(run(false), 0);
  EXPECT_EQ(out, "Updated to 0.2.31. The app and its service start it the next time nothing is running.\n");
  auto asked = first.server().requests("GET", "/v1/helpers/self/update");
  ASSERT_FALSE(asked.empty());
  // The last update request to the workspace carried kind=app.
  EXPECT_EQ(asked.back().param("kind"), "app");
}

TEST_F(UpdateCommand, AFailedUpdateSaysWhyAndLeavesTheProgram) {
  pair(home, first.address(), "vlt_secret");
  Json bad = offer("0.2.31", "a");
  // Sixty-four b characters never match kBuild's checksum. The error names the actual checksum,
  // the exit code is 1 and the program keeps its contents.
  bad["sha256"] = std::string(64, 'b');
  first.set_update_offer(bad);
  EXPECT_EQ(run(false), 1);
  EXPECT_EQ(err, "Could not update: the download does not match its checksum (" + test::sha256_of(kBuild) + ")\n");
  EXPECT_EQ(read_text(program), "running");
}

// The built program, linked with the test release key, updates its own copy.
TEST(UpdateCommandEndToEnd, TheProgramReplacesItselfWithASignedBuild) {
  TempFolder root;
  const fs::path home = root / "home";
  const fs::path program = root / "bin" / "veltrane-helper";
  fs::create_directories(program.parent_path());
  // The helper executable built with the test release key, whose path VELTRANE_HELPER_TESTKEY_EXE
  // gives, is copied, so only the copy replaces itself.
  fs::copy_file(VELTRANE_HELPER_TESTKEY_EXE, program);
  FakeWorkspace workspace;
  workspace.pair_with("vlt_secret", {{"id", "hlp_1"}, {"name", "Desk"}, {"mode", "personal"}});
  pair(home, workspace.address(), "vlt_secret");
  test::HttpServer downloads;
  // Same bytes as kBuild: a shell script that, once in place, answers --version with 0.2.31.
  const std::string build = "#!/bin/sh\necho 'veltrane-helper 0.2.31 (new)'\n";
  auto update = test::serve_build(downloads, "h", build, "0.2.31",
                                  test::minisign_signature(build, "veltrane-helper 0.2.31 linux " + test::machine_arch() + " binary"));
  workspace.set_update_offer(Json{{"version", "0.2.31"}, {"url", update.url}, {"sha256", update.sha256}});

  // Runs the copied program as a separate process with --home pointing at the temporary home, no
  // stdin and a 120-second limit.
  auto run = [&](std::vector<std::string> args) {
    base::SpawnOptions options;
    options.program = program.string();
    options.args = {"--home", home.string()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.stdin_mode = base::StdioMode::null;
    auto environment = base::current_environment();
    // VELTRANE_ variables from the test's own environment are removed, so the child's behaviour
    // depends only on its arguments and home.
    std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("VELTRANE_"); });
    options.environment = environment;
    base::RunOptions limits;
    limits.timeout = 120s;
    return base::run_process(options, limits);
  };
  auto checked = run({"update", "--check"});
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status.code, 0) << checked->err;
  EXPECT_EQ(checked->out, "Version 0.2.31 is available; this is 0.2.27 (d169d76).\n");

  // The program is compared by size because it is an executable; the .old copy must match the size
  // of the program that ran.
  const auto size_before = fs::file_size(program);
  auto updated = run({"update"});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status.code, 0) << updated->err;
  EXPECT_THAT(updated->out, HasSubstr("Updated to 0.2.31. "));
  EXPECT_TRUE(read_text(program) == build);
  EXPECT_EQ(fs::file_size(program.parent_path() / "veltrane-helper.old"), size_before);
  // Running the replaced file shows that the new script is the one now in place.
  auto version = base::run_process(base::SpawnOptions{.program = program.string(), .args = {"--version"}});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->out, "veltrane-helper 0.2.31 (new)\n");
}

}  // namespace
}  // namespace veltrane::helper
