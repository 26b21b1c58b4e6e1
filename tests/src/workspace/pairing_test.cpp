/*
 * Tests the pairing functions directly, without the command layer. pair_command starts a pairing
 * and writes a pending configuration and secret, poll_pairing asks the workspace once for the
 * outcome, and complete_pairing saves the approved helper. forget_pairing, unpair_command,
 * rename_command and remove_workspace_files cover the later steps. The Pairing fixture shares one
 * fake workspace, fake credential store and fake environment through PairingServices. pair_fully
 * runs start, one poll and completion in that order, since poll and complete take the value
 * pair_command returned. Tests inspect both the fake's recorded requests and the files under the
 * temporary home.
 */
#include "src/workspace/pairing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/home/address.hpp"
#include "src/home/status.hpp"
#include "tests/support/fake_credential_store.hpp"
#include "tests/support/fake_environment.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/machine.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using test::FakeWorkspace;
using test::Reply;
using ::testing::HasSubstr;

struct Pairing : ::testing::Test {
  test::TempFolder temp;
  test::FakeCredentialStore credentials;
  test::FakeEnvironment environment;
  FakeWorkspace workspace;
  // stores pairs the fake credential store with the fake environment. The computer name is fixed
  // so requests and saved names can be compared with DESK-7.
  PairingServices services{
      .stores = {&credentials, &environment},
      .http = std::make_shared<const base::HttpClient>(
          base::HttpClientOptions{.user_agent = "VeltraneHelper/0.2.27", .connect_timeout = 2s, .total_timeout = 5s}),
      .computer_name = [] { return std::string("DESK-7"); },
  };

  const std::filesystem::path& home() const { return temp.path(); }
  WorkspaceFolder folder() const { return workspace_folder(home(), workspace.address()); }

  // Pairs with the fake from start to end; returns the saved configuration.
  WorkspaceConfig pair_fully(const std::optional<std::string>& name = std::nullopt) {
    // pair_fully expects approval at the first poll, which holds only while the fake has not been
    // told to wait longer with approve_after_polls.
    auto start = pair_command(home(), workspace.address(), name, "personal", services);
    EXPECT_TRUE(start) << start.error();
    auto poll = poll_pairing(*start);
    EXPECT_EQ(poll.kind, PairingPoll::Kind::approved) << poll.message;
    auto saved = complete_pairing(*start, poll.helper, services);
    EXPECT_TRUE(saved) << saved.error();
    return *saved;
  }
};

TEST_F(Pairing, FromCodeToSavedPairing) {
  // The address carries a path and a query and the name carries spaces. Both are normalised:
  // start->address is the bare workspace address, and the name sent is "Studio".
  auto start = pair_command(home(), workspace.address() + "/board?x=1", std::string("  Studio  "), "personal", services);
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->address, workspace.address());
  EXPECT_EQ(start->code, "K7QF-29XD");
  EXPECT_EQ(start->browser_address, workspace.address() + "/?integrations=helpers&code=K7QF-29XD");
  EXPECT_FALSE(start->notice);

  // Pending on disk: the address and where the secret is, no helper id yet.
  auto pending = read_workspace_config(folder());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->workspace, workspace.address());
  EXPECT_EQ(pending->helper_id, "");
  EXPECT_EQ(pending->secret_store, "keychain");
  // The keychain entry's account is the workspace address, a space, then the home path, so two
  // homes paired with one workspace keep separate entries.
  const std::string account = workspace.address() + " " + home().string();
  EXPECT_EQ(credentials.entry(std::string(kSecretService), account), start->secret);

  auto pair = workspace.wait_for("POST", "/pair");
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->header("Authorization"));
  Json expected = {{"secret_hash", hash_secret(start->secret)}, {"name", "Studio"}, {"hostname", "DESK-7"},
                   {"os", "linux"}, {"arch", test::machine_arch()}, {"version", "0.2.27"}, {"mode", "personal"}};
  // The whole body is compared, so any extra field fails, and the secret itself appears nowhere in
  // it, only its hash.
  EXPECT_EQ(pair->json().dump(), expected.dump());

  auto poll = poll_pairing(*start);
  ASSERT_EQ(poll.kind, PairingPoll::Kind::approved);
  auto saved = complete_pairing(*start, poll.helper, services);
  ASSERT_TRUE(saved) << saved.error();
  // The helper id comes from the workspace's approval, and the stored secret reads back through
  // the same stores.
  EXPECT_EQ(*saved, (WorkspaceConfig{.workspace = workspace.address(), .helper_id = "hlp_1", .name = "Studio",
                                     .mode = "personal", .secret_store = "keychain"}));
  EXPECT_EQ(read_workspace_config(folder()), *saved);
  EXPECT_EQ(read_secret(folder(), *saved, services.stores), start->secret);
}

