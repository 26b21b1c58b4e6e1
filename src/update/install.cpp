/*
 * Carries a chosen build from the workspace's offer to a running replacement. check_for_update
 * asks the API client for an offer, picks it with choose_update and hands it to apply_update,
 * which calls install_update. install_update has download_bytes fetch the build and its
 * ".minisig", and runs the SHA-256 and minisign checks before anything touches the disk.
 * write_new_build and two renames then swap the program file, keeping the previous build as
 * "{name}.old". exit_after_update ends the process through restart_or_roll_back, which starts the
 * new build or, when it cannot start, renames "{name}.old" back; a process-wide flag keeps two
 * watchers from installing at once.
 */
#include "src/update/install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <vector>

#include "base/http.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "src/agents/agents.hpp"
#include "src/home/log.hpp"
#include "src/home/secret.hpp"
#include "src/home/status.hpp"
#include "src/service/service.hpp"
#include "src/update/minisign.hpp"
#include "src/update/release_key.hpp"

extern char** environ;

namespace veltrane::helper {

namespace fs = std::filesystem;

namespace {

// Set while one watcher of this process applies an update; check_for_update claims it with
// exchange, so a second watcher that finds it already true returns nothing instead of working on
// the same files.
std::atomic<bool> g_updating{false};

// Only these statuses are followed, and only when a Location header comes with them; 304 and any
// other 3xx fall through to the non-2xx error.
bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Writes the new build with the program's own permission bits: a build written 0644 could not be
// started again.
std::expected<void, std::string> write_new_build(const fs::path& file, std::string_view bytes, const fs::path& target) {
  struct stat target_info {};
  // When the program cannot be stat'ed the new build gets 0755; otherwise only its permission bits
  // (07777) are copied and the file type bits are dropped.
  mode_t mode = 0755;
  if (::stat(target.c_str(), &target_info) == 0) mode = target_info.st_mode & 07777;
  // A leftover of an earlier try goes first; the new file is never opened through a link.
  std::error_code ignored;
  fs::remove(file, ignored);
  // O_EXCL fails if anything appeared at the name between the remove and the open, and the file
  // stays 0600 until its bytes are written and fchmod gives it the program's mode.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::system_error_text(errno));
  auto written = base::write_all(fd, bytes);
  // Each step runs only while no error has been recorded, so the first failure is the one
  // reported; close runs even after a failure, but its own error is kept only when nothing failed
  // before it.
  if (!written && ::fchmod(fd, mode) != 0) written = std::error_code(errno, std::generic_category());
  if (!written && ::fsync(fd) != 0) written = std::error_code(errno, std::generic_category());
  if (::close(fd) != 0 && !written) written = std::error_code(errno, std::generic_category());
  if (written) return std::unexpected(written.message());
  return {};
}

}  // namespace

std::expected<std::string, std::string> download_bytes(const std::string& address, std::size_t limit) {
  // A fresh client for each download, with 600 seconds for the whole transfer so that a build up
  // to the 200 MiB limit has time to arrive.
  base::HttpClient client(base::HttpClientOptions{.user_agent = fmt::format("veltrane-helper/{}", kOwnVersion),
                                                  .total_timeout = std::chrono::seconds(600)});
  // Redirects are followed here, hop by hop, so that each target is checked before it is asked:
  // never from https down to plain http, plain http only to this computer.
  std::string current = address;
  // hops counts redirects already followed; a redirect met when hops has reached
  // kMaxUpdateRedirects fails, so at most 10 are followed.
  for (int hops = 0;; ++hops) {
    base::HttpRequest request;
    request.url = current;
    request.answer_kind = base::AnswerKind::update_download;
    std::optional<base::HttpResponse> head;
    std::string body;
    bool too_large = false;
    // The body is wanted only for a 2xx status; for any other status the head alone is needed, to
    // follow a redirect or to report the error.
    request.on_response = [&](const base::HttpResponse& response) {
      head = response;
      return response.status >= 200 && response.status < 300;
    };
    request.on_body = [&](std::string_view chunk) {
      // At most limit + 1 bytes are ever kept, and that one extra byte is what tells an over-limit
      // answer from one of exactly limit bytes: with limit 4096, 4000 bytes held and a 200-byte
      // chunk, 97 bytes are kept, the size 4097 exceeds the limit and the transfer is stopped.
      body.append(chunk.substr(0, limit + 1 - body.size()));
      if (body.size() > limit) {
        too_large = true;
        return false;
      }
      return true;
    };
    auto answer = client.send(request);
    // A 3xx with a Location is judged from the head alone, whatever the send returned; a 3xx
    // without Location reaches the status error below.
    if (head && is_redirect_status(head->status) && head->header("Location")) {
      if (hops >= kMaxUpdateRedirects) return std::unexpected(fmt::format("could not download {}: too many redirects", address));
      auto next = redirect_target(current, *head->header("Location"));
      if (!next) {
        return std::unexpected(
            fmt::format("could not download {}: it redirects to an address that is not safe to follow", address));
      }
      current = std::move(*next);
      continue;
    }
    // A head outside 2xx that was not followed is reported with its status and reason, ahead of
    // the send's own error.
    if (head && (head->status < 200 || head->status >= 300)) {
      return std::unexpected(fmt::format("could not download {}: {} {}", address, head->status, head->reason));
    }
    // too_large is checked before the send's own error, so when on_body stopped the transfer the
    // size limit is what gets reported.
    if (too_large) return std::unexpected(fmt::format("{} is larger than it can be", address));
    if (!answer) return std::unexpected(fmt::format("could not download {}: {}", address, answer.error().text()));
    return body;
  }
}

std::optional<std::string> redirect_target(std::string_view from, std::string_view location) {
  const auto base_url = base::parse_url(from);
  if (!base_url) return std::nullopt;
  auto next = base::parse_url(location, &*base_url);
  if (!next || (next->scheme != "https" && next->scheme != "http")) return std::nullopt;
  if (base_url->scheme == "https" && next->scheme != "https") return std::nullopt;
  next->fragment.reset();
  std::string target = next->href();
  if (!may_carry_secret(target)) return std::nullopt;
  return target;
}

std::expected<void, std::string> install_update(const ChosenUpdate& update, const fs::path& target,
                                                std::string_view release_key) {
  // The ".new" and ".old" files are placed beside the program, so a target with no parent folder
  // is refused before anything is downloaded.
  const fs::path folder = target.parent_path();
  if (folder.empty()) return std::unexpected("this program has no folder");

  auto build = download_bytes(update.url, kBuildLimit);
  if (!build) return std::unexpected(build.error());
  // The same digest as a pairing secret's: SHA-256 in lower-case hex.
  if (const std::string digest = hash_secret(*build); digest != update.sha256) {
    return std::unexpected(fmt::format("the download does not match its checksum ({})", digest));
  }
  // The signature is fetched from the build's own address with ".minisig" appended, under its own
  // 4096-byte limit.
  auto signature_file = download_bytes(update.url + ".minisig", kSignatureLimit);
  if (!signature_file) {
    return std::unexpected(fmt::format("the update has no signature to check ({})", signature_file.error()));
  }
  auto key = parse_minisign_public_key(release_key);
  if (!key) return std::unexpected(fmt::format("this helper's release key cannot be read: {}", key.error()));
  auto signature = parse_minisign_signature(base::to_valid_utf8(*signature_file));
  if (!signature) return std::unexpected("the update's signature cannot be read");
  if (!verify_minisign(*build, *signature, *key)) {
    return std::unexpected("the update is not signed with Veltrane's release key");
  }
  // The checksum ties the bytes to the offer and the signature ties them to the release key; this
  // check then ties the signed version, system, processor and kind to what was offered.
  if (!signed_comment_fits(signature->trusted_comment, update)) {
    return std::unexpected(fmt::format("the update was offered as {} {} and signed as \"{}\"", update.version,
                                       update.kind, signature->trusted_comment));
  }

  const std::string name = program_file_name(target);
  // The new build is written as a hidden dot file in the program's folder, so both renames stay
  // within that one folder.
  const fs::path fresh = folder / ("." + name + ".new");
  const fs::path old = folder / (name + ".old");
  if (auto written = write_new_build(fresh, *build, target); !written) {
    return std::unexpected(fmt::format("cannot write to {} ({}): install the update the way the helper was installed",
                                       target.string(), written.error()));
  }
  std::error_code error;
  // The error_code forms clear the error on success, so the remove's error is replaced by the
  // rename's; only a failed move aside stops here, and then the fresh file is removed and the
  // program is left untouched.
  fs::remove(old, error);
  fs::rename(target, old, error);
  if (error) {
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return std::unexpected(fmt::format("could not move {} aside: {}", target.string(), error.message()));
  }
  // Between the two renames no file sits at target; if this rename fails, the previous build is
  // renamed back and the fresh file removed.
  fs::rename(fresh, target, error);
  if (error) {
    std::error_code ignored;
    fs::rename(old, target, ignored);
    fs::remove(fresh, ignored);
    return std::unexpected(fmt::format("could not put the update in place: {}", error.message()));
  }
  return {};
}

std::expected<void, std::string> apply_update(const UpdateTarget& target, const ChosenUpdate& update,
                                              SelfUpdateState& state, platform::UninstallEntry& entry) {
  // No path means update_target found no copy this process may replace, such as a managed install
  // without the app's uninstaller.
  if (!target.path) return std::unexpected("this helper cannot update itself");
  if (auto installed = install_update(update, *target.path, release_public_key()); !installed) return installed;
  // Only the app's copy has an uninstall entry to follow, and only an entry that already shows a
  // version is changed.
  if (target.kind == "app" && entry.has_display_version()) entry.set_display_version(update.version);
  // Recorded only after the files are swapped; offer_is_newer reads it to skip offers that are not
  // newer than the pending version, and newer_build_in_place reads it to know a new build is
  // waiting.
  state.set_pending_update_version(update.version);
  return {};
}

UpdateCheck check_for_update(const ApiClient& client, const fs::path& home, const fs::path& program, bool managed,
                             SelfUpdateState& state, platform::UninstallEntry& entry) {
  // Every case that is not an error gives the nothing outcome with empty text: no replaceable
  // copy, no offer, an offer of another kind or a malformed one, or one that is not newer.
  const UpdateTarget target = update_target(program, managed);
  if (!target.path) return {};
  auto answer = client.get_update_offer(target.kind);
  if (!answer) return {UpdateCheck::Outcome::check_failed, answer.error().text()};
  // The check time in update.json is written only when the workspace answered, including when it
  // offers nothing.
  record_update_check(home);
  if (!*answer) return {};
  auto chosen = choose_update(**answer, target.kind);
  // offer_is_newer compares against this build, the pending version and the installed app's
  // version, so the same offer is not applied twice.
  if (!chosen || !state.offer_is_newer(program, chosen->version)) return {};
  // The staged version and folder in update.json are dropped as soon as a newer offer is found,
  // even when the flag below then makes this call return.
  clear_staged_update(home);
  if (g_updating.exchange(true)) return {};
  log_message(fmt::format("Updating to {} (this is {}).", chosen->version, kOwnVersion));
  auto applied = apply_update(target, *chosen, state, entry);
  // The flag is cleared whatever the outcome, so a failed update can be tried again at the next
  // check.
  g_updating.store(false);
  if (applied) {
    log_message(fmt::format("Updated to {}; it starts the next time nothing is running.", chosen->version));
    return {};
  }
  log_message(fmt::format("Could not update: {}", applied.error()));
  return {UpdateCheck::Outcome::update_failed, fmt::format("Could not update to {}: {}", chosen->version, applied.error())};
}

int restart_updated_helper(const fs::path& program, const platform::Environment& environment) {
  // Under the service nothing is started: exit code 75 tells its manager to start the program
  // again.
  if (environment.get(kServiceVariable)) return kExitForUpdate;
  std::vector<std::string> args{program.string()};
  for (auto& arg : arguments_at_start()) args.push_back(arg);
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must stay unchanged until posix_spawn has
  // returned.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Same process group, environment and standard streams; never waited for: this process ends now.
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno; a build that starts and then
  // fails is not seen here.
  const int error = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    log_message(fmt::format("Could not start the updated helper: {}", base::system_error_text(error)));
    return 1;
  }
  return 0;
}

