/*
 * Implements the pair, rename and unpair commands on top of the pairing services, printing to the
 * services' streams and answering process exit codes. Usage problems (an unusable address or
 * workspace choice) give 2, other failures 1, success 0. Pairing prints a code, polls until
 * approval, expiry or the deadline, saves the result and may go straight into the run command.
 */
#include "src/pair_commands.hpp"

#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "src/log.hpp"
#include "src/workspace_choice.hpp"

namespace veltrane::helper {

namespace {

// A null stream pointer means the process's standard streams.
std::ostream& out_of(const PairCommandServices& services) { return services.out ? *services.out : std::cout; }
std::ostream& err_of(const PairCommandServices& services) { return services.err ? *services.err : std::cerr; }

void log_of(const PairCommandServices& services, std::string_view message) {
  if (services.log) {
    services.log(message);
  } else {
    log_message(message);
  }
}

// The workspace a command acts on and its secret; prints the failure and gives its exit code.
struct ChosenWorkspace {
  PairedWorkspace workspace;
  std::string secret;
};
// Workspace selection failures are usage errors and give 2; a missing secret gives 1.
std::expected<ChosenWorkspace, int> workspace_with_secret(const std::filesystem::path& home,
                                                          const std::optional<std::string>& wanted,
                                                          const PairCommandServices& services) {
  auto chosen = select_workspace(home, wanted);
  if (!chosen) {
    err_of(services) << chosen.error() << '\n';
    return std::unexpected(2);
  }
  auto secret = read_secret(chosen->folder, chosen->config, services.pairing.stores);
  if (!secret) {
    err_of(services) << secret.error() << '\n';
    return std::unexpected(1);
  }
  return ChosenWorkspace{std::move(*chosen), std::move(*secret)};
}

// Falls back when the record is not an object or the key is missing, not a string or empty.
std::string text_or(const Json& record, std::string_view key, std::string_view fallback) {
  if (record.is_object()) {
    auto it = record.find(key);
    if (it != record.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace

int pair_handler(const std::filesystem::path& home, std::string_view address, const std::optional<std::string>& name,
                 bool no_browser, bool no_run, const PairCommandServices& services) {
  auto& out = out_of(services);
  auto& err = err_of(services);
  auto start = pair_command(home, address, name, "personal", services.pairing);
  if (!start) {
    err << start.error() << '\n';
    // Recognized by the message text: a bad address, a missing name or an insecure address is a
    // usage error (2); anything else gives 1.
    const bool bad_address = start.error().find("is not a web address") != std::string::npos ||
                             start.error().find("Name the workspace") != std::string::npos ||
                             is_insecure_address_message(start.error());
    return bad_address ? 2 : 1;
  }
  if (start->notice) out << *start->notice << '\n';
  out << '\n'
      << "Pair this computer with " << start->address << '\n'
      << '\n'
      << "    " << start->code << '\n'
      << '\n'
      << "Enter the code in Veltrane under Integrations > Veltrane Helper, or open:\n"
      << "    " << start->browser_address << '\n'
      << "The code lasts 10 minutes.\n"
      << '\n'
      << std::flush;
  if (!no_browser && services.browser) services.browser->open(start->browser_address);

  const auto deadline = std::chrono::steady_clock::now() + services.timings.deadline;
  bool was_waiting = false;
  std::optional<Json> approved;
  while (true) {
    // Sleeps before each poll, so the first poll comes one interval after the code is shown.
    std::this_thread::sleep_for(services.timings.poll_interval);
    PairingPoll poll = poll_pairing(*start);
    if (poll.kind == PairingPoll::Kind::approved) {
      approved = std::move(poll.helper);
      break;
    }
    if (poll.kind == PairingPoll::Kind::expired) break;
    if (poll.kind == PairingPoll::Kind::waiting) {
      // One line per run of failures, not one every poll.
      if (!was_waiting) log_of(services, poll.message + ". Still waiting.");
      was_waiting = true;
    } else {
      was_waiting = false;
    }
    // Checked after the poll, so the last poll can come up to one interval past the deadline.
    if (std::chrono::steady_clock::now() > deadline) break;
  }

  // Expiry and the deadline end the same way: the pending pairing is forgotten and the command
  // fails.
  if (!approved) {
    forget_pairing(start->folder, services.pairing);
    err << "The code expired before anyone entered it. Run pair again for a new one.\n";
    return 1;
  }
  auto saved = complete_pairing(*start, *approved, services.pairing);
  if (!saved) {
    err << saved.error() << '\n';
    return 1;
  }
  // The mode falls back to "personal" when the answer has no string mode.
  out << fmt::format("Paired with {} as {}, a {} helper of {}.", saved->workspace, saved->name,
                     approved->is_object() && approved->contains("mode") && (*approved)["mode"].is_string()
                         ? (*approved)["mode"].get<std::string>()
                         : std::string("personal"),
                     text_or(*approved, "owner_name", "its owner"))
      << '\n';
  out << "Its actions go in " << actions_folder_path(start->folder, *saved).string() << '\n';
  // Without a run service, or with no_run, only prints how to start.
  if (no_run || !services.run) {
    out << "Start taking jobs with: veltrane-helper run\n" << std::flush;
    return 0;
  }
  out << std::flush;
  // The pair command then ends with the run command's exit code.
  return services.run(home);
}

int rename_handler(const std::filesystem::path& home, const std::optional<std::string>& workspace, std::string_view name,
                   const PairCommandServices& services) {
  auto chosen = workspace_with_secret(home, workspace, services);
  if (!chosen) return chosen.error();
  auto renamed = rename_command(chosen->workspace.folder, name, services.pairing);
  if (!renamed) {
    err_of(services) << renamed.error() << '\n';
    return 1;
  }
  out_of(services) << "This computer is now " << *renamed << ".\n";
  return 0;
}

int unpair_handler(const std::filesystem::path& home, const std::optional<std::string>& workspace,
                   const PairCommandServices& services) {
  auto chosen = select_workspace(home, workspace);
  if (!chosen) {
    // Not being paired at all is reported on the standard output and counts as success.
    if (chosen.error().find("not paired yet") != std::string::npos) {
      out_of(services) << chosen.error() << '\n';
      return 0;
    }
    err_of(services) << chosen.error() << '\n';
    return 2;
  }
  auto done = unpair_command(chosen->folder, services.pairing);
  if (!done) {
    err_of(services) << done.error() << '\n';
    return 1;
  }
  // A notice from the unpairing goes to the error stream while the command still succeeds.
  if (*done) err_of(services) << **done << '\n';
  out_of(services) << "This computer is no longer paired with " << chosen->config.workspace << ".\n";
  return 0;
}

}  // namespace veltrane::helper
