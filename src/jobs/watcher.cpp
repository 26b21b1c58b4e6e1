/*
 * Runs the watcher: a Watcher object lives on one thread, and run() alternates a sleep with a pass
 * until the run loop's stop flag is set. Each pass compares what it last saw (the config time, the
 * action-file listing, and clocks for apps, drives, record and updates) with the present, writes
 * each change into the shared offer through get and set, and publishes the manifest again when
 * anything changed or the last publish failed. The Watcher holds only references to its inputs,
 * services and timings, so the caller of watch_offer keeps them alive; watcher_starter does so by
 * giving the detached thread its own copies.
 */
#include "src/jobs/watcher.hpp"

#include <fmt/format.h>

#include <thread>

#include "common/storage_roots.hpp"
#include "src/agents/agents.hpp"
#include "src/cli/dispatch.hpp"
#include "src/home/log.hpp"
#include "src/jobs/manifest.hpp"
#include "src/jobs/workers.hpp"

namespace veltrane::helper {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A missing file or an unreadable time gives nullopt, so a config file that disappears counts as a
// change of time, just like one that appears.
std::optional<fs::file_time_type> modification_time(const fs::path& file) {
  std::error_code error;
  auto time = fs::last_write_time(file, error);
  if (error) return std::nullopt;
  return time;
}

// Builds one line for the log, e.g. a server "srv" with share "data" at "Z:" gives "srv/data at
// Z:", with entries separated by ", ".
std::string describe_mounts(const std::vector<Mount>& mounts) {
  if (mounts.empty()) return "none";
  std::string out;
  for (const Mount& mount : mounts) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}/{} at {}", mount.server, mount.share, mount.path);
  }
  return out;
}

// The watcher's state between passes, on its own thread.
class Watcher {
 public:
  // Starts from the computer configuration and action listing the run loop already read, so the
  // first pass only reacts to later changes.
  Watcher(const WatcherInputs& inputs, const RunServices& services, const WatcherServices& watcher,
          const WatcherTimings& timings)
      : in_(inputs),
        services_(services),
        watcher_(watcher),
        timings_(timings),
        configured_(inputs.computer->apps),
        hidden_(inputs.computer->hidden_apps),
        action_files_(inputs.action_files) {
    const auto now = Clock::now();
    // The periodic clocks start now, so the first app, drive and record refresh waits a full
    // period; update_clock_ stays empty, so the update check runs on the first pass.
    apps_clock_ = drives_clock_ = record_clock_ = now;
    // Update checks need the caller's permission, a computer config that does not set updates to
    // false (unset counts as true), and a known program path for the check to use.
    updates_on_ = in_.allow_updates && in_.computer->updates.value_or(true) && in_.program.has_value();
  }

  // The stop flag is checked only between passes, so stopping can take up to one pass interval
  // plus the time of a pass; the first pass comes after one full interval.
  void run() {
    for (;;) {
      if (in_.stop->load()) return;
      sleep(timings_.pass);
      pass();
    }
  }

