// The built helper against a fake workspace: pair, pair another, rename, unpair, and the failures
// a user meets, each with its message and exit code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "src/home/address.hpp"
#include "src/home/secret.hpp"
#include "src/home/workspace_config.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/helper_process.hpp"
#include "tests/support/process_result.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using test::FakeWorkspace;
using test::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::Ran;

// Runs the built helper with `--home home` and `args`. The pairing wait polls every 2 seconds, so
// the fake approves at its first poll.
Ran run_helper(const std::filesystem::path& home, std::vector<std::string> args) {
  base::SpawnOptions options;
  options.program = VELTRANE_HELPER_EXE;
  options.args = {"--home", home.string()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.stdin_mode = base::StdioMode::null;
  // VELTRANE_ variables are stripped from the inherited environment, so settings on the machine
  // running the tests cannot change how the helper behaves. stdin is null, so any read from it
  // ends at once instead of waiting.
  auto environment = base::current_environment();
  std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("VELTRANE_"); });
  options.environment = environment;
  base::RunOptions run;
  // A 60-second timeout ends a hung helper instead of stalling the whole test run.
  run.timeout = 60s;
  auto result = base::run_process(options, run);
  // A helper that could not be spawned reports -1 with the reason on err, so assertions on code
  // fail with a readable message.
  if (!result) return Ran{-1, "", "could not start the helper: " + result.error().text()};
  // A helper killed by a signal reports 128 plus the signal number, as shells do, so a crash never
  // looks like exit 0, 1 or 2.
  return Ran{result->status.exited() ? result->status.code : 128 + result->status.signal, result->out, result->err};
}

// Returns the parsed JSON of a file, so whole documents can be compared through dump().
base::Json read_json(const std::filesystem::path& path) { return *base::parse_json(test::read_text(path)); }