int restart_or_roll_back(const fs::path& program, const platform::Environment& environment) {
  const int code = restart_updated_helper(program, environment);
  // Only 1, a failed start, leads to a roll back; 0 and 75 are passed through untouched.
  if (code != 1) return code;
  // The new build does not start here: the previous one goes back, so the next start finds a
  // program that runs.
  const fs::path old = program.parent_path() / (program_file_name(program) + ".old");
  std::error_code error;
  // With an error_code, is_regular_file gives false on error as well, so a missing or unreadable
  // ".old" both end here.
  if (!fs::is_regular_file(old, error)) {
    log_message(fmt::format("There is no previous build ({}) to put back.", old.string()));
    return code;
  }
  // The previous build replaces the new one at the program's path; the returned code is still 1
  // whether or not this works.
  fs::rename(old, program, error);
  if (error) {
    log_message(fmt::format("Could not put the previous build back in place: {}", error.message()));
  } else {
    log_message(fmt::format("Put the previous build back in place: {}", program.string()));
  }
  return code;
}

void exit_after_update(const fs::path& home, const fs::path& program) {
  // Status files and agents locks are released before the new build is started, so they are no
  // longer held by this process when it runs.
  begin_process_ending();
  mark_all_stopped(home);
  release_agent_locks();
  const int code = restart_or_roll_back(program);
  // _exit skips stdio flushing and static destructors, so every stream is flushed by hand first.
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  ::_exit(code);
}

}  // namespace veltrane::helper