 private:
  void sleep(std::chrono::milliseconds wait) const {
    if (services_.sleep) {
      services_.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }

  std::vector<App> list_apps(const base::Json& catalogue) const {
    return services_.list_apps ? services_.list_apps(in_.home, configured_, catalogue) : std::vector<App>{};
  }

  // Lists the apps outside the offer's lock (an icon refresh may take a while; claims must not
  // wait for it), then stores the list, the offered apps and, when given, the catalogue.
  void refresh_apps(const base::Json& catalogue, bool store_catalogue) {
    auto apps = list_apps(catalogue);
    // The offered list is computed before `apps` is moved into `listed`; swapping these two steps
    // would filter an emptied vector.
    auto offered = std::make_shared<const std::vector<App>>(collect_offered_apps(apps, hidden_));
    auto listed = std::make_shared<const std::vector<App>>(std::move(apps));
    ComputerOffer offer = in_.offer->get();
    offer.apps = std::move(listed);
    offer.offered = std::move(offered);
    if (store_catalogue) offer.workspace_apps = catalogue;
    in_.offer->set(std::move(offer));
  }

  void pass() {
    bool changed = publish_failed_;
    bool apps_due = false;

    // The computer configuration: parsed only when its time changed.
    const auto time = modification_time(in_.home / "config.json");
    // Skips the read when neither the old nor the new time exists; any other difference, including
    // the file vanishing, triggers a read. config_time_ is updated even when the read fails, so a
    // bad file is not read again until its time changes.
    if ((time || config_time_) && time != config_time_) {
      config_time_ = time;
      if (auto read = read_computer_config(in_.home); read) {
        // Only a change in the listed or hidden apps matters here; other config changes are
        // ignored by the watcher.
        if (read->apps != configured_ || read->hidden_apps != hidden_) {
          configured_ = std::move(read->apps);
          hidden_ = std::move(read->hidden_apps);
          log_message(fmt::format("The apps on this computer's list changed: {} added, {} removed.",
                                  configured_.size(), hidden_.size()));
          apps_due = true;
        }
      }
    }

    // The actions folder: read again (a Python run) only when its listing changed.
    if (auto listing = list_action_files(in_.setup); listing != action_files_) {
      // The listing is stored before the Python read, so a read that yields problems is not
      // repeated every pass; it runs again only when the listing changes again.
      action_files_ = std::move(listing);
      auto actions = std::make_shared<const PythonActions>(
          services_.read_actions ? services_.read_actions(in_.setup, *in_.computer) : read_actions(in_.setup, *in_.computer));
      log_action_problems(*actions, in_.shared);
      log_message(fmt::format("The actions folder changed: {} action(s) now.", actions->entries.size()));
      // Read-modify-write of the shared offer: fields set by others between get and set would be
      // overwritten with this copy.
      ComputerOffer offer = in_.offer->get();
      offer.actions = std::move(actions);
      in_.offer->set(std::move(offer));
      changed = true;
    }

    const auto now = Clock::now();
    if (apps_due || now - apps_clock_ >= timings_.apps) {
      apps_clock_ = now;
      // The catalogue itself has not changed here, so the current one is passed through and not
      // stored again.
      refresh_apps(in_.offer->get().workspace_apps, false);
      changed = true;
    }

    // The mount list is compared with the one in the offer, not with a local copy, so only real
    // differences are logged and published.
    if (now - drives_clock_ >= timings_.drives) {
      drives_clock_ = now;
      auto mounts = services_.list_network_mounts ? services_.list_network_mounts() : std::vector<Mount>{};
      ComputerOffer offer = in_.offer->get();
      if (mounts != offer.mounts) {
        log_message(fmt::format("The network storage this computer has mounted changed: {}.", describe_mounts(mounts)));
        offer.mounts = std::move(mounts);
        in_.offer->set(std::move(offer));
        changed = true;
      }
    }

    if (now - record_clock_ >= timings_.record) {
      record_clock_ = now;
      // take_record is evaluated first so it runs even when `changed` is already true; writing
      // `changed || take_record(...)` would skip it. A failed fetch leaves everything as it was
      // until the next record period.
      if (auto self = in_.client.get_self(); self) changed = take_record(*self) || changed;
    }

    if (updates_on_ && (!update_clock_ || now - *update_clock_ >= timings_.updates)) {
      update_clock_ = now;
      // It logs its own lines; its outcome is not logged again here.
      if (watcher_.check_for_update) watcher_.check_for_update(in_.client, in_.home, *in_.program);
    }

    // Restarts only when nothing runs, looked at twice with restart_pause between, so work claimed
    // during the pause keeps the process alive; with exit_after_update unset the status still
    // shows stopped.
    if (in_.program && watcher_.newer_build_in_place && watcher_.newer_build_in_place(*in_.program) &&
        running_work() == 0) {
      sleep(timings_.restart_pause);
      if (running_work() == 0) {
        in_.board->set_status_state("stopped", "updating");
        if (watcher_.exit_after_update) watcher_.exit_after_update(in_.home, *in_.program);
      }
    }

    // Any change, or a failed publish on the last pass (changed starts from publish_failed_),
    // rebuilds and publishes the whole manifest from the current offer.
    if (changed) {
      const ComputerOffer offer = in_.offer->get();
      in_.board->set_status_offer_watch(offer);
      const std::string hostname = services_.computer_name ? services_.computer_name() : get_computer_name();
      const auto manifest = build_manifest(offer, in_.shared, hostname, services_.list_builtin_actions);
      publish_failed_ = !publish_manifest(in_.client, in_.home, manifest, services_.read_app_icon);
    } else {
      publish_failed_ = false;
    }
  }

  std::uint32_t running_work() const {
    // Without a test hook this is the sum of the process-wide job counter and the agent tasks
    // running.
    return watcher_.running_work ? watcher_.running_work() : running_jobs().load() + count_running_agent_tasks();
  }

  // The helper's record: storage roots, the workspace's app catalogue and the helper's name.
  bool take_record(const SelfAnswer& self) {
    // Storage roots are read from the record and the run loop's config, then kept only where they
    // exist on this computer.
    bool changed = false;
    auto roots = common::filter_existing_roots(common::read_storage_roots(self.roots, in_.config.roots));
    ComputerOffer offer = in_.offer->get();
    if (roots != offer.roots) {
      log_message(fmt::format("Storage roots changed: {}.", describe_seen_roots(roots)));
      offer.roots = std::move(roots);
      // `offer` is not moved because its workspace_apps is compared below; refresh_apps then reads
      // the offer again, so the roots set here are kept.
      in_.offer->set(offer);
      changed = true;
    }
    // A strict comparison: any difference in the catalogue relists the apps and stores the new
    // catalogue.
    if (!base::json_equal_strict(self.apps, offer.workspace_apps)) {
      log_message("The workspace's apps changed.");
      refresh_apps(self.apps, true);
      changed = true;
    }

    const base::Json& name = base::json_member(self.helper, "name");
    // A missing, non-string or empty name leaves the shown name as it is.
    if (name.is_string() && !name.get<std::string>().empty()) {
      const std::string new_name = name.get<std::string>();
      const std::string shown = in_.board->snapshot_status().name;
      if (new_name != shown) {
        in_.board->set_status_from_watch(new_name);
        // A name changed on this computer since the run loop started is left alone.
        if (auto config = read_workspace_config(in_.folder); config && config->name != new_name && shown == in_.config.name) {
          config->name = new_name;
          (void)write_workspace_config(in_.folder, *config);
        }
      }
    }
    return changed;
  }

  // References only: the objects passed to the constructor must outlive the Watcher.
  const WatcherInputs& in_;
  const RunServices& services_;
  const WatcherServices& watcher_;
  const WatcherTimings& timings_;
  std::optional<fs::file_time_type> config_time_;
  std::vector<ConfiguredApp> configured_;
  std::vector<std::string> hidden_;
  std::vector<ActionFileStamp> action_files_;
  Clock::time_point apps_clock_, drives_clock_, record_clock_;
  std::optional<Clock::time_point> update_clock_;
  bool publish_failed_ = false;
  bool updates_on_ = false;
};

}  // namespace