// Keeps only the permission bits (mask 0777), so results compare directly with octal literals such
// as 0600.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(PairingEndToEnd, PairAnotherRenameAndUnpair) {
  test::TempFolder home;
  FakeWorkspace first;
  FakeWorkspace second;
  const WorkspaceFolder first_folder = workspace_folder(home.path(), first.address());
  const WorkspaceFolder second_folder = workspace_folder(home.path(), second.address());

  // --name Studio replaces the computer's own name. --no-browser and --no-run keep the helper from
  // opening a browser or handing over to run, so the process ends after pairing.
  Ran paired = run_helper(home.path(), {"pair", first.address(), "--name", "Studio", "--no-browser", "--no-run"});
  ASSERT_EQ(paired.code, 0) << paired.err;
  const std::string address = first.address();
  const std::string secret_file = (first_folder.dir / "secret").string();
  // This system has no credential manager: the secret is kept in the file, and the user told so.
  EXPECT_THAT(paired.out, StartsWith("The keychain did not answer (Couldn't access platform secure storage: "));
  EXPECT_THAT(paired.out, HasSubstr("so the helper's secret is kept in " + secret_file + ", readable only by you.\n"));
  EXPECT_THAT(paired.out, HasSubstr("\nPair this computer with " + address + "\n\n    K7QF-29XD\n\n"
                                    "Enter the code in Veltrane under Integrations > Veltrane Helper, or open:\n"
                                    "    " + address + "/?integrations=helpers&code=K7QF-29XD\n"
                                    "The code lasts 10 minutes.\n\n"));
  EXPECT_THAT(paired.out, HasSubstr("Paired with " + address + " as Studio, a personal helper of Ada Lovelace.\n"
                                    "Its actions go in " + (first_folder.dir / "actions").string() + "\n"
                                    "Start taking jobs with: veltrane-helper run\n"));
  EXPECT_EQ(paired.err, "");

  // The saved configuration is compared as a whole document, so an extra or missing key fails.
  // secret_store is "file" because the keychain was unavailable.
  EXPECT_EQ(read_json(first_folder.dir / "config.json").dump(),
            base::Json({{"workspace", address}, {"helper_id", "hlp_1"}, {"name", "Studio"}, {"mode", "personal"},
                        {"secret_store", "file"}})
                .dump());
  const std::string secret = test::read_text(first_folder.dir / "secret");
  // At pairing the workspace receives only a hash of the secret; it must match the hash of the
  // secret kept on disk.
  EXPECT_EQ(hash_secret(secret), (*first.pairing_request())["secret_hash"]);
  // The secret file is readable and writable by the owner alone and its folder is owner-only,
  // matching the "readable only by you" notice.
  EXPECT_EQ(mode_of(first_folder.dir / "secret"), 0600u);
  EXPECT_EQ(mode_of(first_folder.dir), 0700u);
  EXPECT_THAT(paired.out + paired.err, ::testing::Not(HasSubstr(secret)));
  // Every poll carried the new secret; the pairing request carried none.
  EXPECT_FALSE(first.requests("POST", "/pair").at(0).header("Authorization"));
  EXPECT_EQ(first.requests("GET", "/pair/*").at(0).header("Authorization"), "Helper " + secret);

  Ran another = run_helper(home.path(), {"pair", second.address(), "--no-browser", "--no-run"});
  ASSERT_EQ(another.code, 0) << another.err;
  EXPECT_TRUE(std::filesystem::exists(first_folder.dir / "config.json"));
  // Pairing a second workspace keeps the first folder, and the second gets its own configuration
  // holding the id its fake issued.
  EXPECT_EQ(read_json(second_folder.dir / "config.json")["helper_id"], "hlp_1");

  // With two pairings, --workspace picks the first. The name is trimmed and written both to that
  // workspace and to that folder's config.json.
  Ran renamed = run_helper(home.path(), {"rename", "  Render box ", "--workspace", first.address()});
  ASSERT_EQ(renamed.code, 0) << renamed.err;
  EXPECT_EQ(renamed.out, "This computer is now Render box.\n");
  EXPECT_EQ(first.helper_record()["name"], "Render box");
  EXPECT_EQ(read_json(first_folder.dir / "config.json")["name"], "Render box");

  Ran ambiguous = run_helper(home.path(), {"unpair"});
  EXPECT_EQ(ambiguous.code, 2);
  // Listed in folder-name order.
  std::vector<std::string> listed = {first.address(), second.address()};
  // The fake addresses are not known in advance, so the expected order is computed with the same
  // workspace_folder_name rather than written out.
  std::sort(listed.begin(), listed.end(),
            [](const std::string& a, const std::string& b) { return workspace_folder_name(a) < workspace_folder_name(b); });
  EXPECT_EQ(ambiguous.err, "This computer is paired with " + listed[0] + ", " + listed[1] +
                               ": name one with --workspace.\n");

  Ran unpaired = run_helper(home.path(), {"unpair", "--workspace", second.address()});
  ASSERT_EQ(unpaired.code, 0) << unpaired.err;
  EXPECT_EQ(unpaired.out, "This computer is no longer paired with " + second.address() + ".\n");
  EXPECT_EQ(unpaired.err, "");
  // Unpairing the second workspace tells that fake and deletes its folder, while the first keeps
  // its secret and stays registered.
  EXPECT_TRUE(second.removed());
  EXPECT_FALSE(std::filesystem::exists(second_folder.dir));
  EXPECT_TRUE(std::filesystem::exists(first_folder.dir / "secret"));
  EXPECT_FALSE(first.removed());

  // No command printed a secret (every one starts with the prefix), on either stream.
  for (const Ran* ran : {&paired, &another, &renamed, &ambiguous, &unpaired}) {
    EXPECT_THAT(ran->out + ran->err, ::testing::Not(HasSubstr(secret)));
    EXPECT_THAT(ran->out + ran->err, ::testing::Not(HasSubstr(std::string(kSecretPrefix))));
  }
}

