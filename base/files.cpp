/*
 * Reads files in one piece up to a byte cap, and takes exclusive advisory locks. Both readers open
 * the file and hand the descriptor to read_and_close, which closes it on every return.
 * read_regular_file adds type checks between the open and the read, and turns each error into
 * message text. lock_file returns a UniqueFd, so the lock lasts as long as its owner holds it.
 */
#include "base/files.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace veltrane::base {

namespace {

// Reads at most `limit` bytes of `fd` and closes it.
std::expected<std::string, std::error_code> read_and_close(int fd, std::size_t limit) {
  std::string text;
  char buffer[8192];
  // Each read asks for no more than the limit leaves, so the text never grows past it. A read of 0
  // at end of file ends the loop early, and EINTR repeats the read.
  while (text.size() < limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code error(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return read_and_close(fd, limit);
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK: opening a planted FIFO must not wait for a writer; it is refused below anyway.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(std::string("it is a link"));
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("it is not a regular file"));
  }
  // One byte past the limit tells a file of exactly `limit` bytes from a larger one.
  const std::size_t bound = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  auto text = read_and_close(fd, bound);
  if (!text) return std::unexpected(text.error().message());
  if (text->size() > limit) return std::unexpected(fmt::format("it is larger than {} bytes", limit));
  return std::move(*text);
}

std::expected<UniqueFd, std::error_code> lock_file(const std::filesystem::path& path, bool wait) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  // With LOCK_NB a held lock fails with EWOULDBLOCK instead of waiting. EINTR, from a signal
  // during a waiting call, tries again.
  while (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return fd;
}

std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

bool is_existing_dir(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload keeps a missing or unreadable path from throwing and gives false for
  // it instead.
  return std::filesystem::is_directory(path, error);
}

}  // namespace veltrane::base
