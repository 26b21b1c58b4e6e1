// Installing signed builds: minisign signatures made by the real minisign, every refusal leaving
// the program file as it was, the swap with the previous build kept, and the watcher's check.
#include "src/update/install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "src/update/minisign.hpp"
#include "src/update/release_key.hpp"
#include "tests/support/action_jobs.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/machine.hpp"
#include "tests/support/signed_builds.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

namespace fs = std::filesystem;
using base::Json;
using test::read_text;
using test::TempFolder;
using test::write_text;
using ::testing::HasSubstr;

// This machine as a signed build names it, and a processor it is not.
const std::string kHere = "linux " + test::machine_arch();
// Any architecture other than this machine's: x86_64 on arm64, otherwise arm64.
const std::string kOtherArch = test::machine_arch() == "arm64" ? "x86_64" : "arm64";
// The trusted comment a build for this machine must carry: program name, version, system and
// architecture, then the kind.
const std::string kComment = "veltrane-helper 0.2.28 " + kHere + " binary";
const std::string kNewBuild = "#!/bin/sh\necho 'veltrane-helper 0.2.28 (new)'\n";

// Returns true only when the key text and the signature text both parse and the signature checks
// out over bytes. If either parse fails, verify_minisign is never reached.
bool verifies(const std::string& bytes, const std::string& signature_text, std::string_view key_text) {
  auto key = parse_minisign_public_key(key_text);
  auto signature = parse_minisign_signature(signature_text);
  return key && signature && verify_minisign(bytes, *signature, *key);
}

TEST(UpdateSignature, AcceptsOnlyPrehashedSignaturesOfTheKeyOverTheBytesAndComment) {
  TempFolder other;
  const std::string signature = test::minisign_signature(kNewBuild, kComment);
  EXPECT_TRUE(verifies(kNewBuild, signature, release_public_key()));
  EXPECT_EQ(parse_minisign_signature(signature)->trusted_comment, kComment);
  // Windows line ends read the same.
  std::string crlf;
  // Turns every LF into CRLF; the signature must still verify.
  for (char c : signature) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verifies(kNewBuild, crlf, release_public_key()));

  // A single extra byte in the build makes verification fail.
  EXPECT_FALSE(verifies(kNewBuild + " ", signature, release_public_key()));
  // The fourth argument, true, makes a signature in the legacy form with the right key; the test
  // name requires prehashed signatures, so this one is refused.
  EXPECT_FALSE(verifies(kNewBuild, test::minisign_signature(kNewBuild, kComment, test::test_release_secret_key(), true),
                        release_public_key()));
  // A signature from a key freshly made in another folder does not verify against the release key.
  EXPECT_FALSE(verifies(kNewBuild, test::minisign_signature(kNewBuild, kComment, test::make_minisign_key(other.path())),
                        release_public_key()));
  std::string changed_comment = signature;
  // Replaces the first 0.2.28 in the signature text with 0.2.29 after signing; verification then
  // fails.
  changed_comment.replace(changed_comment.find("0.2.28"), 6, "0.2.29");
  EXPECT_FALSE(verifies(kNewBuild, changed_comment, release_public_key()));
}