TEST(PairingEndToEnd, AnExpiredCodeEndsThePairing) {
  test::TempFolder home;
  FakeWorkspace workspace;
  // Every poll gets 410, so the first poll ends the pairing with exit 1, and the pending folder
  // written at the start is removed again.
  workspace.reply("GET", "/pair/*", Reply::json(410, {{"detail", "The code expired."}}));
  Ran ran = run_helper(home.path(), {"pair", workspace.address(), "--no-browser", "--no-run"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "The code expired before anyone entered it. Run pair again for a new one.\n");
  EXPECT_FALSE(std::filesystem::exists(workspace_folder(home.path(), workspace.address()).dir));
}

TEST(PairingEndToEnd, AWorkspaceThatRemovedThisComputer) {
  test::TempFolder home;
  FakeWorkspace workspace;
  ASSERT_EQ(run_helper(home.path(), {"pair", workspace.address(), "--no-browser", "--no-run"}).code, 0);
  // The fake forgets this computer while the local configuration stays, which is the state the
  // next two commands meet.
  workspace.remove_helper();

  // With only one pairing, rename needs no --workspace; the workspace's refusal gives exit 1 and a
  // message saying the helper is not paired there.
  Ran renamed = run_helper(home.path(), {"rename", "Desk"});
  EXPECT_EQ(renamed.code, 1);
  EXPECT_EQ(renamed.err, "This helper is not paired with the workspace.\n");

  // Unpairing a computer the workspace already removed is no failure and warns of nothing.
  Ran unpaired = run_helper(home.path(), {"unpair"});
  EXPECT_EQ(unpaired.code, 0);
  EXPECT_EQ(unpaired.err, "");
  EXPECT_FALSE(std::filesystem::exists(workspace_folder(home.path(), workspace.address()).dir));
}

TEST(PairingEndToEnd, StartingFailures) {
  test::TempFolder home;
  FakeWorkspace workspace;
  // POST /pair answers 422 on this fake every time, which serves the first case; the other cases
  // never reach it.
  workspace.reply("POST", "/pair", Reply::json(422, {{"detail", "This workspace takes no more helpers."}}));
  std::string closed;
  {
    test::HttpServer gone;
    closed = gone.base_url();
  }
  struct Case {
    const char* name;
    std::string address;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"422 with detail", workspace.address(), 1,
       "Could not start pairing with " + workspace.address() +
           ": the workspace answered 422: This workspace takes no more helpers.\n"},
      {"unreachable", closed, 1,
       "Could not start pairing with " + closed + ": could not reach the workspace: connection refused\n"},
      {"plain HTTP elsewhere", "http://team.example", 2,
       "http://team.example uses plain HTTP, which would send this computer's secret unencrypted; pair with an "
       "https:// address.\n"},
      {"not an address", "ftp://team.example", 2, "ftp://team.example is not a web address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran = run_helper(home.path(), {"pair", c.address, "--no-browser", "--no-run"});
    EXPECT_EQ(ran.code, c.code);
    EXPECT_EQ(ran.err, c.err);
    // No case may leave a workspace folder, whether it failed at the server or before any request
    // was made.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "workspaces" / workspace_folder_name(c.address)));
  }
}

TEST(PairingEndToEnd, AnUnreadableWorkspaceConfigurationIsNamedNotCalledUnpaired) {
  test::TempFolder home;
  const auto file = home / "workspaces" / "team.example" / "config.json";
  // helper_id is a number, so the file parses as JSON but is not a valid configuration.
  test::write_text(file, R"({"workspace": "https://team.example", "helper_id": 7})");
  // Each command must name the invalid file with exit 1 and never describe the computer as not
  // paired.
  const std::vector<std::vector<std::string>> commands = {{"status"}, {"run"}, {"rename", "Desk"}, {"unpair"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    Ran ran = run_helper(home.path(), command);
    EXPECT_EQ(ran.code, 1) << ran.out << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(file.string() + " is not valid: "));
    EXPECT_THAT(ran.out + ran.err, ::testing::Not(HasSubstr("not paired")));
  }
  // The invalid file is left exactly as it was written.
  EXPECT_EQ(test::read_text(file), R"({"workspace": "https://team.example", "helper_id": 7})");
}

TEST(PairingEndToEnd, ABrokenComputerConfigurationIsReportedOnceWhereItIsNeeded) {
  test::TempFolder home;
  // The computer-wide config.json stops in the middle of an array, so it does not parse.
  test::write_text(home / "config.json", "{\"apps\": [");
  Ran apps = run_helper(home.path(), {"apps", "list"});
  EXPECT_EQ(apps.code, 1) << apps.out;
  EXPECT_THAT(apps.err, StartsWith((home / "config.json").string() + " is not valid: "));
  // Only the parse error is shown: no second message about moving the pairing follows, and no
  // empty app list is printed.
  EXPECT_THAT(apps.err, ::testing::Not(HasSubstr("Could not move this helper's pairing")));
  EXPECT_THAT(apps.out, ::testing::Not(HasSubstr("No apps found")));
  // A command that does not need it says nothing about it.
  Ran status = run_helper(home.path(), {"status"});
  // status does not read the broken computer-wide file and only reports the unpaired state; the
  // file is not rewritten either.
  EXPECT_EQ(status.err, "This computer is not paired yet. Run: veltrane-helper pair <workspace>\n");
  EXPECT_EQ(test::read_text(home / "config.json"), "{\"apps\": [");
}

TEST(PairingEndToEnd, UnpairingWithAnUnreadableSecretOrTokenFileSaysSoAndStillForgets) {
  test::TempFolder home;
  test::TempFolder outside;
  FakeWorkspace workspace;
  // The environment variable selects the file store, so the secret lands in the workspace folder
  // where the test can swap it.
  const auto environment = test::helper_environment({{"VELTRANE_HELPER_SECRET_STORE", "file"}});
  ASSERT_EQ(test::run_helper(home.path(), {"pair", workspace.address(), "--no-browser", "--no-run"}, environment).code, 0);
  const WorkspaceFolder folder = workspace_folder(home.path(), workspace.address());
  // A link in place of the secret (to a file that must never be sent), and a token file that
  // cannot be read.
  test::write_text(outside / "private", "vlt_not_the_secret");
  std::filesystem::remove(folder.dir / "secret");
  // The secret file becomes a symlink to a file outside the home; the unpair below must refuse to
  // read through it.
  std::filesystem::create_symlink(outside / "private", folder.dir / "secret");
  // Its content is compared again at the end, to show that the helper reports this file and leaves
  // it untouched.
  test::write_text(home / "agent-tokens.json", "{\"" + workspace.address() + " a\": 1}");

  Ran ran = test::run_helper(home.path(), {"unpair"}, environment);
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_THAT(ran.err, HasSubstr("could not read " + (folder.dir / "secret").string() + ": it is a link"));
  EXPECT_THAT(ran.err, HasSubstr("the workspace still lists this computer; remove it there"));
  EXPECT_THAT(ran.err, HasSubstr((home / "agent-tokens.json").string()));
  EXPECT_THAT(ran.err, HasSubstr("it is left as it is"));
  EXPECT_THAT(ran.out, HasSubstr("This computer is no longer paired with " + workspace.address()));
  // With the secret unreadable, no DELETE /self is sent at all, so the linked file's content never
  // reaches the workspace.
  EXPECT_TRUE(workspace.requests("DELETE", "/self").empty()) << "nothing was sent with the planted file";
  EXPECT_EQ(test::read_text(home / "agent-tokens.json"), "{\"" + workspace.address() + " a\": 1}");
  EXPECT_EQ(test::read_text(outside / "private"), "vlt_not_the_secret");
  // Either no configuration is left or it has no helper id: the local pairing is forgotten despite
  // both warnings.
  EXPECT_FALSE(read_workspace_config(folder) && !read_workspace_config(folder)->helper_id.empty());
}

}  // namespace
}  // namespace veltrane::helper
