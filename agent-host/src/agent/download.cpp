/*
 * Downloads a release archive to a file while hashing it, and serialises installs into a folder.
 * download_archive checks the address and that some digest can be had, then runs fetch on a
 * blocking thread. fetch uses the pinned SHA-256, or otherwise reads the digest from the release's
 * checksums list beside the archive. It then streams the body to the destination and compares the
 * hash at the end. lock_install pairs a per-process async mutex, kept per normalised lock path in
 * a never-freed table, with an flock on the lock file, so that other coroutines and other
 * processes both wait.
 */
#include "agent-host/src/agent/download.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "agent-host/src/agent/checksums.hpp"
#include "agent-host/src/log.hpp"
#include "base/async/blocking.hpp"
#include "base/http.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

namespace {

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

bool is_allowed_address(std::string_view address) {
  const auto url = base::parse_url(address);
  if (!url || !url->host) return false;
  if (url->scheme == "https") return true;
  return url->scheme == "http" && is_loopback_host(*url->host);
}

// Gives two lower-case hex digits per byte, the same form as the trimmed, lower-cased pinned
// digest and the output of published_sha256, so a plain string comparison works.
std::string hex_of(const unsigned char* bytes, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

base::HttpClient download_client(const ArchiveSource& source) {
  // A total timeout of zero leaves the transfer without an overall limit; stalls are caught by the
  // low-speed rule that each request sets.
  return base::HttpClient(base::HttpClientOptions{.user_agent = std::string(kDownloadUserAgent),
                                                  .total_timeout = std::chrono::milliseconds{0},
                                                  .max_idle_connections = 0,
                                                  .ca_file = source.ca_file});
}

// The folder part of an address and its last segment: ".../v1/a.tar.xz" -> (".../v1/", "a.tar.xz").
std::pair<std::string, std::string> split_address(std::string_view url) {
  const std::string_view path = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, slash + 1)), std::string(path.substr(slash + 1))};
}

// The digest the release's list gives for the archive, on a blocking thread.
std::expected<std::string, std::string> fetch_published_digest(const ArchiveSource& source, const std::string& label,
                                                               const DownloadTimings& timings) {
  const auto [folder, file_name] = split_address(source.url);
  // The list is looked for in the archive's folder, and its address passes the same scheme check
  // as the archive's.
  const std::string list_url = folder + source.checksums_file;
  if (!is_allowed_address(list_url))
    return std::unexpected(fmt::format("could not download the {} checksums: the address is not https", label));
  base::HttpClient client = download_client(source);
  base::HttpRequest request;
  request.url = list_url;
  request.low_speed = base::HttpRequest::LowSpeed{timings.low_speed_bytes, timings.low_speed_time};
  std::string list;
  bool too_large = false;
  std::optional<base::HttpResponse> head;
  request.on_response = [&](const base::HttpResponse& answer) {
    // The answer is kept for the status message, and returning false on a non-2xx status stops the
    // transfer.
    head = answer;
    return answer.status >= 200 && answer.status <= 299;
  };
  request.on_body = [&](std::string_view chunk) {
    // The body is collected only up to kChecksumsLimit; exceeding it stops the transfer and sets
    // too_large.
    if (list.size() + chunk.size() > kChecksumsLimit) {
      too_large = true;
      return false;
    }
    list.append(chunk);
    return true;
  };
  const auto answer = client.send(request);
  // Status and size are checked before send's result, so when they apply their messages are
  // reported in place of send's error text.
  if (head && (head->status < 200 || head->status > 299))
    return std::unexpected(
        fmt::format("could not download the {} checksums: status {} {}", label, head->status, head->reason));
  if (too_large)
    return std::unexpected(fmt::format("could not download the {} checksums: the list is larger than {} bytes", label,
                                       kChecksumsLimit));
  if (!answer) return std::unexpected(fmt::format("could not download the {} checksums: {}", label, answer.error().text()));
  auto digest = published_sha256(list, file_name);
  if (!digest) return std::unexpected(fmt::format("the {} release lists no checksum for {}", label, file_name));
  return *digest;
}