TEST_F(Pairing, ABlankNameSendsTheComputersName) {
  // A name of only spaces is treated like no name: the computer's name is sent and saved.
  auto saved = pair_fully(std::string("   "));
  EXPECT_EQ(saved.name, "DESK-7");
  EXPECT_EQ((*workspace.pairing_request())["name"], "DESK-7");
}

TEST_F(Pairing, ARefusingCredentialStoreKeepsTheSecretInTheFileWithANotice) {
  // A refused write makes pair_command fall back to the file store and return a notice naming both
  // the reason and the file path; the configuration records "file".
  credentials.refuse_writes(platform::CredentialError::no_access("no credential manager"));
  auto start = pair_command(home(), workspace.address(), std::nullopt, "personal", services);
  ASSERT_TRUE(start) << start.error();
  ASSERT_TRUE(start->notice);
  EXPECT_THAT(*start->notice, HasSubstr("Couldn't access platform secure storage: no credential manager"));
  EXPECT_THAT(*start->notice, HasSubstr((folder().dir / "secret").string()));
  EXPECT_EQ(read_workspace_config(folder())->secret_store, "file");
  EXPECT_EQ(test::read_text(folder().dir / "secret"), start->secret);
}

TEST_F(Pairing, SecretsTravelOnlyOverHttpsOrToThisComputer) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"https://team.example", true},     {"http://localhost:8090", true},  {"http://127.0.0.1", true},
      {"http://127.200.3.4:9", true},     {"http://[::1]:8080", true},      {"http://team.example", false},
      {"http://128.0.0.1", false},        {"http://localhost.evil.example", false},
      {"http://127.0.0.1.example", false}, {"http://[::2]", false},
      // As the URL parser reads them, not as the text looks.
      {"http://LOCALHOST", true},         {"http://0x7f.1", true},          {"http://[::1]@team.example", false},
      {"http://127.0.0.1@team.example", false}, {"ftp://127.0.0.1", false}, {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_carry_secret(c.address), c.allowed) << c.address;

  // The error names only the origin, without the /board path. The refusal comes before any folder
  // is made or the credential store is called.
  auto refused = pair_command(home(), "http://team.example/board", std::nullopt, "personal", services);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "http://team.example uses plain HTTP, which would send this computer's secret unencrypted; pair with an "
            "https:// address.");
  EXPECT_TRUE(is_insecure_address_message(refused.error()));
  EXPECT_FALSE(std::filesystem::exists(home() / "workspaces"));
  EXPECT_TRUE(credentials.calls().empty());
}

TEST_F(Pairing, AnExistingPairingIsReplacedOnlyWhenTheWorkspaceRemovedIt) {
  auto first = pair_fully();
  // roots and actions are set so the replacement below can show they survive.
  first.roots = {{"Projects", "/srv/projects"}};
  first.actions = "/srv/actions";
  ASSERT_TRUE(write_workspace_config(folder(), first));
  const std::string already =
      "This computer is already paired with " + workspace.address() + " as DESK-7. Unpair it from there first to pair it again.";

  // While the workspace still knows the helper, a second pair is refused.
  auto again = pair_command(home(), workspace.address(), std::nullopt, "personal", services);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), already);

  // An unreachable workspace counts as still knowing the helper: the refusal is the same, so a
  // network failure never discards a working pairing.
  workspace.reply_once("GET", "/self", Reply::dropped());
  auto unreachable = pair_command(home(), workspace.address(), std::nullopt, "personal", services);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), already);

  const std::string old_secret = *read_secret(folder(), first, services.stores);
  workspace.remove_helper();
  // Once the workspace forgets the helper, pairing starts over with a new secret. The helper id
  // and name are reset, but the user's roots and actions stay.
  auto replaced = pair_command(home(), workspace.address(), std::nullopt, "personal", services);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_NE(replaced->secret, old_secret);
  auto pending = read_workspace_config(folder());
  EXPECT_EQ(pending->helper_id, "");
  EXPECT_EQ(pending->name, "");
  EXPECT_EQ(pending->roots, first.roots);
  EXPECT_EQ(pending->actions, "/srv/actions");
}

