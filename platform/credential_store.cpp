/*
 * Gives each credential error kind its fixed text, and supplies a system store that fails every
 * read, write and removal with one no_access error, so callers see secure storage as unreachable
 * and fall back to their own files.
 */
#include "platform/credential_store.hpp"

#include <fmt/format.h>

namespace veltrane::platform {

CredentialError CredentialError::no_entry() { return {Kind::no_entry, "No matching entry found in secure storage"}; }

// The caller's reason follows a colon: no_access("denied") reads "Couldn't access platform secure
// storage: denied".
CredentialError CredentialError::no_access(std::string_view reason) {
  return {Kind::no_access, fmt::format("Couldn't access platform secure storage: {}", reason)};
}

CredentialError CredentialError::platform_failure(std::string_view reason) {
  return {Kind::platform_failure, fmt::format("Platform secure storage failure: {}", reason)};
}

namespace {

// There is no Credential Manager here; saying so lets callers keep secrets in their own files.
class UnavailableCredentialStore final : public CredentialStore {
 public:
  std::expected<std::string, CredentialError> read(std::string_view, std::string_view) override {
    return std::unexpected(unavailable());
  }
  std::expected<void, CredentialError> write(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(unavailable());
  }
  std::expected<void, CredentialError> remove(std::string_view, std::string_view) override {
    return std::unexpected(unavailable());
  }

 private:
  static CredentialError unavailable() { return CredentialError::no_access("this system has no credential manager"); }
};

}  // namespace

// A single function-local static, built on the first call and shared by every caller.
CredentialStore& system_credential_store() {
  static UnavailableCredentialStore store;
  return store;
}

}  // namespace veltrane::platform