WatcherServices default_watcher_services() {
  WatcherServices services;
  // Passes whether the helper is managed as the check's last argument.
  services.check_for_update = [](const ApiClient& client, const fs::path& home, const fs::path& program) {
    return check_for_update(client, home, program, helper_is_managed());
  };
  services.newer_build_in_place = [](const fs::path& program) {
    return self_update_state().newer_build_in_place(program);
  };
  services.exit_after_update = [](const fs::path& home, const fs::path& program) { exit_after_update(home, program); };
  return services;
}

void watch_offer(const WatcherInputs& inputs, const RunServices& services, const WatcherServices& watcher,
                 const WatcherTimings& timings) {
  // The Watcher lives on this thread's stack and run returns only once the stop flag is seen.
  Watcher(inputs, services, watcher, timings).run();
}

std::function<void(const WatcherInputs&)> watcher_starter(RunServices services, WatcherServices watcher,
                                                          WatcherTimings timings) {
  // The thread lambda owns copies of services, watcher, timings and inputs, and the Watcher's
  // reference members point at those copies for the thread's life; the thread is detached, so
  // nothing joins it.
  return [services = std::move(services), watcher = std::move(watcher), timings](const WatcherInputs& inputs) {
    spawn_tagged_thread([services, watcher, timings, inputs] { watch_offer(inputs, services, watcher, timings); })
        .detach();
  };
}

}  // namespace veltrane::helper