TEST(UpdateSignature, MalformedTextsAreRefused) {
  const std::string signature = test::minisign_signature(kNewBuild, kComment);
  // Splits the text at each LF. A last line without a newline would be dropped, so the count of
  // four also shows the text ends in a newline.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::string line;
    for (char c : signature) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_FALSE(parse_minisign_signature(""));
  // The last line is missing, leaving three lines.
  EXPECT_FALSE(parse_minisign_signature(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n"));
  // An extra character on the second line spoils its Base64.
  EXPECT_FALSE(parse_minisign_signature(lines[0] + "\n" + lines[1] + "x\n" + lines[2] + "\n" + lines[3]));
  // The third line becomes comment: x, which lacks the trusted comment prefix.
  EXPECT_FALSE(parse_minisign_signature(lines[0] + "\n" + lines[1] + "\ncomment: x\n" + lines[3]));
  // The second line is cut to 40 characters.
  EXPECT_FALSE(parse_minisign_signature(lines[0] + "\n" + lines[1].substr(0, 40) + "\n" + lines[2] + "\n" + lines[3]));
  // Each malformed public key gets its own error text, and these texts appear in install errors.
  EXPECT_EQ(parse_minisign_public_key("untrusted comment: k\n").error(), "a public key has two lines");
  EXPECT_EQ(parse_minisign_public_key("k\nRWTvtz18I2FPjBIwXLlBdqSoe7RYDwayVWYOWpCdygH6d+0zdBY3ZLSF\n").error(),
            "the key's first line is not its comment");
  EXPECT_EQ(parse_minisign_public_key("untrusted comment: k\nRWTvtz18\n").error(),
            "the key's second line is not its Base64 form");
}

struct InstallUpdate : ::testing::Test {
  TempFolder folder;
  fs::path program = folder / "veltrane-helper";
  test::HttpServer server;
  const std::string running = "the running build";

  void SetUp() override {
    write_text(program, running);
    // The running build gets mode 0750 so the test can check that the installed build keeps it.
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  // By default this serves a build correctly signed for this machine as a binary of 0.2.28;
  // arguments change the comment or the bytes.
  ChosenUpdate serve(const std::string& comment = kComment, const std::string& bytes = kNewBuild) {
    return test::serve_build(server, "h", bytes, "0.2.28", test::minisign_signature(bytes, comment));
  }

  // Returns either installed or the error text, so that results compare as plain strings.
  std::string install(const ChosenUpdate& update, std::string_view key = release_public_key()) {
    auto done = install_update(update, program, key);
    return done ? "installed" : done.error();
  }

  // Besides the unchanged contents, a refusal must leave neither a .old file nor the
  // .veltrane-helper.new temporary file.
  void expect_untouched() {
    EXPECT_EQ(read_text(program), running);
    EXPECT_FALSE(fs::exists(folder / "veltrane-helper.old"));
    EXPECT_FALSE(fs::exists(folder / ".veltrane-helper.new"));
  }
};

TEST_F(InstallUpdate, PutsASignedBuildInPlaceAndKeepsThePreviousOne) {
  // An .old file from an earlier build is already present; the install overwrites it with the
  // build that was running.
  write_text(folder / "veltrane-helper.old", "an older build");
  const ChosenUpdate update = serve();
  EXPECT_EQ(install(update), "installed");
  EXPECT_EQ(read_text(program), kNewBuild);
  EXPECT_EQ(read_text(folder / "veltrane-helper.old"), running);
  EXPECT_FALSE(fs::exists(folder / ".veltrane-helper.new"));
  struct stat info {};
  ASSERT_EQ(::stat(program.c_str(), &info), 0);
  // Masking with 07777 keeps permission and special bits. The new file must come out with 0750,
  // the same mode as the file it replaced.
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  auto request = server.wait_for("GET", "/builds/h", std::chrono::seconds(5));
  ASSERT_TRUE(request);
  // The download request names this build's version, 0.2.27.
  EXPECT_EQ(request->header("User-Agent"), "veltrane-helper/0.2.27");
}

// A link planted where the new build is first written never redirects that write.
TEST_F(InstallUpdate, ALinkAtTheNewBuildsPlaceIsNotWrittenThrough) {
  TempFolder elsewhere;
  const fs::path victim = elsewhere / "victim";
  write_text(victim, "someone else's file");
  // A symbolic link at the temporary file's name points at a file in another folder.
  fs::create_symlink(victim, folder / ".veltrane-helper.new");
  EXPECT_EQ(install(serve()), "installed");
  // The linked file keeps its content, and the install still succeeds.
  EXPECT_EQ(read_text(victim), "someone else's file");
  EXPECT_EQ(read_text(program), kNewBuild);
}

TEST_F(InstallUpdate, EveryRefusalLeavesTheProgramAsItWas) {
  const std::string url = server.base_url() + "/builds/h";
  TempFolder other;
  struct Case {
    const char* name;
    std::function<ChosenUpdate()> arrange;
    std::string error;
    // Every case uses the release key except the last, which passes unreadable key text.
    std::string key = std::string(release_public_key());
  };
  const Case cases[] = {
      {"build missing", [&] { return ChosenUpdate{"0.2.28", "binary", server.base_url() + "/none", std::string(64, 'a')}; },
       "could not download " + server.base_url() + "/none: 404 Not Found"},
      {"wrong checksum",
       [&] {
         auto update = serve();
         // Sixty-four zeros cannot match, and the error reports the checksum the download actually
         // has.
         update.sha256 = std::string(64, '0');
         return update;
       },
       "the download does not match its checksum (" + test::sha256_of(kNewBuild) + ")"},
      {"no signature",
       [&] {
         auto update = serve();
         // Registering the .minisig route again after serve makes it answer 404, while the build
         // itself is still served.
         server.on("GET", "/builds/h.minisig", test::Reply::text(404, "no"));
         return update;
       },
       "the update has no signature to check (could not download " + url + ".minisig: 404 Not Found)"},
      {"signature too large",
       [&] {
         auto update = serve();
         // A 4097-byte signature is refused as too large before any attempt to parse it.
         server.on("GET", "/builds/h.minisig", test::Reply::text(200, std::string(4097, 'x')));
         return update;
       },
       "the update has no signature to check (" + url + ".minisig is larger than it can be)"},
      {"signature unreadable",
       [&] {
         auto update = serve();
         server.on("GET", "/builds/h.minisig", test::Reply::text(200, "not a signature"));
         return update;
       },
       "the update's signature cannot be read"},
      {"another key",
       [&] {
         return test::serve_build(server, "h", kNewBuild, "0.2.28",
                                  test::minisign_signature(kNewBuild, kComment, test::make_minisign_key(other.path())));
       },
       "the update is not signed with Veltrane's release key"},
      {"legacy signature",
       [&] {
         return test::serve_build(server, "h", kNewBuild, "0.2.28",
                                  test::minisign_signature(kNewBuild, kComment, test::test_release_secret_key(), true));
       },
       "the update is not signed with Veltrane's release key"},
      {"other processor", [&] { return serve("veltrane-helper 0.2.28 linux " + kOtherArch + " binary"); },
       "the update was offered as 0.2.28 binary and signed as \"veltrane-helper 0.2.28 linux " + kOtherArch + " binary\""},
      {"a Windows build", [&] { return serve("veltrane-helper 0.2.28 windows " + test::machine_arch() + " binary"); },
       "the update was offered as 0.2.28 binary and signed as \"veltrane-helper 0.2.28 windows " + test::machine_arch() +
           " binary\""},
      {"a universal Windows build", [&] { return serve("veltrane-helper 0.2.28 windows universal binary"); },
       "the update was offered as 0.2.28 binary and signed as \"veltrane-helper 0.2.28 windows universal binary\""},
      {"four words", [&] { return serve("veltrane-helper 0.2.28 linux binary"); },
       "the update was offered as 0.2.28 binary and signed as \"veltrane-helper 0.2.28 linux binary\""},
      {"other version", [&] { return serve("veltrane-helper 0.2.29 linux universal binary"); },
       "the update was offered as 0.2.28 binary and signed as \"veltrane-helper 0.2.29 linux universal binary\""},
      {"other kind", [&] { return serve("veltrane-helper 0.2.28 " + kHere + " app"); },
       "the update was offered as 0.2.28 binary and signed as \"veltrane-helper 0.2.28 " + kHere + " app\""},
      {"key unreadable", [&] { return serve(); },
       "this helper's release key cannot be read: a public key has two lines", "garbage"},
  };
  // All cases share one fixture and server. After each refusal, expect_untouched checks that the
  // program file and the folder are unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(install(c.arrange(), c.key), c.error);
    expect_untouched();
  }
  // The universal build fits as well as this processor's.
  EXPECT_EQ(install(serve("veltrane-helper 0.2.28 linux universal binary")), "installed");
}

TEST_F(InstallUpdate, DownloadsAreLimitedToTheirSize) {
  server.on("GET", "/ten", test::Reply::text(200, std::string(10, 'x')));
  // The limit includes its own size: 10 bytes pass with a limit of 10, and fail with 9.
  EXPECT_EQ(download_bytes(server.base_url() + "/ten", 10), std::string(10, 'x'));
  EXPECT_EQ(download_bytes(server.base_url() + "/ten", 9).error(), server.base_url() + "/ten is larger than it can be");
  // A dropped connection gives a could not download error that carries the cause.
  server.on("GET", "/broken", test::Reply::dropped());
  EXPECT_THAT(download_bytes(server.base_url() + "/broken", 10).error(),
              HasSubstr("could not download " + server.base_url() + "/broken: "));
}

TEST_F(InstallUpdate, AnOfferWhoseAddressRedirectsIsFollowedHopByHop) {
  ChosenUpdate update = serve();
  // Each redirects on its own: the signature is fetched at the offer URL with .minisig appended,
  // and then followed separately.
  server.on("GET", "/moved", test::Reply::empty(302).with_header("Location", "/builds/h"));
  server.on("GET", "/moved.minisig", test::Reply::empty(302).with_header("Location", "/builds/h.minisig"));
  update.url = server.base_url() + "/moved";
  EXPECT_EQ(install(update), "installed");
  EXPECT_EQ(read_text(program), kNewBuild);
  // Following the redirect downloads the build once.
  EXPECT_EQ(server.requests("GET", "/builds/h").size(), 1u);

  // A loop ends after ten hops.
  server.on("GET", "/loop", test::Reply::empty(302).with_header("Location", "/loop"));
  EXPECT_EQ(download_bytes(server.base_url() + "/loop", 10).error(),
            "could not download " + server.base_url() + "/loop: too many redirects");
  // Eleven requests: the first one and ten redirects followed, after which the download stops.
  EXPECT_EQ(server.requests("GET", "/loop").size(), 11u);
  // A hop to plain http on another computer is not taken.
  server.on("GET", "/away", test::Reply::empty(302).with_header("Location", "http://example.invalid/build"));
  EXPECT_EQ(download_bytes(server.base_url() + "/away", 10).error(),
            "could not download " + server.base_url() +
                "/away: it redirects to an address that is not safe to follow");
}

TEST(UpdateRedirects, TargetsAreResolvedAndNeverLeaveHttpsOrReachPlainHttpElsewhere) {
  struct Case {
    const char* from;
    const char* location;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5/builds/a", "/builds/b#part", "http://127.0.0.1:5/builds/b"},
      {"http://127.0.0.1:5/builds/a", "b", "http://127.0.0.1:5/builds/b"},
      {"http://localhost:5/a", "https://cdn.example/b", "https://cdn.example/b"},
      {"https://dl.example/a", "https://cdn.example/b?x=1", "https://cdn.example/b?x=1"},
      {"https://dl.example/a", "http://dl.example/b", std::nullopt},
      {"https://dl.example/a", "http://127.0.0.1/b", std::nullopt},
      {"http://127.0.0.1:5/a", "http://cdn.example/b", std::nullopt},
      {"http://127.0.0.1:5/a", "ftp://127.0.0.1/b", std::nullopt},
      {"http://127.0.0.1:5/a", "file:///etc/passwd", std::nullopt},
      {"http://127.0.0.1:5/a", "http://[::1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(redirect_target(c.from, c.location), c.target) << c.from << " " << c.location;
}

TEST_F(InstallUpdate, AnAppCopySetsTheUninstallEntrysVersionOnlyWhenItHasOne) {
  // Records each version set, and says the entry has a version only when has is true.
  struct Entry : platform::UninstallEntry {
    bool has = false;
    std::vector<std::string> set;
    bool has_display_version() override { return has; }
    void set_display_version(std::string_view version) override { set.emplace_back(version); }
  } entry;
  SelfUpdateState state;
  ChosenUpdate update = serve("veltrane-helper 0.2.28 " + kHere + " app");
  update.kind = "app";
  // With no displayed version on the entry, nothing is set, but the state still records 0.2.28 as
  // the pending version.
  ASSERT_TRUE(apply_update(UpdateTarget{program, "app"}, update, state, entry));
  EXPECT_TRUE(entry.set.empty());
  EXPECT_EQ(state.pending_update_version(), "0.2.28");

  entry.has = true;
  // Once the entry has a displayed version, applying sets it exactly once, to 0.2.28.
  ASSERT_TRUE(apply_update(UpdateTarget{program, "app"}, update, state, entry));
  EXPECT_EQ(entry.set, std::vector<std::string>{"0.2.28"});
}

TEST_F(InstallUpdate, TheWatchersCheckAppliesANewerOfferOnce) {
  TempFolder home;
  test::FakeWorkspace workspace;
  workspace.pair_with("vlt_s", {{"id", "hlp_1"}, {"name", "Desk"}, {"mode", "personal"}});
  auto client = *create_api_client(workspace.address(), "vlt_s");
  SelfUpdateState state;
  platform::UninstallEntry& entry = platform::system_uninstall_entry();
  test::helper_log_text();

  // Nothing offered: the check is noted all the same.
  workspace.set_update_offer(std::nullopt);
  // With nothing offered, the outcome is nothing, yet update.json still records checked.
  EXPECT_EQ(check_for_update(client, home.path(), program, false, state, entry).outcome, UpdateCheck::Outcome::nothing);
  EXPECT_TRUE(read_update_json(home.path()).contains("checked"));

  const ChosenUpdate update = serve();
  workspace.set_update_offer(Json{{"version", "0.2.28"}, {"url", update.url}, {"sha256", update.sha256}});
  // A staged version 0.2.28 is already recorded; applying the offer removes it below.
  write_text(home / "update.json", R"({"checked":1,"version":"0.2.28","folder":"x"})");
  // Applying a newer offer also reports the outcome nothing, while the program is replaced and
  // 0.2.28 becomes the pending version.
  EXPECT_EQ(check_for_update(client, home.path(), program, false, state, entry).outcome, UpdateCheck::Outcome::nothing);
  EXPECT_EQ(read_text(program), kNewBuild);
  EXPECT_EQ(state.pending_update_version(), "0.2.28");
  EXPECT_FALSE(read_update_json(home.path()).contains("version"));
  const std::string log = test::helper_log_text();
  EXPECT_THAT(log, HasSubstr("Updating to 0.2.28 (this is 0.2.27)."));
  EXPECT_THAT(log, HasSubstr("Updated to 0.2.28; it starts the next time nothing is running."));

  // The same offer again is not newer than what this process put in place.
  server.clear_requests();
  EXPECT_EQ(check_for_update(client, home.path(), program, false, state, entry).outcome, UpdateCheck::Outcome::nothing);
  // The pending 0.2.28 makes the same offer old, so no download request is made.
  EXPECT_TRUE(server.requests().empty());

  // A failing one reports its texts.
  server.on("GET", "/builds/h", test::Reply::text(500, "no"));
  workspace.set_update_offer(Json{{"version", "0.2.29"}, {"url", update.url}, {"sha256", update.sha256}});
  auto failed = check_for_update(client, home.path(), program, false, state, entry);
  EXPECT_EQ(failed.outcome, UpdateCheck::Outcome::update_failed);
  EXPECT_EQ(failed.text, "Could not update to 0.2.29: could not download " + update.url + ": 500 Internal Server Error");
  EXPECT_THAT(test::helper_log_text(), HasSubstr("Could not update: could not download"));

  // Once the workspace server is stopped, the check itself fails.
  workspace.server().stop();
  EXPECT_EQ(check_for_update(client, home.path(), program, false, state, entry).outcome,
            UpdateCheck::Outcome::check_failed);
}

TEST(RestartUpdatedHelper, UnderTheServiceStartsNothingAndAnswers75) {
  struct Env : platform::Environment {
    std::optional<std::string> get(std::string_view name) const override {
      // The variable only has to be present: an empty value still counts as running under the
      // service, which answers 75 and starts nothing.
      return name == "VELTRANE_HELPER_SERVICE" ? std::optional<std::string>("") : std::nullopt;
    }
    bool set(std::string_view, std::string_view) override { return false; }
    bool unset(std::string_view) override { return false; }
  } env;
  EXPECT_EQ(restart_updated_helper("/nonexistent/program", env), 75);
  struct NoEnv : Env {
    std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
  } none;
  // Outside the service, a program that does not exist answers 1.
  EXPECT_EQ(restart_updated_helper("/nonexistent/program", none), 1);

  // Outside the service the new build starts with this process's arguments and is not waited for.
  TempFolder folder;
  const fs::path program = folder / "veltrane-helper";
  // The script writes its argument count and arguments to ran, so the test can compare them with
  // this process's arguments.
  write_text(program, "#!/bin/sh\necho \"started $# $*\" > '" + (folder / "ran").string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  EXPECT_EQ(restart_updated_helper(program, none), 0);
  const auto args = arguments_at_start();
  std::string joined;
  for (const auto& arg : args) joined += (joined.empty() ? "" : " ") + arg;
  const std::string expected = "started " + std::to_string(args.size()) + " " + joined;
  // The started program is not waited for, so the test polls until ran holds the expected line.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(folder / "ran") && read_text(folder / "ran") == expected + "\n"; }));
}

TEST(RestartUpdatedHelper, ANewBuildThatCannotStartGivesWayToThePreviousOne) {
  struct NoService : platform::Environment {
    std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
    bool set(std::string_view, std::string_view) override { return false; }
    bool unset(std::string_view) override { return false; }
  } environment;
  TempFolder folder;
  const fs::path program = folder / "veltrane-helper";
  // A build for another system: this one cannot run it.
  write_text(program, std::string("MZ\x90\0\3\0\0\0PE build for another system", 30));
  fs::permissions(program, fs::perms::owner_all);
  const std::string previous = "#!/bin/sh\nexit 0\n";
  write_text(folder / "veltrane-helper.old", previous);
  fs::permissions(folder / "veltrane-helper.old", fs::perms::owner_all);
  test::helper_log_text();

  // The new build cannot start, so the result is 1: the .old file's contents move into the
  // program's place, no .old remains, and the log reports both steps.
  EXPECT_EQ(restart_or_roll_back(program, environment), 1);
  EXPECT_EQ(read_text(program), previous);
  EXPECT_FALSE(fs::exists(folder / "veltrane-helper.old"));
  const std::string log = test::helper_log_text();
  EXPECT_THAT(log, HasSubstr("Could not start the updated helper"));
  EXPECT_THAT(log, HasSubstr("Put the previous build back in place: " + program.string()));

  // A build that starts stays.
  write_text(folder / "veltrane-helper.old", "older");
  // The build in place starts, so the result is 0 and both the program and the .old file stay as
  // they were.
  EXPECT_EQ(restart_or_roll_back(program, environment), 0);
  EXPECT_EQ(read_text(program), previous);
  EXPECT_EQ(read_text(folder / "veltrane-helper.old"), "older");
}

}  // namespace
}  // namespace veltrane::helper