TEST_F(Pairing, AFailedPairingRequestLeavesNothingBehind) {
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;
  };
  const std::string address = workspace.address();
  // A 404 reads as no workspace at this address, and other statuses report the status and the
  // detail. A detail that is an object contributes its message field.
  const Case cases[] = {
      {"404", Reply::text(404, "Not Found"), "No Veltrane workspace answers at " + address + ". Check the address."},
      {"500", Reply::json(500, {{"detail", "database down"}}),
       "Could not start pairing with " + address + ": the workspace answered 500: database down"},
      {"422", Reply::json(422, {{"detail", {{"message", "This workspace allows no more helpers."}}}}),
       "Could not start pairing with " + address + ": the workspace answered 422: This workspace allows no more helpers."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workspace.reply_once("POST", "/pair", c.reply);
    auto start = pair_command(home(), address, std::nullopt, "personal", services);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error(), c.expected);
    // Each failure removes the pending folder and the stored secret again.
    EXPECT_FALSE(std::filesystem::exists(folder().dir));
    EXPECT_EQ(credentials.size(), 0u);
  }
  // The user's actions keep the folder, and with it a configuration.
  test::write_text(folder().dir / "actions" / "render.py", "print()");
  workspace.reply_once("POST", "/pair", Reply::text(404, ""));
  ASSERT_FALSE(pair_command(home(), address, std::nullopt, "personal", services));
  EXPECT_TRUE(std::filesystem::exists(folder().dir / "actions" / "render.py"));
  EXPECT_TRUE(std::filesystem::exists(folder().dir / "config.json"));
}

TEST_F(Pairing, PollingOutcomes) {
  // approve_after_polls(1) makes the first poll pending; one-off replies then fill polls two and
  // three, and the fourth falls through to approval.
  workspace.approve_after_polls(1);
  auto start = pair_command(home(), workspace.address(), std::nullopt, "personal", services);
  ASSERT_TRUE(start);
  EXPECT_EQ(poll_pairing(*start).kind, PairingPoll::Kind::pending);
  workspace.reply_once("GET", "/pair/*", Reply::dropped());
  auto waiting = poll_pairing(*start);
  EXPECT_EQ(waiting.kind, PairingPoll::Kind::waiting);
  EXPECT_EQ(waiting.message, "could not reach the workspace: the server closed the connection without answering");
  workspace.reply_once("GET", "/pair/*", Reply::json(410, {{"detail", "expired"}}));
  // expired is only this poll's outcome, and nothing is remembered, so the next poll still sees
  // approval.
  EXPECT_EQ(poll_pairing(*start).kind, PairingPoll::Kind::expired);
  EXPECT_EQ(poll_pairing(*start).kind, PairingPoll::Kind::approved);
  // Every poll carries the new secret.
  for (const auto& request : workspace.requests("GET", "/pair/*")) {
    EXPECT_EQ(request.header("Authorization"), "Helper " + start->secret);
  }
}

