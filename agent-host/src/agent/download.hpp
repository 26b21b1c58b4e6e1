// Bringing a packaged program onto the computer: `download_archive` streams an archive into a
// file, checking it against a pinned SHA-256 before anyone unpacks it, and `lock_install` keeps
// two installs of one thing (a runtime, an adapter folder, a server) from overlapping, within
// this process and across processes (the service and `agents link` run side by side).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/process.hpp"

namespace veltrane::host {

inline constexpr std::string_view kDownloadUserAgent = "veltrane-desktop/0.1.0";

struct DownloadTimings {
  // Least time between two progress reports while the body arrives (the final report is extra).
  std::chrono::milliseconds progress_period{2'000};
  // A transfer slower than this many bytes per second for `low_speed_time` has stalled.
  std::uint32_t low_speed_bytes = 1'024;
  std::chrono::seconds low_speed_time{60};
};

// What to fetch: the address and the SHA-256 (hex) the archive must have; an empty digest is none.
// Without a digest, `checksums_file` names the release's published list of digests in the same
// folder as the archive ("SHASUMS256.txt"); empty: there is none.
struct ArchiveSource {
  std::string url;
  std::string sha256;
  std::string checksums_file;
  // The certificates https answers must chain to (a PEM file); empty: the system's.
  std::string ca_file;
};

// The largest list of digests read.
inline constexpr std::size_t kChecksumsLimit = 1 << 20;

// Fetches `source.url` into `destination` (created or truncated once the answer is good), calling
// `progress` (may be empty) with the byte count at most once per progress period and once at the
// end, and logs "[veltrane agent] {label} archive: {n} bytes". Only https addresses (loopback
// hosts excepted) are fetched, redirects followed to https only; the transfer has no total limit
// but ends when it stalls. Runs the transfer on the blocking pool.
// The digest is the pinned one; without it, the one that the release's list gives for the
// archive's file name, fetched first under the same address rules (at most 1 MiB).
// Errors, with the label: "the {} download has no pinned checksum" (neither a digest nor a list,
// before any request), "could not download the {}: the address is not https", "could not
// download the {} checksums: {}", "the {} release lists no checksum for {}" (the file name),
// "could not download the {}: {}"
// (sending, status 400 to 599, a redirect elsewhere than https), "could not write the {} archive:
// {}", "the {} download broke off: {}", the system's text (flushing), "the {} download was
// empty", "the {} download did not match its pinned checksum" or "... its published checksum" (the file is
// removed). On the
// other failures a partial file stays.
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> download_archive(
    ArchiveSource source, std::filesystem::path destination, std::string label,
    std::function<void(std::uint64_t)> progress, DownloadTimings timings = {});

// Held while one install of a target runs: the process-wide lock of the target and an exclusive
// `flock` on its lock file.
struct InstallGuard {
  base::async::AsyncMutex::Guard process_lock;
  std::shared_ptr<base::async::AsyncMutex> mutex;
  base::UniqueFd file_lock;
};

// Takes the lock of the install at `lock_file` (the install folder's path with ".lock"): first
// the process-wide one, then the file lock on the blocking pool. The lock file's folder must
// exist; the file is created and never removed. Error: the system's text.
boost::asio::awaitable<std::expected<InstallGuard, std::string>> lock_install(std::filesystem::path lock_file);

// The lock file of the install folder `folder`: "{folder}.lock" beside it.
std::filesystem::path install_lock_path(const std::filesystem::path& folder);

// Removes every folder directly in `staging` other than `keep` (compared component by component);
// files (lock files, archives) stay. Failures are ignored.
void remove_other_folders(const std::filesystem::path& staging, const std::filesystem::path& keep);

}  // namespace veltrane::host
