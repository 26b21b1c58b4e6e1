/*
 * Reads a file's whole contents with POSIX open and read, retrying reads that a signal interrupted
 * and giving nothing when opening or any read fails.
 */
#include "base/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace veltrane::base {

std::optional<std::string> read_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    // Reads until a zero return marks the end of the file.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fd);  // a folder fails with EISDIR
      if (got < 0) return std::nullopt;
      return bytes;
    }
  }
}

}  // namespace veltrane::base
