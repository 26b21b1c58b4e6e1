/*
 * Installs the Node.js runtime and the Antigravity agent server under the home folder when they
 * are missing. Each ensure_ function returns the found program at once. Otherwise it takes an
 * install lock for the target folder and looks again, since another install may have finished
 * meanwhile. It then downloads a ".part" archive into the target's parent, clears the target,
 * unpacks there on the blocking pool, checks that the program exists, writes the installed marker
 * and calls remove_other_folders. Failures come back as text; Node's carry a "node_…:" code
 * prefix.
 */
#include "agent-host/src/agent/runtime_install.hpp"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "agent-host/src/log.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "base/archive.hpp"
#include "base/async/blocking.hpp"
#include "base/atomic_file.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

namespace {

// `extract_archive` on the blocking pool; a failure of the task itself (it threw) comes back apart.
struct Unpacked {
  // When the task threw, this holds a default value, which is a success, so callers must test
  // task_failure first.
  std::expected<void, std::string> result;
  std::optional<std::string> task_failure;
};

// The archive and destination are moved into the job, so the blocking task owns its own copies of
// both paths.
boost::asio::awaitable<Unpacked> unpack_on_pool(fs::path archive, fs::path destination) {
  try {
    auto job = [archive = std::move(archive), destination = std::move(destination)] {
      return base::extract_archive(archive, destination);
    };
    co_return Unpacked{co_await base::async::run_blocking(std::move(job)), std::nullopt};
  } catch (const std::exception& error) {
    // Only an exception escaping run_blocking lands here; extract_archive's own failures arrive as
    // the error in `result`.
    co_return Unpacked{{}, std::string(error.what())};
  }
}

// The marker records the installed version text and is written only after the unpacked program has
// been found; this gives the write error's message.
std::expected<void, std::string> write_marker(const fs::path& folder, std::string_view content) {
  if (auto written = base::write_file_atomically(installed_marker_path(folder), content); !written)
    return std::unexpected(written.error().message());
  return {};
}

// The Node.js install itself, with the lock held; gives the unpack folder.
boost::asio::awaitable<std::expected<fs::path, std::string>> install_node_locked(
    const fs::path& home, const std::string& url, const platform::RuntimeTraits& traits,
    std::function<void(std::uint64_t)> progress, const InstallSources& sources) {
  const fs::path runtime = node_runtime_dir(home);
  // The archive lives in the runtime folder's parent, so remove_all(runtime) before unpacking does
  // not delete the fresh download.
  const fs::path staging = runtime.parent_path();
  const fs::path archive = staging / fmt::format("node-v{}.part", kNodeVersion);

  // Awaitables are named before they are awaited: g++ 12 may destroy temporaries of a co_await
  // expression twice.
  // Without a digest pinned here, the release's own list checks the download.
  auto download = download_archive(
      ArchiveSource{url, std::string(traits.node_sha256), std::string(kNodeChecksumsFile), sources.ca_file}, archive,
      std::string(kNodeRuntimeLabel), std::move(progress), sources.timings);
  // A failed download is reported as "node_download_failed:" followed by download_archive's text.
  auto downloaded = co_await std::move(download);
  if (!downloaded) co_return std::unexpected(fmt::format("node_download_failed:{}", downloaded.error()));

  std::error_code ignored;
  // The old tree is cleared so that the unpack starts from an empty folder; a failure here is
  // ignored and shows later at the unpack or the program check.
  fs::remove_all(runtime, ignored);
  auto unpack_task = unpack_on_pool(archive, runtime);
  auto unpacked = co_await std::move(unpack_task);
  // Checked before `result`, which is a default success when the task threw.
  if (unpacked.task_failure)
    co_return std::unexpected(
        fmt::format("node_unpack_failed:unpacking the Node.js runtime failed: {}", *unpacked.task_failure));
  if (!unpacked.result) co_return std::unexpected(fmt::format("node_unpack_failed:{}", unpacked.result.error()));
  // The archive is removed only after a successful unpack.
  fs::remove(archive, ignored);

  // The unpacked tree sits in a folder named by the platform, and node_program is looked for
  // inside it.
  const fs::path unpack = node_unpack_dir(home, traits.node_platform);
  if (!is_file(unpack / traits.node_program))
    co_return std::unexpected("node_unpack_failed:the Node.js archive did not carry its node command");
  fs::remove_all(unpack / "include", ignored);
  fs::remove_all(unpack / "share", ignored);
  // A failed marker write fails the whole install even though node is already in place.
  if (auto marked = write_marker(runtime, kNodeVersion); !marked)
    co_return std::unexpected(fmt::format("node_unpack_failed:could not finish the install: {}", marked.error()));
  log_agent_line(fmt::format("[veltrane agent] Node.js {} brought for the agent adapters", kNodeVersion));
  remove_other_folders(staging, runtime);
  co_return node_program_dir(home, traits);
}

}  // namespace