TEST_F(Pairing, ApprovedModes) {
  // A null mode from the workspace is saved as personal.
  workspace.set_helper_record({{"mode", nullptr}});
  EXPECT_EQ(pair_fully().mode, "personal");

  test::FakeWorkspace shared;
  shared.set_helper_record({{"mode", "shared"}});
  auto start = pair_command(home(), shared.address(), std::nullopt, "personal", services);
  ASSERT_TRUE(start);
  auto poll = poll_pairing(*start);
  auto saved = complete_pairing(*start, poll.helper, services);
  ASSERT_TRUE(saved) << saved.error();
  // The approved shared mode wins over the personal mode asked for. complete_pairing moves the
  // secret from the keychain to the file, so the keychain entry is gone and the secret reads back
  // from the file.
  EXPECT_EQ(saved->mode, "shared");
  EXPECT_EQ(saved->secret_store, "file");
  EXPECT_FALSE(credentials.entry(std::string(kSecretService), shared.address() + " " + home().string()));
  WorkspaceFolder shared_folder = workspace_folder(home(), shared.address());
  EXPECT_EQ(read_workspace_config(shared_folder)->secret_store, "file");
  EXPECT_EQ(read_secret(shared_folder, *saved, services.stores), start->secret);
}

TEST_F(Pairing, ForgettingAPendingPairing) {
  auto start = pair_command(home(), workspace.address(), std::nullopt, "personal", services);
  ASSERT_TRUE(start);
  // A pending pairing is forgotten completely: both the folder and the credential go.
  forget_pairing(start->folder, services);
  EXPECT_FALSE(std::filesystem::exists(folder().dir));
  EXPECT_EQ(credentials.size(), 0u);

  auto paired = pair_fully();
  forget_pairing(folder(), services);  // a finished pairing is not forgotten
  EXPECT_EQ(read_workspace_config(folder()), paired);
}

TEST_F(Pairing, Unpairing) {
  pair_fully();
  auto done = unpair_command(folder(), services);
  ASSERT_TRUE(done) << done.error();
  // The expected value holds an optional warning; an empty one means the workspace was told and
  // nothing needs the user's attention.
  EXPECT_FALSE(*done);
  EXPECT_TRUE(workspace.removed());
  EXPECT_FALSE(std::filesystem::exists(folder().dir));
  EXPECT_EQ(credentials.size(), 0u);
  // A second unpair finds no pairing and fails with a plain message.
  EXPECT_EQ(unpair_command(folder(), services), std::unexpected(std::string("This computer is not paired.")));
}

TEST_F(Pairing, UnpairingGoesOnWhateverTheWorkspaceSays) {
  struct Case {
    const char* name;
    std::function<void(FakeWorkspace&, test::FakeCredentialStore&)> arrange;
    std::optional<std::string> warning;
  };
  // The folder is gone and the store empty in every case, and only the warning differs. There is
  // none if the workspace already removed the helper. An unreadable secret means nothing is sent
  // and the workspace still lists the computer. An HTTP error or a dropped connection gives a hint
  // to remove DESK-7 by hand.
  const Case cases[] = {
      {"already removed", [](FakeWorkspace& w, test::FakeCredentialStore&) { w.remove_helper(); }, std::nullopt},
      {"unreadable secret",
       [](FakeWorkspace&, test::FakeCredentialStore& c) {
         c.refuse_reads(platform::CredentialError::platform_failure("locked"));
       },
       "Could not tell the workspace (could not read the secret from the keychain: Platform secure storage failure: "
       "locked): the workspace still lists this computer; remove it there under Integrations > Veltrane Helper."},
      {"workspace error",
       [](FakeWorkspace& w, test::FakeCredentialStore&) {
         w.reply_once("DELETE", "/self", Reply::json(500, {{"detail", "busy"}}));
       },
       "Could not tell the workspace (the workspace answered 500: busy). Remove DESK-7 under Integrations > Veltrane "
       "Helper."},
      {"workspace gone",
       [](FakeWorkspace& w, test::FakeCredentialStore&) { w.reply_once("DELETE", "/self", Reply::dropped()); },
       "Could not tell the workspace (could not reach the workspace: the server closed the connection without "
       "answering). Remove DESK-7 under Integrations > Veltrane Helper."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorkspace other;  // a workspace and a credential store of its own per case
    test::FakeCredentialStore store;
    // Each case copies services with a fresh store, so no case sees another's credentials.
    PairingServices local = services;
    local.stores = SecretStores{&store, &environment};
    auto start = pair_command(home(), other.address(), std::nullopt, "personal", local);
    ASSERT_TRUE(start);
    ASSERT_TRUE(complete_pairing(*start, poll_pairing(*start).helper, local));
    const WorkspaceFolder f = workspace_folder(home(), other.address());
    c.arrange(other, store);
    auto done = unpair_command(f, local);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, c.warning);
    EXPECT_FALSE(std::filesystem::exists(f.dir));
    EXPECT_EQ(store.size(), 0u);
  }
}

