// An in-memory credential store for tests: keeps credentials by service and account, records
// every call, and can be told to refuse writes or reads with a given error.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credential_store.hpp"

namespace veltrane::test {

// Keys entries by the (service, account) pair, while the call log records only the operation and
// the account. One mutex guards all state, so calls from several threads are serialised.
class FakeCredentialStore final : public platform::CredentialStore {
 public:
  std::expected<std::string, platform::CredentialError> read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    // The call is logged before the refusal check, so refused and missing reads still show up in
    // calls().
    calls_.push_back("read " + std::string(account));
    if (refuse_reads_) return std::unexpected(*refuse_reads_);
    auto it = entries_.find({std::string(service), std::string(account)});
    // A missing pair answers no_entry, as remove does for a pair it cannot erase.
    if (it == entries_.end()) return std::unexpected(platform::CredentialError::no_entry());
    return it->second;
  }

  std::expected<void, platform::CredentialError> write(std::string_view service, std::string_view account,
                                                       std::string_view secret) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("write " + std::string(account));
    if (refuse_writes_) return std::unexpected(*refuse_writes_);
    // A second write to the same pair replaces the stored secret.
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }

  // Removal is never refused: neither refusal setting is consulted here.
  std::expected<void, platform::CredentialError> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("remove " + std::string(account));
    if (entries_.erase({std::string(service), std::string(account)}) == 0) {
      return std::unexpected(platform::CredentialError::no_entry());
    }
    return {};
  }

  // From now on, writes (or reads) fail with `error`; nothing restores them.
  void refuse_writes(platform::CredentialError error) {
    std::lock_guard lock(mutex_);
    refuse_writes_ = std::move(error);
  }
  void refuse_reads(platform::CredentialError error) {
    std::lock_guard lock(mutex_);
    refuse_reads_ = std::move(error);
  }

  // Inspects state without logging a call, so checks made in a test leave calls() unchanged.
  std::optional<std::string> entry(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({service, account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // "read ACCOUNT", "write ACCOUNT", "remove ACCOUNT", in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::vector<std::string> calls_;
  // Empty means the operation behaves normally; once set, each write or read returns a copy of
  // this error.
  std::optional<platform::CredentialError> refuse_writes_;
  std::optional<platform::CredentialError> refuse_reads_;
};

}  // namespace veltrane::test
