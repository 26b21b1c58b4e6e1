/*
 * Tests the helper's secret handling: making and hashing secrets, keeping a new secret in the
 * platform credential store or in a private file, reading, moving and deleting it, and writing
 * private files. SecretFixture builds a workspace folder inside a temporary home. It hands a fake
 * credential store and a fake environment to the code under test through SecretStores. Each test
 * can then script store failures or environment values and check the fakes' recorded calls and the
 * files left on disk.
 */
#include "src/home/secret.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "src/home/config.hpp"
#include "tests/support/fake_credential_store.hpp"
#include "tests/support/fake_environment.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using test::FakeCredentialStore;
using test::FakeEnvironment;
using test::TempFolder;
using ::testing::ElementsAre;

constexpr const char* kAddress = "https://team.example";

struct SecretFixture : ::testing::Test {
  TempFolder temp;
  // The workspace folder lies two levels below the temporary home and is not created here, so the
  // tests see which folders a write creates and with what mode.
  WorkspaceFolder folder{temp.path(), temp / "workspaces" / "team.example"};
  FakeCredentialStore credentials;
  FakeEnvironment environment;
  SecretStores stores{&credentials, &environment};

  // Builds the account the credential store entries are expected under: the workspace address, one
  // space, then the home path. The recorded fake calls are compared against this same string.
  std::string account() const { return std::string(kAddress) + " " + temp.path().string(); }
  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Masks to the nine permission bits so 0600 and 0700 compare directly against octal literals.
    return info.st_mode & 0777;
  }
};

// Two calls must differ, and each must be 47 characters long. The test treats the first 4
// characters as the prefix (substr(4)) and requires the other 43 to come from the base64url
// alphabet, with no padding.
TEST(Secret, NewSecretsAreFreshBase64urlAfterThePrefix) {
  auto a = new_secret();
  auto b = new_secret();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& s : {*a, *b}) {
    EXPECT_EQ(s.size(), 47u);
    EXPECT_TRUE(s.starts_with(kSecretPrefix));
    EXPECT_EQ(s.substr(4).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
}

TEST(Secret, HashIsLowerHexSha256) {
  // Two fixed inputs, one of them empty, pin both the digest and its lowercase hex spelling.
  EXPECT_EQ(hash_secret("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_EQ(hash_secret(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
}

TEST_F(SecretFixture, TheCredentialStoreComesFirst) {
  // With a fake store that accepts writes, the secret goes there, no note is returned and no file
  // is made beside it.
  auto kept = keep_new_secret(folder, kAddress, "vlt_one", stores);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->store, "keychain");
  EXPECT_FALSE(kept->note);
  EXPECT_EQ(credentials.entry(std::string(kSecretService), account()), "vlt_one");
  EXPECT_FALSE(std::filesystem::exists(folder.dir / "secret"));

  WorkspaceConfig config{.workspace = kAddress, .secret_store = "keychain"};
  EXPECT_EQ(read_secret(folder, config, stores), "vlt_one");
  // Deleting clears the store entry, and a read after that fails with the store's own error
  // appended to a fixed prefix.
  delete_secret(folder, config, stores);
  EXPECT_EQ(credentials.size(), 0u);
  EXPECT_EQ(read_secret(folder, config, stores),
            std::unexpected(std::string(
                "could not read the secret from the keychain: No matching entry found in secure storage")));
}

TEST_F(SecretFixture, ARefusingStoreFallsBackToAPrivateFile) {
  // From here on, every write to the fake store fails with a no-access error carrying the text
  // "locked".
  credentials.refuse_writes(platform::CredentialError::no_access("locked"));
  auto kept = keep_new_secret(folder, kAddress, "vlt_two", stores);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->store, "file");
  EXPECT_EQ(kept->note, "Couldn't access platform secure storage: locked");
  // Written, cleared, written once more, then the file.
  EXPECT_THAT(credentials.calls(), ElementsAre("write " + account(), "remove " + account(), "write " + account()));
  // The fallback file holds the secret as given and is owner read/write only; its folder is
  // owner-only too.
  EXPECT_EQ(test::read_text(folder.dir / "secret"), "vlt_two");
  EXPECT_EQ(mode_of(folder.dir / "secret"), 0600u);
  EXPECT_EQ(mode_of(folder.dir), 0700u);
  // The note returned by keep_new_secret is what explain_secret_file quotes, together with the
  // file's full path.
  EXPECT_EQ(explain_secret_file(folder, *kept->note),
            "The keychain did not answer (Couldn't access platform secure storage: locked), so the helper's secret is "
            "kept in " + (folder.dir / "secret").string() + ", readable only by you.");
}

TEST_F(SecretFixture, TheEnvironmentCanAskForTheFileExactly) {
  // Only the exact value "file" skips the store. No store call is made, and no note is given
  // because the file was asked for.
  environment.set("VELTRANE_HELPER_SECRET_STORE", "file");
  auto kept = keep_new_secret(folder, kAddress, "vlt_three", stores);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->store, "file");
  EXPECT_FALSE(kept->note);
  EXPECT_TRUE(credentials.calls().empty());

  // A different capitalisation is not recognised, so the secret goes to the keychain store again.
  environment.set("VELTRANE_HELPER_SECRET_STORE", "File");
  auto other = keep_new_secret(folder, kAddress, "vlt_four", stores);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->store, "keychain");
}

