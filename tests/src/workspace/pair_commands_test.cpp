/*
 * Drives the pair, rename and unpair command handlers in-process against a fake workspace server,
 * fake credential store, fake environment and fake browser opener, checking exit codes and the
 * exact text on the output and error streams. The PairCommands fixture wires those fakes into one
 * PairCommandServices value that every handler call receives. A test changes behaviour by editing
 * services or by arranging canned replies on a FakeWorkspace before calling a handler. Output goes
 * to two string streams and log lines to a vector, which tests clear between phases with str("")
 * or clear() so each assertion sees only the latest command.
 */
#include "src/workspace/pair_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "src/home/address.hpp"
#include "tests/support/fake_browser_opener.hpp"
#include "tests/support/fake_credential_store.hpp"
#include "tests/support/fake_environment.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using test::FakeWorkspace;
using test::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct PairCommands : ::testing::Test {
  test::TempFolder temp;
  test::FakeCredentialStore credentials;
  test::FakeEnvironment environment;
  test::FakeBrowserOpener browser;
  FakeWorkspace workspace;
  std::ostringstream out, err;
  std::vector<std::string> logged;
  // The 1ms poll interval keeps the pairing wait from slowing tests, and the 60s deadline is only
  // a ceiling that tests shrink when they want expiry. The computer name is fixed so expected text
  // can name DESK-7, and every log line lands in logged for the run-of-failures test.
  PairCommandServices services{
      .pairing = {.stores = {&credentials, &environment},
                  .http = std::make_shared<const base::HttpClient>(base::HttpClientOptions{
                      .user_agent = "VeltraneHelper/0.2.27", .connect_timeout = 2s, .total_timeout = 5s}),
                  .computer_name = [] { return std::string("DESK-7"); }},
      .browser = &browser,
      .timings = {.poll_interval = 1ms, .deadline = 60s},
      .run = {},
      .log = [this](std::string_view line) { logged.emplace_back(line); },
  };

  const std::filesystem::path& home() const { return temp.path(); }
  // wanted is the workspace the user named, as the rename and unpair tests pass an address to pick
  // one of two pairings; nullopt means none was named.
  CommandContext context(std::optional<std::string> wanted = std::nullopt) {
    return CommandContext{home(), std::move(wanted), out, err, environment};
  }
  int pair_with(const std::string& address, bool no_browser = true, bool no_run = true) {
    // The optional second PairCli field is nullopt, and the report then shows the computer name
    // DESK-7. Both flags default to true, so tests neither open the fake browser nor hand over to
    // run unless they ask.
    return pair_handler(context(), PairCli{address, std::nullopt, no_browser, no_run}, services);
  }
  int pair(bool no_browser = true, bool no_run = true) { return pair_with(workspace.address(), no_browser, no_run); }
};

TEST_F(PairCommands, PairShowsTheCodeAndSavesTheApprovedPairing) {
  // no_browser is false here so the fake opener records the browser address; on failure err is
  // streamed to show why.
  ASSERT_EQ(pair(/*no_browser=*/false), 0) << err.str();
  const std::string address = workspace.address();
  EXPECT_EQ(out.str(), "\nPair this computer with " + address +
                           "\n\n    K7QF-29XD\n\n"
                           "Enter the code in Veltrane under Integrations > Veltrane Helper, or open:\n"
                           "    " + address + "/?integrations=helpers&code=K7QF-29XD\n"
                           "The code lasts 10 minutes.\n\n"
                           "Paired with " + address + " as DESK-7, a personal helper of Ada Lovelace.\n"
                           "Its actions go in " + (workspace_folder(home(), address).dir / "actions").string() + "\n"
                           "Start taking jobs with: veltrane-helper run\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_THAT(browser.opened(), ElementsAre(address + "/?integrations=helpers&code=K7QF-29XD"));
}

TEST_F(PairCommands, NoBrowserOpensNothing) {
  ASSERT_EQ(pair(/*no_browser=*/true), 0);
  EXPECT_TRUE(browser.opened().empty());
}

TEST_F(PairCommands, TheCredentialStoreNoticeComesFirst) {
  // A refused write forces the secret into a file, and the notice about that must come before all
  // the pairing text on out.
  credentials.refuse_writes(platform::CredentialError::no_access("no credential manager"));
  ASSERT_EQ(pair(), 0);
  EXPECT_TRUE(out.str().starts_with("The keychain did not answer (Couldn't access platform secure storage: no "
                                    "credential manager), so the helper's secret is kept in "));
}

TEST_F(PairCommands, FailuresWhileWaitingAreShownOncePerRun) {
  // Four failures in a row, then a pending poll, then approval.
  workspace.approve_after_polls(1);
  // Four 503 replies in a row form one run of failures, so a single log line is expected rather
  // than four, carrying the status and the detail.
  for (int i = 0; i < 4; ++i) workspace.reply_once("GET", "/pair/*", Reply::json(503, {{"detail", "restarting"}}));
  ASSERT_EQ(pair(), 0) << err.str();
  EXPECT_THAT(logged, ElementsAre("the workspace answered 503: restarting. Still waiting."));

  // A failure after a successful poll starts a new run.
  FakeWorkspace other;
  other.approve_after_polls(1);
  other.reply_once("GET", "/pair/*", Reply::dropped());
  other.reply_once("GET", "/pair/*", Reply::json(200, {{"status", "pending"}}));
  other.reply_once("GET", "/pair/*", Reply::dropped());
  logged.clear();
  ASSERT_EQ(pair_with(other.address()), 0) << err.str();
  // Dropped, pending, dropped: the pending poll between the two drops ends the first run, so each
  // drop starts its own run and two lines are logged.
  EXPECT_EQ(logged.size(), 2u);
}

TEST_F(PairCommands, AnExpiredCodeIsForgotten) {
  struct Case {
    const char* name;
    std::function<void(FakeWorkspace&)> arrange;
  };
  const Case cases[] = {
      {"the workspace says 410", [](FakeWorkspace& w) { w.reply("GET", "/pair/*", Reply::json(410, {{"detail", "gone"}})); }},
      {"nobody enters it before the deadline", [](FakeWorkspace& w) { w.approve_after_polls(-1); }},
  };
  // 30ms lets the case where nobody approves (approve_after_polls(-1)) reach the deadline quickly.
  // Both cases must give exit 1, the same message, no workspace folder and no stored credential.
  services.timings.deadline = 30ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorkspace w;
    c.arrange(w);
    err.str("");
    EXPECT_EQ(pair_with(w.address()), 1);
    EXPECT_EQ(err.str(), "The code expired before anyone entered it. Run pair again for a new one.\n");
    EXPECT_FALSE(std::filesystem::exists(workspace_folder(home(), w.address()).dir));
    EXPECT_EQ(credentials.size(), 0u);
  }
}

