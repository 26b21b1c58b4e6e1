/*
 * Makes, keeps, finds and removes a workspace's pairing secret, which lives either in the
 * credential store or in the `secret` file of the workspace's folder, as the configuration's
 * `secret_store` says. keep_new_secret tries the store and falls back to write_secret_file, which
 * creates the folder with mode 0700 and writes through write_private_file. read_secret and
 * delete_secret follow `secret_store`. move_secret_to_file writes the file, then records the
 * switch, then removes the store's copy, so a failure part way leaves the configuration pointing
 * at a copy that still exists.
 */
#include "src/home/secret.hpp"

#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "src/home/config.hpp"

namespace veltrane::helper {

namespace {

// A secret is a few dozen bytes; anything much larger is not one.
constexpr std::size_t kSecretFileLimit = 4096;

std::filesystem::path secret_path(const WorkspaceFolder& folder) { return folder.dir / "secret"; }

// sodium_init returns 0 on first success, 1 when already initialised and -1 on failure, hence ">=
// 0"; the function-local static runs it once per process, so a failure is cached and never
// retried.
bool ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

// 32 random bytes give 43 base64url characters without padding; with the four-character prefix the
// secret is 47 characters.
std::expected<std::string, std::string> new_secret() {
  if (!ensure_sodium()) return std::unexpected(std::string("no randomness: the random source could not be opened"));
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  // The length macro counts the terminating NUL: 44 bytes here, 43 characters plus the NUL.
  char encoded[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(encoded, sizeof encoded, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(bytes, sizeof bytes);
  return std::string(kSecretPrefix) + encoded;
}

std::string hash_secret(std::string_view secret) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  // 32 digest bytes give 64 hex digits plus a NUL; returning the array builds the string up to
  // that NUL.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// The home is part of the account, so two homes paired with the same workspace keep separate
// entries: address "a" and home "/h" give "a /h".
std::string secret_account(std::string_view workspace_address, const std::filesystem::path& home) {
  return fmt::format("{} {}", workspace_address, home.string());
}

std::expected<std::string, std::string> read_secret(const WorkspaceFolder& folder, const WorkspaceConfig& config,
                                                    const SecretStores& stores) {
  if (config.secret_store == "file") {
    const auto path = secret_path(folder);
    // Never through a link nor from anything but a regular file: the secret is sent to the
    // workspace, so a planted link would send whatever file it names.
    auto text = base::read_regular_file(path, kSecretFileLimit);
    if (!text) return std::unexpected(fmt::format("could not read {}: {}", path.string(), text.error()));
    if (!base::is_valid_utf8(*text)) {
      return std::unexpected(fmt::format("could not read {}: {}", path.string(), "stream did not contain valid UTF-8"));
    }
    // Surrounding white space is dropped, so a trailing line break in the file is not part of the
    // secret.
    return std::string(base::trim_white_space(*text));
  }
  // Any `secret_store` other than "file", empty included, means the credential store, keyed by the
  // configured address and this folder's home.
  auto secret = stores.credentials->read(kSecretService, secret_account(config.workspace, folder.home));
  if (!secret) return std::unexpected("could not read the secret from the keychain: " + secret.error().text);
  return std::move(*secret);
}

std::expected<KeptSecret, std::string> keep_new_secret(const WorkspaceFolder& folder, std::string_view workspace_address,
                                                       std::string_view secret, const SecretStores& stores) {
  std::optional<std::string> note;
  // When the variable forces the file, `note` stays empty, since the store was never asked.
  if (stores.environment->get("VELTRANE_HELPER_SECRET_STORE") != "file") {
    const std::string account = secret_account(workspace_address, folder.home);
    auto stored = stores.credentials->write(kSecretService, account, secret);
    if (!stored) {
      // A stale entry can block the write; clear it and try once more.
      (void)stores.credentials->remove(kSecretService, account);
      stored = stores.credentials->write(kSecretService, account, secret);
    }
    if (stored) return KeptSecret{"keychain", std::nullopt};
    // The store's error travels with the file result so the caller can explain the fallback
    // (explain_secret_file).
    note = stored.error().text;
  }
  auto written = write_secret_file(folder, secret);
  if (!written) return std::unexpected(written.error());
  return KeptSecret{"file", std::move(note)};
}

void delete_secret(const WorkspaceFolder& folder, const WorkspaceConfig& config, const SecretStores& stores) {
  if (config.secret_store == "file") {
    std::error_code ignored;
    std::filesystem::remove(secret_path(folder), ignored);
    return;
  }
  // Without an address the account could not be the one the secret was kept under, so nothing is
  // removed.
  if (config.workspace.empty()) return;
  (void)stores.credentials->remove(kSecretService, secret_account(config.workspace, folder.home));
}

std::expected<void, std::string> write_secret_file(const WorkspaceFolder& folder, std::string_view secret) {
  std::error_code error;
  // Parent folders get the default mode; only the workspace's own folder is made with 0700, and an
  // existing folder keeps whatever mode it has (EEXIST is accepted).
  if (folder.dir.has_parent_path()) std::filesystem::create_directories(folder.dir.parent_path(), error);
  // The workspace's own folder is private to the account that pairs.
  if (!error && ::mkdir(folder.dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::error_code(errno, std::generic_category());
  }
  // Catches something other than a folder already standing at that path, which mkdir reported only
  // as EEXIST; an error from the check itself is kept as it is.
  if (!error && !std::filesystem::is_directory(folder.dir, error) && !error) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) return std::unexpected(fmt::format("could not create {}: {}", folder.dir.string(), error.message()));
  return write_private_file(secret_path(folder), secret);
}

std::expected<void, std::string> move_secret_to_file(const WorkspaceFolder& folder, WorkspaceConfig& config,
                                                     std::string_view secret, const SecretStores& stores) {
  if (config.secret_store == "file") return {};
  auto written = write_secret_file(folder, secret);
  if (!written) return written;
  // delete_secret must see the old `secret_store`: given the updated config it would remove the
  // file just written instead of the store's entry.
  const WorkspaceConfig before = clone_workspace_config(config);
  config.secret_store = "file";
  auto saved = write_workspace_config(folder, config);
  // If saving fails, the configuration on disk still names the store, whose entry is untouched,
  // and the new file is simply unused.
  if (!saved) return saved;
  delete_secret(folder, before, stores);
  return {};
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  auto written = base::write_file_atomically(path, bytes, {.secret = true});
  if (!written) return std::unexpected(fmt::format("could not write {}: {}", path.string(), written.error().message()));
  return {};
}

std::string explain_secret_file(const WorkspaceFolder& folder, std::string_view store_error) {
  return fmt::format("The keychain did not answer ({}), so the helper's secret is kept in {}, readable only by you.",
                     store_error, secret_path(folder).string());
}

}  // namespace veltrane::helper
