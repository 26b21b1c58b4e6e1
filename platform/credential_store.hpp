// The system's store of generic credentials (the Windows Credential Manager), behind an interface.
//
// A credential is found by a service and an account name and holds one secret text. The Windows
// store keeps it as a generic credential named "<account>.<service>" that follows the account's
// roaming profile. Linux has no such store: the system implementation answers every call with the
// store's "Couldn't access platform secure storage" failure, so callers fall back to their own
// files. Tests use FakeCredentialStore (tests/support/fake_credential_store.hpp).
//
// Errors carry the store's fixed texts, which callers show inside their own sentences.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace veltrane::platform {

struct CredentialError {
  enum class Kind {
    no_entry,          // "No matching entry found in secure storage"
    no_access,         // "Couldn't access platform secure storage: {}"
    platform_failure,  // "Platform secure storage failure: {}"
    bad_encoding,      // "Data is not UTF-8 encoded"
    too_long,          // "Attribute '{}' is longer than platform limit of {} chars"
    invalid,           // "Attribute {} is invalid: {}"
    ambiguous,         // "Entry is matched by {} credentials: {}"
  };
  Kind kind = Kind::platform_failure;
  std::string text;

  static CredentialError no_entry();
  static CredentialError no_access(std::string_view reason);
  static CredentialError platform_failure(std::string_view reason);
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret stored for service and account; `no_entry` when there is none.
  virtual std::expected<std::string, CredentialError> read(std::string_view service, std::string_view account) = 0;
  // Stores the secret, replacing any earlier one.
  virtual std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                                     std::string_view secret) = 0;
  // Removes the credential; `no_entry` when there was none.
  virtual std::expected<void, CredentialError> remove(std::string_view service, std::string_view account) = 0;
};

// The system's credential store (on Linux: one that is never accessible).
CredentialStore& system_credential_store();

}  // namespace veltrane::platform
