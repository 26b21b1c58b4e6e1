#include "src/jobs/run_loop.hpp"

#include <unistd.h>

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/storage_roots.hpp"
#include "src/agents/agents.hpp"
#include "src/home/log.hpp"
#include "src/home/workspace_lock.hpp"
#include "src/jobs/workers.hpp"

namespace veltrane::helper {

namespace {

void sleep_for(const RunServices& services, std::chrono::milliseconds wait) {
  if (services.sleep) {
    services.sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

// "1s" for whole seconds; shrunk test periods keep their milliseconds readable.
std::string whole_seconds(std::chrono::milliseconds wait) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

RunLoopExit stopped(StatusBoard& board) {
  log_message("Stopped: no new jobs.");
  board.set_status_state("stopped", "");
  return RunLoopExit::stopped;
}

// A claimed job too large to read: failed in the workspace with its size, logged once per job.
void refuse_oversized_job(const ApiClient& client, const std::string& job_id, const OversizedJob& job,
                          std::optional<std::string>& last_refused) {
  const std::string reason = job.describe();
  if (job_id != last_refused) log_message(fmt::format("Refused job {}: {}", cut_log_text(job_id), reason));
  last_refused = job_id;
  if (auto finished = client.finish_job(job_id, JobOutcome::failure(reason)); !finished) {
    log_message(fmt::format("Could not report job {}: {}", cut_log_text(job_id), cut_log_text(finished.error().text())));
  }
}

}  // namespace

void handle_removed(StatusBoard& board) {
  board.set_status_state("removed", "The workspace removed this computer. Pair it again to use it.");
  const std::string workspace = board.snapshot_status().workspace;
  log_message(fmt::format(
      "This helper is no longer paired with {} (it was removed). Pair it again with: veltrane-helper pair {}", workspace,
      workspace));
}

RunLoopExit run_loop(const PairedWorkspace& workspace, const std::string& secret, std::shared_ptr<std::atomic<bool>> stop,
                     bool allow_updates, const RunServices& services, const RunTimings& timings) {
  const auto& folder = workspace.folder;
  WorkspaceConfig config = workspace.config;
  const std::filesystem::path& home = folder.home;

  // 1. One helper per workspace: the workspace's lock, held until this loop returns.
  const auto lock = hold_workspace_for_run_loop(folder);
  if (!lock) {
    log_message(fmt::format("A helper already takes jobs from {} here{}: stop that one first.", config.workspace,
                            lock.error()));
    return RunLoopExit::held_elsewhere;
  }

  // 2. The board.
  StatusRecord first;
  first.state = "starting";
  first.name = config.name;
  first.mode = config.mode;
  first.workspace = config.workspace;
  auto board = StatusBoard::set_status_starting(folder, std::move(first), stop, timings.board);

  // 3, 4. The client and the computer's configuration.
  auto could_not_start = [&](const std::string& error) {
    log_message(fmt::format("Could not start: {}", error));
    board->set_status_state("stopped", error);
    return RunLoopExit::could_not_start;
  };
  auto created = create_api_client(config.workspace, secret, services.http);
  if (!created) return could_not_start(created.error());
  const ApiClient client = std::move(*created);
  auto computer_read = read_computer_config(home);
  if (!computer_read) return could_not_start(computer_read.error());
  const auto computer = std::make_shared<const ComputerConfig>(std::move(*computer_read));

  // 5. The helper's own record, with back-off while the workspace cannot be reached.
  SelfAnswer self;
  for (auto delay = timings.backoff_start;;) {
    if (stop->load()) {
      board->set_status_state("stopped", "");
      return RunLoopExit::stopped;
    }
    auto answer = client.get_self();
    if (answer) {
      self = std::move(*answer);
      break;
    }
    if (answer.error().kind == ApiError::Kind::unauthorized) {
      handle_removed(*board);
      return RunLoopExit::removed;
    }
    const std::string error = answer.error().text();
    log_message(fmt::format("{}. Trying again in {}s.", cut_log_text(error), whole_seconds(delay)));
    board->set_status_state("offline", error);
    sleep_for(services, delay);
    delay = std::min(delay * 2, timings.backoff_limit);
  }

  // 6. The workspace decides whether this helper is shared.
  board->set_status_identity(self.helper);
  const bool shared = self.helper.is_object() && self.helper.contains("mode") && self.helper["mode"] == "shared";
  const std::string helper_id = base::text_member(self.helper, "id");

  // 7. A shared helper may run as the service, which cannot reach the account's keychain.
  if (shared && config.secret_store != "file") {
    if (auto moved = move_secret_to_file(folder, config, secret, services.stores); moved) {
      log_message(fmt::format(
          "This shared helper now keeps its secret in {}, readable only by this account, so it can run as a service.",
          (folder.dir / "secret").string()));
    } else {
      log_message(fmt::format("Could not move the secret out of the keychain: {}", moved.error()));
    }
  }

  // 8, 9. The actions folder.
  auto scanned = scan_actions_folder(folder, config, *computer);
  if (!scanned) {
    log_message(fmt::format("Could not start: {}", scanned.error()));
    return RunLoopExit::could_not_start;
  }
  const ActionsSetup setup = std::move(*scanned);
  auto action_files = list_action_files(setup);

  // 10, 11. What the computer offers.
  ComputerOffer offer;
  offer.workspace_apps = self.apps;
  auto apps = services.list_apps ? services.list_apps(home, computer->apps, self.apps) : std::vector<App>{};
  offer.offered = std::make_shared<const std::vector<App>>(collect_offered_apps(apps, computer->hidden_apps));
  offer.apps = std::make_shared<const std::vector<App>>(std::move(apps));
  offer.actions = std::make_shared<const PythonActions>(services.read_actions ? services.read_actions(setup, *computer)
                                                                             : read_actions(setup, *computer));
  log_action_problems(*offer.actions, shared);
  offer.roots = common::filter_existing_roots(common::read_storage_roots(self.roots, config.roots));
  if (services.list_network_mounts) offer.mounts = services.list_network_mounts();

  // 12. Publish.
  const std::string hostname = services.computer_name ? services.computer_name() : get_computer_name();
  if (auto published = publish_manifest(client, home, build_manifest(offer, shared, hostname, services.list_builtin_actions),
                                        services.read_app_icon);
      !published) {
    log_message(fmt::format("Could not publish what this computer offers: {}", cut_log_text(published.error().text())));
  }
  board->set_status_offer(offer);

  // 13.
  log_message(fmt::format(
      "Online as {} ({}) for {}. {} app(s) found, {} action(s) in {}, {}. Waiting for jobs; press Ctrl-C to stop.",
      cut_log_text(base::text_member(self.helper, "name")), shared ? "shared" : "personal", config.workspace, offer.offered->size(),
      offer.actions->entries.size(), setup.actions_folder.string(), describe_seen_roots(offer.roots)));
  const auto locked_offer = std::make_shared<LockedOffer>(offer);

  // 14. The program's own path, for the clean-up after an update and the watcher.
  std::optional<std::filesystem::path> program;
  if (auto running = services.program_path ? services.program_path() : std::nullopt) {
    if (auto canonical = canonical_program_path(*running)) program = std::move(*canonical);
  }
  if (program && services.remove_old_binary) services.remove_old_binary(*program);

  // 15, 16. Neither thread is waited for: they end by their own rules.
  if (!shared) start_agents_thread(folder, config, secret, stop, board).detach();
  if (services.start_watcher) {
    services.start_watcher(WatcherInputs{home, folder, client, setup, config, computer, locked_offer, shared,
                                         std::move(action_files), program, board, stop, allow_updates});
  }

  // The job loop. A failed poll and a failed claim share one back-off; a claim that keeps failing
  // is logged once until a claim goes through again.
  const auto jobs_in_flight = std::make_shared<std::atomic<std::uint32_t>>(0);
  bool failing = false;
  bool claim_failing = false;
  std::optional<std::chrono::steady_clock::time_point> last_poll;
  std::optional<std::string> last_refused;  // logged once while it is offered again and again
  bool unnamed_refused = false;             // an oversized job without an id, logged once
  // A job of many MB may take minutes to arrive over a slow link: the status stays fresh
  // meanwhile, and a stop ends the long poll's transfer at its next piece.
  const std::function<bool()> keep_fresh = [&board, &stop] {
    board->touch_status();
    return !stop->load();
  };
  // An answered claim has given the job to this helper: it is read to its end whatever the stop
  // flag says (the job road's pace still bounds it) and its job starts, as when the stop comes
  // just after the claim. Given up half way, the job would be neither run nor reported.
  const std::function<bool()> keep_fresh_to_the_end = [&board] {
    board->touch_status();
    return true;
  };
  // Waits the back-off's delay before the next poll, and doubles it up to its limit.
  const auto back_off = [&](std::chrono::milliseconds& delay) {
    sleep_for(services, delay);
    delay = std::min(delay * 2, timings.backoff_limit);
    last_poll.reset();
  };
  for (auto delay = timings.backoff_start;;) {
    if (stop->load()) return stopped(*board);
    board->touch_status();
    if (jobs_in_flight->load() > 3) {
      sleep_for(services, timings.busy_check);
      continue;
    }
    if (last_poll) {
      // The previous poll came back sooner than the interval without starting a job: wait out the
      // rest of it, so that a workspace that answers at once is not asked again at once.
      const auto since = std::chrono::steady_clock::now() - *last_poll;
      last_poll.reset();
      if (since < timings.poll_interval) {
        sleep_for(services, std::chrono::ceil<std::chrono::milliseconds>(timings.poll_interval - since));
        continue;
      }
    }
    last_poll = std::chrono::steady_clock::now();
    auto next = client.get_next_job(timings.poll_wait_seconds, timings.job_road, keep_fresh);
    if (stop->load()) return stopped(*board);
    if (!next) {
      if (next.error().kind == ApiError::Kind::unauthorized) {
        handle_removed(*board);
        return RunLoopExit::removed;
      }
      if (!failing) {
        const std::string error = next.error().text();
        log_message(fmt::format("{}. Retrying until the workspace answers.", cut_log_text(error)));
        board->set_status_state("offline", error);
      }
      back_off(delay);
      failing = true;
      continue;
    }
    if (failing) {
      log_message("Back online.");
      board->set_status_state("online", "");
    }
    // A job too large to take that cannot be named keeps the back-off growing while it is offered.
    const bool unnamed_oversized = next->kind == NextJob::Kind::oversized && next->oversized.id.empty();
    if (!claim_failing && !unnamed_oversized) delay = timings.backoff_start;
    failing = false;
    if (next->kind == NextJob::Kind::no_job) continue;
    if (next->kind == NextJob::Kind::recheck) {
      mark_agents_changed(config.workspace);
      continue;
    }
    if (stop->load()) return stopped(*board);
    const bool oversized = next->kind == NextJob::Kind::oversized;
    const std::string job_id = oversized ? next->oversized.id : base::text_member(next->job, "id");
    if (unnamed_oversized) {
      // Nothing to claim or fail it by: the workspace cannot be told. It is asked again at the
      // back-off's pace, the helper online all the while, in case the job goes away.
      if (!unnamed_refused) {
        log_message(fmt::format("The workspace offers a job this computer cannot take, and its id could not be read, "
                                "so the workspace cannot be told: {}",
                                next->oversized.describe()));
      }
      unnamed_refused = true;
      back_off(delay);
      continue;
    }
    unnamed_refused = false;
    if (!is_usable_path_id(job_id)) {
      // Its id would take the job's calls to another endpoint: nothing is claimed or finished.
      if (job_id != last_refused) {
        log_message(fmt::format("Refused job {}: its id cannot be used in a request.", cut_log_text(job_id)));
      }
      last_refused = job_id;
      continue;
    }
    // The offered job is not needed any more: a large one is not held twice while it is claimed.
    std::optional<OversizedJob> offered_too_large;
    if (oversized) offered_too_large = std::move(next->oversized);
    next->job = nullptr;
    auto claim = client.claim_job(job_id, timings.job_road, keep_fresh_to_the_end);
    if (!claim && stop->load()) return stopped(*board);
    if (!claim) {
      if (claim.error().kind == ApiError::Kind::unauthorized) {
        handle_removed(*board);
        return RunLoopExit::removed;
      }
      if (!claim_failing) {
        log_message(fmt::format("Could not take job {}: {}", cut_log_text(job_id), cut_log_text(claim.error().text())));
      }
      claim_failing = true;
      back_off(delay);
      continue;
    }
    claim_failing = false;
    delay = timings.backoff_start;
    if (claim->taken) continue;
    // The claim's answer is the job that runs: read whole, it runs however large its offer was. Too
    // large, it is named by the offer's size when that was announced (the size the workspace
    // shows), else by the claim's.
    std::optional<OversizedJob> too_large = std::move(claim->oversized);
    if (too_large && offered_too_large && offered_too_large->size) too_large->size = offered_too_large->size;
    if (too_large) {
      // Claimed so that it can be failed: the workspace then hands out the jobs behind it.
      refuse_oversized_job(client, job_id, *too_large, last_refused);
      last_poll.reset();
      continue;
    }
    jobs_in_flight->fetch_add(1);
    running_jobs().fetch_add(1);
    auto [offered, actions] = locked_offer->job_lists();
    JobInputs inputs{client,  std::move(claim->job), config, home,  helper_id, std::move(offered), std::move(actions),
                     computer, setup,                shared, board};
    try {
      spawn_job_thread(std::move(inputs), services.executors, timings.job, jobs_in_flight).detach();
    } catch (...) {
      // No thread: the counters go back down, or the updates would wait for this job for ever.
      jobs_in_flight->fetch_sub(1);
      running_jobs().fetch_sub(1);
      throw;
    }
    // A started job: the next one may be queued behind it (a burst, a user's second click), so the
    // next poll goes at once. The limit of jobs in flight still bounds how many start.
    last_poll.reset();
  }
}

}  // namespace veltrane::helper