TEST_F(PairCommands, TheReportNamesModeAndOwner) {
  // A null mode and an empty owner name make the report fall back: the mode reads as personal and
  // the owner as "its owner".
  workspace.set_helper_record({{"mode", nullptr}, {"owner_name", ""}});
  ASSERT_EQ(pair(), 0);
  EXPECT_THAT(out.str(), HasSubstr("as DESK-7, a personal helper of its owner.\n"));
}

TEST_F(PairCommands, PairHandsOverToRunUnlessToldNotTo) {
  std::vector<std::filesystem::path> runs;
  // With no_run false the handler calls services.run with the home folder and returns its result
  // unchanged, here 7, and leaves out the "Start taking jobs" hint.
  services.run = [&](const std::filesystem::path& home) {
    runs.push_back(home);
    return 7;
  };
  EXPECT_EQ(pair(true, /*no_run=*/false), 7);
  EXPECT_THAT(runs, ElementsAre(home()));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("Start taking jobs")));
}

TEST_F(PairCommands, UnusableAddressesExitWith2) {
  struct Case {
    const char* address;
    int code;
    std::string message;
  };
  // Blank, non-web and plain-HTTP addresses are usage errors with exit 2, each with its own
  // message, while a well-formed address that nobody answers at gives exit 1.
  const Case cases[] = {
      {"   ", 2, "Name the workspace, for example https://team.example\n"},
      {"ftp://team.example", 2, "ftp://team.example is not a web address\n"},
      {"http://team.example", 2,
       "http://team.example uses plain HTTP, which would send this computer's secret unencrypted; pair with an "
       "https:// address.\n"},
  };
  for (const auto& c : cases) {
    err.str("");
    EXPECT_EQ(pair_with(c.address), c.code) << c.address;
    EXPECT_EQ(err.str(), c.message);
  }
  std::string closed;
  {
    // The server lives only inside this block, so once it is destroyed its base URL points at a
    // closed port and the connection is refused.
    test::HttpServer gone;
    closed = gone.base_url();
  }
  err.str("");
  EXPECT_EQ(pair_with(closed), 1);
  EXPECT_EQ(err.str(), "Could not start pairing with " + closed + ": could not reach the workspace: connection refused\n");
}

TEST_F(PairCommands, RenameAndUnpair) {
  // Before any pairing, unpair succeeds with 0 and explains on out, while rename fails with 2 and
  // puts the same text on err.
  EXPECT_EQ(unpair_handler(context(), UnpairCli{}, services), 0);
  EXPECT_EQ(out.str(), "This computer is not paired yet. Run: veltrane-helper pair <workspace>\n");
  EXPECT_EQ(rename_handler(context(), RenameCli{"X"}, services), 2);
  EXPECT_EQ(err.str(), "This computer is not paired yet. Run: veltrane-helper pair <workspace>\n");

  ASSERT_EQ(pair(), 0);
  FakeWorkspace second;
  // With two workspaces paired, unpair without a named workspace cannot choose and exits 2.
  ASSERT_EQ(pair_with(second.address()), 0);
  out.str("");
  err.str("");
  EXPECT_EQ(unpair_handler(context(), UnpairCli{}, services), 2);
  EXPECT_THAT(err.str(), HasSubstr("name one with --workspace."));

  err.str("");
  // The name is trimmed before it is sent, so " Render box " becomes "Render box" both in the
  // message and in the fake's helper record.
  EXPECT_EQ(rename_handler(context(workspace.address()), RenameCli{" Render box "}, services), 0) << err.str();
  EXPECT_EQ(out.str(), "This computer is now Render box.\n");
  EXPECT_EQ(workspace.helper_record()["name"], "Render box");

  out.str("");
  // A 500 on DELETE /self does not stop unpairing: the exit is 0, err asks the user to remove the
  // computer by hand, and the local folder is still deleted.
  second.reply_once("DELETE", "/self", Reply::json(500, {{"detail", "busy"}}));
  EXPECT_EQ(unpair_handler(context(second.address()), UnpairCli{}, services), 0);
  EXPECT_EQ(err.str(), "Could not tell the workspace (the workspace answered 500: busy). Remove DESK-7 under "
                       "Integrations > Veltrane Helper.\n");
  EXPECT_EQ(out.str(), "This computer is no longer paired with " + second.address() + ".\n");
  EXPECT_FALSE(std::filesystem::exists(workspace_folder(home(), second.address()).dir));
}

}  // namespace
}  // namespace veltrane::helper