// Looks once without the lock, so an installed runtime costs no lock or folder creation.
boost::asio::awaitable<std::expected<fs::path, std::string>> ensure_node_runtime(
    fs::path home, std::function<void(std::uint64_t)> progress, InstallSources sources) {
  const platform::RuntimeTraits& traits = *sources.traits;
  auto installed = node_exe_path(home, traits);
  if (!installed) {
    const auto platform = node_platform(traits);
    const auto url = node_archive_url(sources.node_base, traits);
    // No platform for these traits, or no archive URL, gives the plain code "node_unsupported"
    // with no detail.
    if (!platform || !url) co_return std::unexpected("node_unsupported");

    const fs::path runtime = node_runtime_dir(home);
    std::error_code error;
    // The parent must exist before the lock file inside it can be made.
    fs::create_directories(runtime.parent_path(), error);
    if (error)
      co_return std::unexpected(
          fmt::format("node_unpack_failed:could not prepare the runtime folder: {}", error.message()));
    auto locking = lock_install(install_lock_path(runtime));
    // The lock is held while `guard` lives, which covers the second look and the whole install.
    auto guard = co_await std::move(locking);
    if (!guard)
      co_return std::unexpected(fmt::format("node_unpack_failed:could not prepare the runtime folder: {}", guard.error()));
    // Another install (this process or another) may have finished while we waited.
    installed = node_exe_path(home, traits);
    // Only if the second look still finds no runtime does this task download; otherwise it uses
    // the one another install made.
    if (!installed) {
      auto install = install_node_locked(home, *url, traits, std::move(progress), sources);
      auto done = co_await std::move(install);
      if (!done) co_return std::unexpected(done.error());
      installed = std::move(*done);
    }
  }
  // Runs on every successful path, also when the runtime was already there.
  set_extra_program_dir(*installed);
  co_return *installed;
}

boost::asio::awaitable<std::expected<fs::path, std::string>> ensure_agy_server(fs::path home,
                                                                                InstallSources sources) {
  const platform::RuntimeTraits& traits = *sources.traits;
  // Fast path without the lock, as in ensure_node_runtime.
  if (auto installed = agy_server_exe_path(home, traits)) co_return *installed;
  const auto url = agy_archive_url(sources.agy_base, traits);
  if (!url)
    co_return std::unexpected(fmt::format("Google publishes no Antigravity agent for this computer ({} {}).",
                                          traits.agy_os, traits.agy_processor));

  // Having a URL is not enough; the traits must also allow a download.
  if (!agy_download_available(traits)) co_return std::unexpected(std::string(kAgyNoDownloadText));

  const fs::path folder = agy_install_dir(home);
  const fs::path staging = folder.parent_path();
  std::error_code error;
  fs::create_directories(staging, error);
  if (error) co_return std::unexpected(fmt::format("could not prepare the install folder: {}", error.message()));
  auto locking = lock_install(install_lock_path(folder));
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::unexpected(fmt::format("could not prepare the install folder: {}", guard.error()));
  // Second look under the lock: another install may have finished while this one waited.
  if (auto installed = agy_server_exe_path(home, traits)) co_return *installed;

  const fs::path archive = staging / fmt::format("{}-{}.zip.part", kAgyServerName, kAgyServerVersion);
  // Unlike Node's download, no checksum list is passed, only traits.agy_sha256, and there is no
  // progress callback.
  auto download = download_archive(ArchiveSource{*url, std::string(traits.agy_sha256), "", sources.ca_file}, archive,
                                   std::string(kAgyServerLabel), {}, sources.timings);
  auto downloaded = co_await std::move(download);
  // Errors here go back unprefixed, unlike the Node install's codes.
  if (!downloaded) co_return std::unexpected(downloaded.error());

  std::error_code ignored;
  fs::remove_all(folder, ignored);
  auto unpack_task = unpack_on_pool(archive, folder);
  auto unpacked = co_await std::move(unpack_task);
  if (unpacked.task_failure)
    co_return std::unexpected(fmt::format("unpacking the Antigravity agent failed: {}", *unpacked.task_failure));
  if (!unpacked.result) co_return std::unexpected(unpacked.result.error());
  fs::remove(archive, ignored);

  // The server program is expected directly in the install folder, with no platform subfolder.
  const fs::path program = folder / traits.agy_program;
  if (!is_file(program)) co_return std::unexpected("the Antigravity agent archive did not contain its server binary");
  if (auto marked = write_marker(folder, kAgyServerVersion); !marked)
    co_return std::unexpected(fmt::format("could not finish the install: {}", marked.error()));
  remove_other_folders(staging, folder);
  co_return program;
}

}  // namespace veltrane::host
