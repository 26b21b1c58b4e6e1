/*
 * The `pair`, `rename` and `unpair` console commands over the pairing functions. Each builds
 * pairing services that carry the command's own environment, runs the matching operation, prints
 * the result or the failure as a sentence and returns an exit code. `pair` starts a pairing,
 * prints the code and browser address, then polls every poll_interval until the workspace
 * approves, the code expires or the deadline passes. It then saves the pairing and may hand over
 * to `run`.
 */
#include "src/workspace/pair_commands.hpp"

#include <thread>

#include <fmt/format.h>

#include "src/home/log.hpp"
#include "src/home/workspace_choice.hpp"

namespace veltrane::helper {

namespace {

// Uses the injected log when one is set; otherwise the message goes to the helper's log.
void log_of(const PairCommandServices& services, std::string_view message) {
  if (services.log) {
    services.log(message);
  } else {
    log_message(message);
  }
}

// The pairing services with the command's own environment.
PairingServices pairing_services(const CommandContext& context, const PairCommandServices& services) {
  // A copy, so the caller's services stay unchanged; the stores then point at the context's
  // environment, so the copy must not outlive the context.
  PairingServices pairing = services.pairing;
  pairing.stores.environment = &context.environment;
  return pairing;
}

// Gives the member only when it is a non-empty text; a missing, empty or non-text member or a
// non-object record gives the fallback. For example, {"owner_name": ""} yields "its owner".
std::string nonempty_text_or(const Json& record, std::string_view key, std::string_view fallback) {
  if (record.is_object()) {
    auto it = record.find(key);
    if (it != record.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace

int pair_handler(const CommandContext& context, const PairCli& command, const PairCommandServices& services) {
  auto& out = context.out;
  auto& err = context.err;
  const PairingServices pairing = pairing_services(context, services);
  auto start = pair_command(context.home, command.workspace, command.name, "personal", pairing);
  if (!start) {
    err << start.error() << '\n';
    // An unusable address exits 2 and every other failure exits 1. The address case is recognised
    // only by these phrases in the message, so rewording those messages changes the exit code.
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
  // Skipped with --no-browser or when no opener is set; the printed address serves either way.
  if (!command.no_browser && services.browser) services.browser->open(start->browser_address);

  // Counted from after the code is printed. The default of 660 s is the code's 10 minutes plus one
  // more minute.
  const auto deadline = std::chrono::steady_clock::now() + services.timings.deadline;
  bool was_waiting = false;
  std::optional<Json> approved;
  while (true) {
    // Sleeps before each poll, including the first, so the first request comes one interval after
    // the code appears.
    std::this_thread::sleep_for(services.timings.poll_interval);
    PairingPoll poll = poll_pairing(*start);
    if (poll.kind == PairingPoll::Kind::approved) {
      approved = std::move(poll.helper);
      break;
    }
    if (poll.kind == PairingPoll::Kind::expired) break;
    // `waiting` means the request itself failed. Only the first failure of a run is logged, and
    // any other answer resets the run.
    if (poll.kind == PairingPoll::Kind::waiting) {
      // One line per run of failures, not one every poll.
      if (!was_waiting) log_of(services, poll.message + ". Still waiting.");
      was_waiting = true;
    } else {
      was_waiting = false;
    }
    // Checked only after a poll, so one last poll is made even when the deadline passes during the
    // sleep.
    if (std::chrono::steady_clock::now() > deadline) break;
  }

  // Both an expired code and a passed deadline end up here. forget_pairing drops the pending
  // secret and configuration because helper_id is still empty.
  if (!approved) {
    forget_pairing(start->folder, pairing);
    err << "The code expired before anyone entered it. Run pair again for a new one.\n";
    return 1;
  }
  auto saved = complete_pairing(*start, *approved, pairing);
  if (!saved) {
    err << saved.error() << '\n';
    return 1;
  }
  // The mode falls back to "personal" when the approval has no text `mode`, which is the same
  // choice complete_pairing makes.
  out << fmt::format("Paired with {} as {}, a {} helper of {}.", saved->workspace, saved->name,
                     approved->is_object() && approved->contains("mode") && (*approved)["mode"].is_string()
                         ? (*approved)["mode"].get<std::string>()
                         : std::string("personal"),
                     nonempty_text_or(*approved, "owner_name", "its owner"))
      << '\n';
  out << "Its actions go in " << actions_folder_path(start->folder, *saved).string() << '\n';
  if (command.no_run || !services.run) {
    out << "Start taking jobs with: veltrane-helper run\n" << std::flush;
    return 0;
  }
  // Output is flushed before handing over, so everything printed so far appears before `run`
  // writes anything.
  out << std::flush;
  return services.run(context.home);
}

int rename_handler(const CommandContext& context, const RenameCli& command, const PairCommandServices& services) {
  const PairingServices pairing = pairing_services(context, services);
  // Makes sure there is one workspace and a readable secret; renaming reads it again itself.
  auto chosen = workspace_with_secret(context, [&](const PairedWorkspace& workspace) {
    return read_secret(workspace.folder, workspace.config, pairing.stores);
  });
  // The chooser's own exit code is returned as it is.
  if (!chosen) return chosen.error();
  auto renamed = rename_command(chosen->first.folder, command.name, pairing);
  if (!renamed) {
    context.err << renamed.error() << '\n';
    return 1;
  }
  context.out << "This computer is now " << *renamed << ".\n";
  return 0;
}

int unpair_handler(const CommandContext& context, const UnpairCli&, const PairCommandServices& services) {
  auto chosen = select_workspace(context.home, context.workspace);
  if (!chosen) {
    // Nothing to unpair is no failure.
    if (!chosen.error().unreadable && chosen.error().text.find("not paired yet") != std::string::npos) {
      context.out << chosen.error().text << '\n';
      return 0;
    }
    context.err << chosen.error().text << '\n';
    return chosen.error().exit_code();
  }
  auto done = unpair_command(chosen->folder, pairing_services(context, services));
  if (!done) {
    context.err << done.error() << '\n';
    return 1;
  }
  // Warnings go to standard error, but the command still succeeds because the local pairing is
  // gone.
  if (*done) context.err << **done << '\n';
  context.out << "This computer is no longer paired with " << chosen->config.workspace << ".\n";
  return 0;
}

}  // namespace veltrane::helper
