// The pairing secret: making it, keeping it (the credential store, or the `secret` file in the
// workspace's folder), finding it again and removing it.
//
// A workspace's configuration says where its secret is (`secret_store`: "file", or anything else
// for the credential store). New secrets prefer the credential store and fall back to the file;
// on Linux the store is never available, so secrets live in the file there. The file is readable
// by its owner only (mode 0600, written through a temporary file and a rename) in a folder created
// with mode 0700. Secrets are never printed or logged; only their SHA-256 leaves the computer at
// pairing, and afterwards the secret itself in the `Authorization` header.
//
// No locks: each operation runs on the thread that needs it; writes replace whole values.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"
#include "platform/environment.hpp"
#include "src/home/home.hpp"
#include "src/home/workspace_config.hpp"

namespace veltrane::helper {

// The credential store's service name for pairing secrets.
inline constexpr std::string_view kSecretService = "com.veltrane.helper";
// The four characters every pairing secret starts with.
inline constexpr std::string_view kSecretPrefix = "vlt_";

// Where the secret of a workspace lives and what a new one may use.
struct SecretStores {
  platform::CredentialStore* credentials = &platform::system_credential_store();
  const platform::Environment* environment = &platform::process_environment();
};

// "vlt_" and 32 random bytes in base64url without padding (47 characters), or "no randomness: {}".
std::expected<std::string, std::string> new_secret();

// SHA-256 of the secret's bytes as 64 lower-case hex digits.
std::string hash_secret(std::string_view secret);

// The credential-store account of a workspace: the address, a blank, the helper home.
std::string secret_account(std::string_view workspace_address, const std::filesystem::path& home);

// The workspace's secret from where `secret_store` says; the file is read only when it is a
// regular file (never through a link). Errors: "could not read {path}: {}",
// "could not read the secret from the keychain: {}".
std::expected<std::string, std::string> read_secret(const WorkspaceFolder& folder, const WorkspaceConfig& config,
                                                    const SecretStores& stores = {});

struct KeptSecret {
  std::string store;                // "keychain" or "file"
  std::optional<std::string> note;  // the credential store's error when the file was used instead
};

// Keeps a freshly made secret: the credential store first (unless VELTRANE_HELPER_SECRET_STORE is
// exactly "file"), else the secret file. Error: the file's error when neither took it.
std::expected<KeptSecret, std::string> keep_new_secret(const WorkspaceFolder& folder, std::string_view workspace_address,
                                                       std::string_view secret, const SecretStores& stores = {});

// Removes the secret from where `secret_store` says; never fails.
void delete_secret(const WorkspaceFolder& folder, const WorkspaceConfig& config, const SecretStores& stores = {});

// Creates the folder (mode 0700) when needed and writes its `secret` file.
// Errors: "could not create {}: {}" and those of write_private_file.
std::expected<void, std::string> write_secret_file(const WorkspaceFolder& folder, std::string_view secret);

// Moves a credential-store secret into the file and records `secret_store` "file" in `config`
// (written to disk). Nothing changes when it is already "file".
std::expected<void, std::string> move_secret_to_file(const WorkspaceFolder& folder, WorkspaceConfig& config,
                                                     std::string_view secret, const SecretStores& stores = {});

// Replaces the file with `bytes`, readable and writable by its owner only (through a temporary
// file and a rename). Error: "could not write {path}: {}".
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// "The keychain did not answer ({}), so the helper's secret is kept in {}, readable only by you."
std::string explain_secret_file(const WorkspaceFolder& folder, std::string_view store_error);

}  // namespace veltrane::helper