// The transfer itself, on a blocking thread.
std::expected<std::uint64_t, std::string> fetch(const ArchiveSource& source, const fs::path& destination,
                                               const std::string& label,
                                               const std::function<void(std::uint64_t)>& progress,
                                               const DownloadTimings& timings) {
  // A blank sha256 means unpinned. A pinned digest is trimmed and lower-cased to match hex_of's
  // output.
  const bool pinned = !base::trim_white_space(source.sha256).empty();
  std::string expected = base::to_lower_full(base::trim_white_space(source.sha256));
  if (!pinned) {
    auto published = fetch_published_digest(source, label, timings);
    if (!published) return std::unexpected(published.error());
    expected = std::move(*published);
  }
  base::HttpClient client = download_client(source);
  base::UniqueFd file;
  std::optional<std::string> failure;
  std::uint64_t bytes = 0;
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  auto last_report = std::chrono::steady_clock::now();

  base::HttpRequest request;
  request.url = source.url;
  request.total_timeout = std::chrono::milliseconds{0};
  request.low_speed = base::HttpRequest::LowSpeed{timings.low_speed_bytes, timings.low_speed_time};
  request.answer_kind = base::AnswerKind::runtime_download;
  request.follow_redirects = true;
  request.max_redirects = 10;
  request.redirect_https_only = true;
  request.on_response = [&](const base::HttpResponse& head) {
    // A 3xx status seen here is reported as a redirect to a non-https address; a 4xx or 5xx status
    // stops the transfer with that status.
    if (head.status >= 300 && head.status <= 399) {
      failure = fmt::format("could not download the {}: redirected to an address that is not https", label);
      return false;
    }
    if (head.status >= 400 && head.status <= 599) {
      failure = fmt::format("could not download the {}: status {} {}", label, head.status, head.reason);
      return false;
    }
    // The file is opened only once a non-error answer arrives, so a refused request creates no
    // file. O_TRUNC overwrites an earlier file, and O_NOFOLLOW refuses a symbolic link at the
    // destination.
    file.reset(open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) {
      failure = fmt::format("could not write the {} archive: {}", label, base::system_error_text(errno));
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (auto error = base::write_all(file.get(), chunk)) {
      failure = fmt::format("could not write the {} archive: {}", label, error.message());
      return false;
    }
    // The hash covers exactly the bytes already written, because it is updated only after the
    // write succeeds.
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    bytes += chunk.size();
    const auto now = std::chrono::steady_clock::now();
    // Progress is reported at most once per progress_period; the final count is reported only
    // after the digest matches.
    if (now - last_report >= timings.progress_period) {
      last_report = now;
      if (progress) progress(bytes);
    }
    return true;
  };

  const auto answer = client.send(request);
  if (failure) return std::unexpected(*failure);
  if (!answer) {
    // With no open file, the failure came before any body; with one open, the transfer broke off
    // midway.
    if (!file) return std::unexpected(fmt::format("could not download the {}: {}", label, answer.error().text()));
    return std::unexpected(fmt::format("the {} download broke off: {}", label, answer.error().text()));
  }
  if (!file) return std::unexpected(fmt::format("could not download the {}: no answer body", label));
  // EINVAL from fsync, which a file that cannot be synced reports, is tolerated; any other error
  // fails the download.
  if (fsync(file.get()) != 0 && errno != EINVAL) return std::unexpected(base::system_error_text(errno));
  if (close(file.release()) != 0) return std::unexpected(base::system_error_text(errno));
  // An empty body is refused before the digest is compared.
  if (bytes == 0) return std::unexpected(fmt::format("the {} download was empty", label));

  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&hash, digest);
  if (hex_of(digest, sizeof digest) != expected) {
    std::error_code ignored;
    // On a mismatch the written file is removed, so the unverified archive does not stay at the
    // destination.
    fs::remove(destination, ignored);
    return std::unexpected(
        fmt::format("the {} download did not match its {} checksum", label, pinned ? "pinned" : "published"));
  }
  if (progress) progress(bytes);
  log_agent_line(fmt::format("[veltrane agent] {} archive: {} bytes", label, bytes));
  return bytes;
}

struct LockTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<base::async::AsyncMutex>> locks;
};

LockTable& lock_table() {
  static auto* table = new LockTable;  // never destroyed: installs may still run at exit
  return *table;
}

}  // namespace

boost::asio::awaitable<std::expected<std::uint64_t, std::string>> download_archive(
    ArchiveSource source, fs::path destination, std::string label, std::function<void(std::uint64_t)> progress,
    DownloadTimings timings) {
  // Refuses before any network use when there is neither a pinned digest nor a checksums file
  // name.
  if (base::trim_white_space(source.sha256).empty() && source.checksums_file.empty())
    co_return std::unexpected(fmt::format("the {} download has no pinned checksum", label));
  if (!is_allowed_address(source.url))
    co_return std::unexpected(fmt::format("could not download the {}: the address is not https", label));
  // The lambda takes its own copies of all arguments, because it runs on another thread after this
  // frame has moved on.
  auto job = [source = std::move(source), destination = std::move(destination), label = std::move(label),
              progress = std::move(progress), timings] { return fetch(source, destination, label, progress, timings); };
  co_return co_await base::async::run_blocking(std::move(job));
}

fs::path install_lock_path(const fs::path& folder) {
  fs::path lock = folder;
  lock += ".lock";
  return lock;
}

boost::asio::awaitable<std::expected<InstallGuard, std::string>> lock_install(fs::path lock_file) {
  std::shared_ptr<base::async::AsyncMutex> mutex;
  {
    auto& table = lock_table();
    std::lock_guard lock(table.mutex);
    // The key is the lexically normalised path, so "a/./b.lock" and "a/b.lock" share one mutex;
    // entries are never erased.
    auto& slot = table.locks[lock_file.lexically_normal().string()];
    if (!slot) slot = std::make_shared<base::async::AsyncMutex>();
    mutex = slot;
  }
  // The in-process mutex is taken first, so at most one coroutine of this process waits in flock
  // for a given path; flock then waits for other processes.
  auto process_lock = co_await mutex->async_lock();
  auto job = [lock_file = std::move(lock_file)]() -> std::expected<base::UniqueFd, std::string> {
    base::UniqueFd fd(open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(base::system_error_text(errno));
    // flock is retried when a signal interrupts it, and fails on any other error.
    while (flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(base::system_error_text(errno));
    }
    return fd;
  };
  auto file_lock = co_await base::async::run_blocking(std::move(job));
  if (!file_lock) co_return std::unexpected(file_lock.error());
  // The guard holds the mutex lock, the shared pointer that keeps the mutex alive, and the open
  // descriptor holding the flock.
  co_return InstallGuard{std::move(process_lock), std::move(mutex), std::move(*file_lock)};
}

// Deletes every real subfolder of staging except keep, and ignores all errors. Plain files and
// symbolic links to folders stay. keep must be written in the same form as staging's entries, for
// example both absolute, or the lexical comparison will not match.
void remove_other_folders(const fs::path& staging, const fs::path& keep) {
  std::error_code error;
  fs::directory_iterator it(staging, error);
  if (error) return;
  for (const auto& entry : it) {
    std::error_code ignored;
    if (!entry.is_directory(ignored) || entry.is_symlink(ignored)) continue;
    if (entry.path().lexically_normal() == keep.lexically_normal()) continue;
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace veltrane::host
