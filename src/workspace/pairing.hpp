// Pairing this computer with a workspace, unpairing it and renaming it: the protocol with the
// workspace's helper API and the local state it leaves (the workspace's `config.json`, its secret).
//
// A pairing goes: nothing on disk; pending (configuration with the address and `secret_store`, an
// empty `helper_id`, the secret kept); paired (helper id, name and mode saved; a shared helper's
// secret in the file); and back to nothing after unpairing or a forgotten pairing, unless the
// folder's `actions` folder holds the user's files.
//
// The secret travels only over HTTPS, or over plain HTTP to this computer itself (localhost,
// 127.0.0.0/8, [::1]); pairing refuses any other plain-HTTP address before a secret exists.
// The console side (what is printed, polling, exit codes) is in src/pair_commands.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/home/home.hpp"
#include "src/home/secret.hpp"
#include "src/home/workspace_config.hpp"
#include "src/workspace/api.hpp"

namespace veltrane::helper {

// What pairing needs from outside; tests replace each.
struct PairingServices {
  SecretStores stores{};
  std::shared_ptr<const base::HttpClient> http{};  // null: the helper API's own client
  std::function<std::string()> computer_name{};    // empty: get_computer_name
};

struct PairingStart {
  std::string address;          // normalised
  std::string pairing_id;
  std::string code;
  std::string browser_address;  // "{address}/?integrations=helpers&code={code}"
  WorkspaceFolder folder;
  std::string secret;
  ApiClient client;
  std::optional<std::string> notice;  // the credential store refused the secret; it is in the file
};

struct PairingPoll {
  enum class Kind { pending, approved, expired, waiting };
  Kind kind = Kind::pending;
  Json helper;          // approved: the helper record
  std::string message;  // waiting: the error's text
};

// The sentence that refuses a plain-HTTP address of another computer, and the test for it.
std::string insecure_address_message(std::string_view address);
bool is_insecure_address_message(std::string_view message);

// Starts a pairing: the secret is made and kept, the pending configuration written, and the
// workspace asked for a code. `mode` "shared" asks for a shared helper, anything else personal.
std::expected<PairingStart, std::string> pair_command(const std::filesystem::path& home, std::string_view address,
                                                      const std::optional<std::string>& name, std::string_view mode,
                                                      const PairingServices& services = {});

// Asks the workspace once how the pairing stands.
PairingPoll poll_pairing(const PairingStart& start);

// Saves an approved pairing; returns the saved configuration.
std::expected<WorkspaceConfig, std::string> complete_pairing(const PairingStart& start, const Json& helper,
                                                             const PairingServices& services = {});

// Removes an unfinished pairing locally (a finished one is left alone); never fails.
void forget_pairing(const WorkspaceFolder& folder, const PairingServices& services = {});

// Removes what an unpaired workspace left in its folder, unless its `actions` folder holds files;
// a folder that keeps other files keeps a configuration too. Never fails.
void remove_workspace_files(const WorkspaceFolder& folder);

// Tells the workspace, then removes the pairing locally whatever it answered. Returns the warnings
// (one a line) when the workspace could not be told (also when the secret cannot be read) or the
// workspace's agent tokens could not be forgotten (an unreadable token file is left as it is).
std::expected<std::optional<std::string>, std::string> unpair_command(const WorkspaceFolder& folder,
                                                                      const PairingServices& services = {});

// Renames the computer in the workspace and locally; returns the name now in use.
std::expected<std::string, std::string> rename_command(const WorkspaceFolder& folder, std::string_view name,
                                                       const PairingServices& services = {});

}  // namespace veltrane::helper
