/*
 * Writes a file by creating a temporary sibling under an exclusive random name, filling it, then
 * renaming or hard-linking it onto the target. It also sweeps up siblings left by interrupted
 * writes. TemporaryFile owns the descriptor and the temporary path together: while path_ is
 * non-empty the object still owns a file on disk, and finish, discard or destruction ends that.
 * The calls go in order: create_beside, then writes, then one finish, which is the sequence
 * write_file_atomically runs. The name helpers share kTemporarySuffix and kRandomDigits, so every
 * name temporary_file_name makes passes is_temporary_file_name.
 */
#include "base/atomic_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace veltrane::base {

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kRandomDigits = 16;
// A random name that is taken is tried again; several in a row means something is wrong.
constexpr int kNameAttempts = 8;

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Eight random bytes become sixteen lower-case hex digits. The hex buffer has one more byte for
// the terminating NUL that sodium_bin2hex writes, which the returned string leaves off.
std::string random_digits() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char bytes[kRandomDigits / 2];
  randombytes_buf(bytes, sizeof bytes);
  char hex[kRandomDigits + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex, kRandomDigits);
}

}  // namespace

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}

// The file this object holds is removed before it takes over the other's, so assigning over a live
// temporary file leaves nothing behind. The other's path is emptied, so its own discard unlinks
// nothing.
TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

std::expected<TemporaryFile, std::error_code> TemporaryFile::create_beside(const std::filesystem::path& target,
                                                                           bool secret) {
  const mode_t mode = secret ? 0600 : 0666;
  std::error_code error;
  // Only EEXIST, a name already taken, leads to another random name; any other error ends the loop
  // at once. After eight taken names the last EEXIST error is returned.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const auto path = target.parent_path() / temporary_file_name(target.filename().string());
    // O_CREAT with O_EXCL fails on any existing entry and O_NOFOLLOW refuses a link, so nothing
    // already at the name is opened; the umask further reduces the mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      TemporaryFile file;
      file.fd_.reset(fd);
      file.path_ = path;
      return file;
    }
    error = errno_code();
    if (errno != EEXIST) break;
  }
  return std::unexpected(error);
}

// A short write returns fewer bytes than asked, and the rest is written from where it stopped.
// EINTR repeats the call; an empty view writes nothing and succeeds.
std::expected<void, std::error_code> TemporaryFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_code());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Closing comes first, so an error that close reports fails the call before the target is touched.
std::expected<void, std::error_code> TemporaryFile::finish(const std::filesystem::path& target, bool replace) {
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    discard();
    return std::unexpected(ec);
  };
  if (::close(fd_.release()) != 0) return fail(errno_code());
  if (replace) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(errno_code());
  } else {
    // A hard link never replaces what is there, a dangling link included.
    if (::link(path_.c_str(), target.c_str()) != 0) return fail(errno_code());
    // Once linked, the target has its own name for the data, so the temporary name is unlinked
    // here.
    discard();
  }
  // Clearing the path keeps the destructor from unlinking the temporary name the rename has moved
  // away.
  path_.clear();
  return {};
}

void TemporaryFile::discard() noexcept {
  fd_.reset();
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

std::string temporary_file_name(std::string_view target_name) {
  return fmt::format(".{}.{}{}", target_name, random_digits(), kTemporarySuffix);
}

bool is_temporary_file_name(std::string_view name) {
  // "." + at least one character + "." + digits + ".tmp"
  const std::size_t tail = 1 + kRandomDigits + kTemporarySuffix.size();
  // For ".x.0123456789abcdef.tmp" the size is 23 and tail is 21 (1 + 16 + 4), the shortest name
  // accepted. Index 2 must be the dot, and the 16 digits start at index 3.
  if (name.size() < 2 + tail || name.front() != '.' || !name.ends_with(kTemporarySuffix)) return false;
  const auto digits = name.substr(name.size() - kTemporarySuffix.size() - kRandomDigits, kRandomDigits);
  if (name[name.size() - tail] != '.') return false;
  for (const char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes,
                                                           const AtomicWriteOptions& options) {
  auto file = TemporaryFile::create_beside(target, options.secret);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->finish(target, options.replace);
}

std::size_t remove_stale_temporary_files(const std::filesystem::path& folder, std::chrono::seconds max_age) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return 0;
  const std::time_t now = std::time(nullptr);
  std::size_t removed = 0;
  // A failed iteration step ends the sweep, and the removals made so far are still returned.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const auto& path = entries->path();
    if (!is_temporary_file_name(path.filename().native())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // An entry exactly max_age old stays. So does one with a modification time in the future,
    // whose age comes out negative.
    if (now - st.st_mtime <= max_age.count()) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace veltrane::base
