/*
 * Pairs this computer with a workspace, and unpairs and renames it, keeping all local state in the
 * workspace folder's configuration and its secret store. Each function reads the configuration
 * afresh rather than keeping it in memory. An empty helper_id marks a pending or absent pairing
 * and a non-empty one a finished pairing. pair_command makes the secret and writes the pending
 * state before asking for a code, poll_pairing maps each status answer, and complete_pairing saves
 * the approved helper. forget_pairing and unpair_command both end in remove_workspace_files.
 */
#include "src/workspace/pairing.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "platform/runtime_traits.hpp"
#include "src/agents/files.hpp"
#include "src/home/address.hpp"
#include "src/home/workspace_lock.hpp"
#include "src/jobs/workers.hpp"

namespace veltrane::helper {

namespace {

// Appears inside the refusal sentence and is also what is_insecure_address_message searches for;
// pair_handler relies on it to exit with 2.
constexpr std::string_view kInsecureMarker = "uses plain HTTP, which would send";

std::expected<ApiClient, std::string> client_for(std::string_view address, std::string_view secret,
                                                 const PairingServices& services) {
  // A null services.http makes create_api_client use the process-wide helper API client.
  return create_api_client(address, secret, services.http);
}

}  // namespace

std::string insecure_address_message(std::string_view address) {
  return fmt::format("{} {} this computer's secret unencrypted; pair with an https:// address.", address,
                     kInsecureMarker);
}

bool is_insecure_address_message(std::string_view message) {
  return message.find(kInsecureMarker) != std::string_view::npos;
}

std::expected<PairingStart, std::string> pair_command(const std::filesystem::path& home, std::string_view address,
                                                      const std::optional<std::string>& name, std::string_view mode,
                                                      const PairingServices& services) {
  auto normalized = normalize_workspace_address(address);
  if (!normalized) return std::unexpected(normalized.error());
  // Refused before any secret exists: a plain-HTTP workspace elsewhere would see it in the clear.
  if (!may_carry_secret(*normalized)) return std::unexpected(insecure_address_message(*normalized));

  const WorkspaceFolder folder = workspace_folder(home, *normalized);
  auto config = read_workspace_config(folder);
  if (!config) return std::unexpected(config.error());

  // A non-empty helper_id means this folder is already paired.
  if (!config->helper_id.empty()) {
    // Already paired: only a workspace that says it removed this computer frees the folder.
    bool stale = false;
    if (auto secret = read_secret(folder, *config, services.stores)) {
      if (auto client = client_for(config->workspace, *secret, services)) {
        auto helper = client->get_self_helper();
        // Counts as stale only when the workspace answers 401, meaning it no longer accepts the
        // secret. An unreadable secret, a client that cannot be built, an unreachable workspace or
        // any other answer keeps the refusal.
        stale = !helper && helper.error().kind == ApiError::Kind::unauthorized;
      }
    }
    if (!stale) {
      return std::unexpected(fmt::format(
          "This computer is already paired with {} as {}. Unpair it from there first to pair it again.",
          config->workspace, config->name));
    }
    // Clears the old identity; the workspace address and secret_store are overwritten just below.
    delete_secret(folder, *config, services.stores);
    config->helper_id.clear();
    config->name.clear();
    config->mode.clear();
  }

  auto secret = new_secret();
  if (!secret) return std::unexpected(secret.error());
  config->workspace = *normalized;
  auto kept = keep_new_secret(folder, *normalized, *secret, services.stores);
  if (!kept) return std::unexpected("Could not keep the helper's secret: " + kept.error());
  config->secret_store = kept->store;
  // The configuration is written with an empty helper_id, which is the pending state. This lets
  // forget_pairing find and remove it if a later step fails.
  if (auto written = write_workspace_config(folder, *config); !written) return std::unexpected(written.error());

  std::optional<std::string> notice;
  if (kept->note) notice = explain_secret_file(folder, *kept->note);

  auto client = client_for(*normalized, *secret, services);
  if (!client) return std::unexpected(client.error());

  // Tests can supply the computer name; otherwise the system's name is used.
  const std::string computer = services.computer_name ? services.computer_name() : get_computer_name();
  std::string trimmed = name ? std::string(base::trim_white_space(*name)) : std::string();
  Json request = Json::object();
  // Only the secret's hash goes into this request.
  request["secret_hash"] = hash_secret(*secret);
  // The given name is trimmed first; a missing or blank name falls back to the computer name.
  request["name"] = trimmed.empty() ? computer : trimmed;
  request["hostname"] = computer;
  request["os"] = std::string(platform::kHostRuntimeTraits.os);
  request["arch"] = std::string(platform::kHostRuntimeTraits.arch);
  request["version"] = std::string(kApiHelperVersion);
  // Any mode other than "shared" is sent as "personal".
  request["mode"] = mode == "shared" ? "shared" : "personal";

  auto answer = client->start_pairing(request);
  if (!answer) {
    // A failed start undoes the pending state. A 404 is read as the address not being a workspace,
    // and any other failure keeps the error's text.
    forget_pairing(folder, services);
    if (answer.error().kind == ApiError::Kind::answered && answer.error().status == 404) {
      return std::unexpected(fmt::format("No Veltrane workspace answers at {}. Check the address.", *normalized));
    }
    return std::unexpected(fmt::format("Could not start pairing with {}: {}", *normalized, answer.error().text()));
  }

  PairingStart start;
  start.address = *normalized;
  // A missing `pairing` member leaves a null value for the reads below.
  const Json pairing = answer->is_object() && answer->contains("pairing") ? (*answer)["pairing"] : Json();
  start.pairing_id = base::text_member(pairing, "id");
  start.code = base::text_member(pairing, "code");
  start.browser_address = fmt::format("{}/?integrations=helpers&code={}", start.address, start.code);
  start.folder = folder;
  start.secret = std::move(*secret);
  start.client = std::move(*client);
  start.notice = std::move(notice);
  return start;
}

PairingPoll poll_pairing(const PairingStart& start) {
  auto status = start.client.get_pairing_status(start.pairing_id);
  // Any API error becomes `waiting` carrying the error's text, so the caller keeps polling; only
  // an expired status ends the wait from the workspace's side.
  if (!status) return PairingPoll{PairingPoll::Kind::waiting, nullptr, status.error().text()};
  switch (status->kind) {
    case PairingStatus::Kind::approved: return PairingPoll{PairingPoll::Kind::approved, status->helper, {}};
    case PairingStatus::Kind::expired: return PairingPoll{PairingPoll::Kind::expired, nullptr, {}};
    case PairingStatus::Kind::pending: break;
  }
  return PairingPoll{PairingPoll::Kind::pending, nullptr, {}};
}

std::expected<WorkspaceConfig, std::string> complete_pairing(const PairingStart& start, const Json& helper,
                                                             const PairingServices& services) {
  // Read again from disk so that the secret_store written by pair_command is kept.
  auto config = read_workspace_config(start.folder);
  if (!config) return std::unexpected(config.error());
  config->workspace = start.address;
  config->helper_id = base::text_member(helper, "id");
  config->name = base::text_member(helper, "name");
  const bool mode_is_text = helper.is_object() && helper.contains("mode") && helper["mode"].is_string();
  config->mode = mode_is_text ? helper["mode"].get<std::string>() : "personal";
  // Written before the secret is moved. If the move fails, the pairing is already saved but an
  // error is returned.
  if (auto written = write_workspace_config(start.folder, *config); !written) return std::unexpected(written.error());
  // A secret_store of "file" already means the file, so no move is needed.
  if (config->mode == "shared" && config->secret_store != "file") {
    // A shared helper may run as a service, which cannot reach the account's credential store.
    if (auto moved = move_secret_to_file(start.folder, *config, start.secret, services.stores); !moved) {
      return std::unexpected(moved.error());
    }
  }
  return config;
}

void forget_pairing(const WorkspaceFolder& folder, const PairingServices& services) {
  auto config = read_workspace_config(folder);
  // Does nothing when the configuration cannot be read or a helper_id is set; only pending
  // pairings are undone.
  if (!config || !config->helper_id.empty()) return;
  delete_secret(folder, *config, services.stores);
  // Cleared and written first, so any configuration left behind by remove_workspace_files no
  // longer names a store.
  config->secret_store.clear();
  (void)write_workspace_config(folder, *config);
  remove_workspace_files(folder);
}

void remove_workspace_files(const WorkspaceFolder& folder) {
  auto config = read_workspace_config(folder);
  if (!config || !config->helper_id.empty()) return;
  std::error_code error;
  const auto actions = folder.dir / "actions";
  std::filesystem::directory_iterator listing(actions, error);
  // At least one entry in `actions` keeps every file in the folder. A missing or unlistable
  // `actions` folder lets removal go on.
  if (!error && listing != std::filesystem::directory_iterator()) return;  // the user's actions stay
  // rmdir and unlink, not std::filesystem::remove: a folder goes only when it is an empty folder,
  // and a file only when it is a file, so nothing of the user's of another kind is lost.
  (void)::rmdir(actions.c_str());
  // Only these known files are removed, and each failure is ignored.
  for (const char* file : {"config.json", "status.json", "secret"}) (void)::unlink((folder.dir / file).c_str());
  (void)remove_workspace_lock_file(folder);
  // ENOENT means the folder is already gone. Any other failure, such as a non-empty folder, writes
  // back the unpaired configuration read above.
  if (::rmdir(folder.dir.c_str()) != 0 && errno != ENOENT) {
    // The folder holds something else: keep a configuration beside it.
    (void)write_workspace_config(folder, *config);
  }
}

std::expected<std::optional<std::string>, std::string> unpair_command(const WorkspaceFolder& folder,
                                                                      const PairingServices& services) {
  auto config = read_workspace_config(folder);
  if (!config) return std::unexpected(config.error());
  if (config->helper_id.empty()) return std::unexpected(std::string("This computer is not paired."));

  std::vector<std::string> warnings;
  // Without the secret the workspace cannot be told; this becomes a warning and the local
  // unpairing continues.
  if (auto secret = read_secret(folder, *config, services.stores); !secret) {
    warnings.push_back(fmt::format("Could not tell the workspace ({}): the workspace still lists this computer; "
                                   "remove it there under Integrations > Veltrane Helper.",
                                   secret.error()));
  } else {
    std::optional<ApiError> failure;
    if (auto client = client_for(config->workspace, *secret, services)) {
      if (auto deleted = client->delete_self(); !deleted) failure = deleted.error();
    } else {
      failure = ApiError::unreachable(client.error());
    }
    // A 401 is not warned about, since the workspace already refuses this secret.
    if (failure && failure->kind != ApiError::Kind::unauthorized) {
      warnings.push_back(fmt::format("Could not tell the workspace ({}). Remove {} under Integrations > Veltrane Helper.",
                                     failure->text(), config->name));
    }
  }

  // The local pairing is removed whatever the workspace answered.
  delete_secret(folder, *config, services.stores);
  if (auto failure = forget_agent_tokens(folder.home, config->workspace)) {
    warnings.push_back(fmt::format("Could not forget this workspace's agent tokens: {}.", *failure));
  }
  config->helper_id.clear();
  config->name.clear();
  config->mode.clear();
  config->secret_store.clear();
  // Only a failure to write the configuration fails the whole command; everything else is a
  // warning.
  if (auto written = write_workspace_config(folder, *config); !written) return std::unexpected(written.error());
  remove_workspace_files(folder);
  if (warnings.empty()) return std::nullopt;
  // Warnings are joined with one on each line.
  return fmt::format("{}", fmt::join(warnings, "\n"));
}

std::expected<std::string, std::string> rename_command(const WorkspaceFolder& folder, std::string_view name,
                                                       const PairingServices& services) {
  const std::string trimmed(base::trim_white_space(name));
  // A whitespace-only name is refused before anything is read or sent.
  if (trimmed.empty()) return std::unexpected(std::string("Give the computer a name."));
  auto config = read_workspace_config(folder);
  if (!config) return std::unexpected(config.error());
  auto secret = read_secret(folder, *config, services.stores);
  if (!secret) return std::unexpected(secret.error());
  auto client = client_for(config->workspace, *secret, services);
  if (!client) return std::unexpected(client.error());
  auto helper = client->rename_helper(trimmed);
  // When the workspace refuses, the local name is left unchanged.
  if (!helper) return std::unexpected(helper.error().text());
  const std::string answered = base::text_member(*helper, "name");
  const bool name_is_text = helper->is_object() && helper->contains("name") && (*helper)["name"].is_string();
  // The workspace's answered name is kept when it is a text; otherwise the trimmed name that was
  // requested is used.
  config->name = name_is_text ? answered : trimmed;
  if (auto written = write_workspace_config(folder, *config); !written) return std::unexpected(written.error());
  return config->name;
}

}  // namespace veltrane::helper