TEST_F(Pairing, UnpairingKeepsTheUsersActions) {
  pair_fully();
  test::write_text(folder().dir / "actions" / "render.py", "print()");
  StatusRecord status;
  status.state = "stopped";
  ASSERT_TRUE(write_status_file(folder(), status));
  ASSERT_TRUE(unpair_command(folder(), services));
  EXPECT_TRUE(std::filesystem::exists(folder().dir / "actions" / "render.py"));
  EXPECT_TRUE(std::filesystem::exists(folder().dir / "status.json"));
  auto config = read_workspace_config(folder());
  ASSERT_TRUE(config);
  // Files the user or the helper left (an action script, status.json) keep the folder, so the
  // configuration stays too, with helper_id and secret_store emptied.
  EXPECT_EQ(config->helper_id, "");
  EXPECT_EQ(config->secret_store, "");
  EXPECT_EQ(credentials.size(), 0u);
}

TEST_F(Pairing, RemovingFilesBesideAnotherProgramsFile) {
  test::write_text(folder().dir / "config.json", R"({"workspace":"x","helper_id":""})");
  test::write_text(folder().dir / "notes.txt", "mine");
  // Only files the helper owns are deleted; a foreign file keeps the folder, so config.json is
  // left in place as well.
  remove_workspace_files(folder());
  EXPECT_TRUE(std::filesystem::exists(folder().dir / "notes.txt"));
  EXPECT_EQ(read_workspace_config(folder())->workspace, "x");

  // Only an empty `actions` folder goes; a file of that name is the user's and stays, as does a
  // folder where the secret file would be.
  std::filesystem::remove(folder().dir / "notes.txt");
  test::write_text(folder().dir / "actions", "a file, not a folder");
  std::filesystem::create_directories(folder().dir / "secret");
  remove_workspace_files(folder());
  EXPECT_EQ(test::read_text(folder().dir / "actions"), "a file, not a folder");
  EXPECT_TRUE(std::filesystem::is_directory(folder().dir / "secret"));
  EXPECT_EQ(read_workspace_config(folder())->workspace, "x");
}

TEST_F(Pairing, Renaming) {
  pair_fully();
  // The trimmed name is sent with PATCH /self and saved locally.
  EXPECT_EQ(rename_command(folder(), "  Render box ", services), "Render box");
  EXPECT_EQ(workspace.requests("PATCH", "/self").back().json()["name"], "Render box");
  EXPECT_EQ(read_workspace_config(folder())->name, "Render box");

  // The name the workspace returns wins over the one asked for.
  workspace.reply_once("PATCH", "/self", Reply::json(200, {{"helper", {{"name", "Render box 2"}}}}));
  EXPECT_EQ(rename_command(folder(), "Render box", services), "Render box 2");
  EXPECT_EQ(read_workspace_config(folder())->name, "Render box 2");

  // A name of only whitespace is refused with a plain message.
  EXPECT_EQ(rename_command(folder(), " \t ", services), std::unexpected(std::string("Give the computer a name.")));
  workspace.reply_once("PATCH", "/self", Reply::json(422, {{"detail", {{"message", "Name taken."}}}}));
  EXPECT_EQ(rename_command(folder(), "X", services),
            std::unexpected(std::string("the workspace answered 422: Name taken.")));
  // A refused rename leaves the saved name as it was.
  EXPECT_EQ(read_workspace_config(folder())->name, "Render box 2");
}

}  // namespace
}  // namespace veltrane::helper