TEST_F(SecretFixture, TheFileIsReadWithoutSurroundingWhiteSpace) {
  WorkspaceConfig config{.workspace = kAddress, .secret_store = "file"};
  // A missing file is an error naming the path, followed by the system's message.
  EXPECT_EQ(read_secret(folder, config, stores),
            std::unexpected("could not read " + (folder.dir / "secret").string() + ": No such file or directory"));
  // The trailing carriage return and newline are stripped on read.
  test::write_text(folder.dir / "secret", "vlt_five\r\n");
  EXPECT_EQ(read_secret(folder, config, stores), "vlt_five");
  // Deleting a secret kept in the file only removes the file and never calls the credential store.
  delete_secret(folder, config, stores);
  EXPECT_FALSE(std::filesystem::exists(folder.dir / "secret"));
  EXPECT_TRUE(credentials.calls().empty());
}

TEST_F(SecretFixture, TheFileIsReadOnlyWhenItIsARegularFileOfOurs) {
  // Whatever is read is sent to the workspace: a link (to any file of the computer) or another
  // kind of file is an error naming the file, and nothing is read from it.
  WorkspaceConfig config{.workspace = kAddress, .secret_store = "file"};
  TempFolder outside;
  test::write_text(outside / "private-key", "not the secret");
  const auto path = folder.dir / "secret";
  // Each case plants something other than a small regular file at the secret's name and gives the
  // reason the error must end with.
  const struct {
    const char* name;
    std::function<void()> plant;
    const char* why;
  } cases[] = {
      {"link", [&] { std::filesystem::create_symlink(outside / "private-key", path); }, "it is a link"},
      {"dangling link", [&] { std::filesystem::create_symlink(outside / "nowhere", path); }, "it is a link"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "it is not a regular file"},
      {"folder", [&] { std::filesystem::create_directory(path); }, "it is not a regular file"},
      {"too large", [&] { test::write_text(path, std::string(5000, 'v')); }, "it is larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    // The folder is rebuilt before each case, so what one case planted cannot affect the next.
    std::filesystem::remove_all(folder.dir);
    std::filesystem::create_directories(folder.dir);
    c.plant();
    // A link to a readable file and a dangling link give the same reason, so a link is refused
    // whatever it points to. The 5000-byte file is over the 4096-byte limit the message names.
    EXPECT_EQ(read_secret(folder, config, stores), std::unexpected("could not read " + path.string() + ": " + c.why))
        << c.name;
  }
}

TEST_F(SecretFixture, MovingIntoTheFile) {
  WorkspaceConfig in_file{.workspace = kAddress, .helper_id = "h", .secret_store = "file"};
  // When the config already names the file store, the call succeeds without writing anything, so
  // the workspace folder is never even created.
  ASSERT_TRUE(move_secret_to_file(folder, in_file, "vlt_six", stores));
  EXPECT_FALSE(std::filesystem::exists(folder.dir));  // already there: nothing done

  // This keeps vlt_six in the keychain, since the fake store accepts writes and the environment
  // sets no store.
  ASSERT_TRUE(keep_new_secret(folder, kAddress, "vlt_six", stores));
  WorkspaceConfig config{.workspace = kAddress, .helper_id = "h", .mode = "shared", .secret_store = "keychain"};
  // Moving rewrites the passed config both in place and on disk, writes the file, and clears the
  // keychain entry.
  ASSERT_TRUE(move_secret_to_file(folder, config, "vlt_six", stores));
  EXPECT_EQ(config.secret_store, "file");
  EXPECT_EQ(read_workspace_config(folder)->secret_store, "file");
  EXPECT_EQ(test::read_text(folder.dir / "secret"), "vlt_six");
  EXPECT_EQ(credentials.size(), 0u);
}

TEST_F(SecretFixture, DeletingWithoutAnAddressTouchesNothing) {
  // A config with no workspace address gives no account to look up, so the store is not called at
  // all.
  delete_secret(folder, WorkspaceConfig{.secret_store = "keychain"}, stores);
  EXPECT_TRUE(credentials.calls().empty());
}

TEST_F(SecretFixture, PrivateFilesReplaceWholeAndStayPrivate) {
  const auto path = temp / "token.json";
  // The old content is longer than the new, so a write that only overwrote bytes in place would
  // leave a tail behind.
  test::write_text(path, "old and longer");
  ::chmod(path.c_str(), 0644);
  // The replaced file ends at 0600, whatever mode the old one had.
  ASSERT_TRUE(write_private_file(path, "new"));
  EXPECT_EQ(test::read_text(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  // A missing parent folder is not created; the error names the full path.
  auto failed = write_private_file(temp / "missing" / "x", "y");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "could not write " + (temp / "missing" / "x").string() + ": No such file or directory");
}

TEST_F(SecretFixture, PrivateFilesAreNeverWrittenThroughALink) {
  // A link planted at the file's name, or at any name a writer could be guessed to take (this
  // process's id and a count), never receives the secret: the link itself is replaced.
  TempFolder outside;
  test::write_text(outside / "victim", "precious");
  std::filesystem::create_symlink(outside / "victim", temp / "token.json");
  std::filesystem::create_symlink(outside / "victim", temp / ".token.json.tmp");
  // The 3000 links take this process id with every count from 0 to 2999, on top of the plain
  // temporary name.
  for (int n = 0; n < 3000; ++n) {
    std::filesystem::create_symlink(outside / "victim", temp / fmt::format(".token.json.{}.{}.tmp", ::getpid(), n));
  }
  // The write must still succeed with every one of those names taken by a link.
  ASSERT_TRUE(write_private_file(temp / "token.json", "x"));
  EXPECT_EQ(test::read_text(outside / "victim"), "precious");
  // The link at the final name is replaced by a regular file rather than followed.
  EXPECT_FALSE(std::filesystem::is_symlink(temp / "token.json"));
  EXPECT_EQ(test::read_text(temp / "token.json"), "x");
}

}  // namespace
}  // namespace veltrane::helper
