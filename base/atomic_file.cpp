#include "base/atomic_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace veltrane::base {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::atomic<std::uint64_t>& process_write_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::filesystem::path unique_temporary_path(const std::filesystem::path& target, std::uint64_t n) {
  return target.parent_path() /
         fmt::format(".{}.{}.{}.tmp", target.filename().string(), static_cast<long>(::getpid()), n);
}

std::filesystem::path fixed_temporary_path(const std::filesystem::path& target) {
  return target.parent_path() / fmt::format(".{}.tmp", target.filename().string());
}

std::filesystem::path part_temporary_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension(fmt::format("{}.part", static_cast<long>(::getpid())));
  return temp;
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes,
                                                           const AtomicWriteOptions& options) {
  std::filesystem::path temp;
  if (options.naming == TemporaryName::unique) {
    auto& counter = options.counter ? *options.counter : process_write_counter();
    temp = unique_temporary_path(target, counter.fetch_add(1));
  } else if (options.naming == TemporaryName::part) {
    temp = part_temporary_path(target);
  } else {
    temp = fixed_temporary_path(target);
  }

  const mode_t mode = options.secret ? 0600 : 0666;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());

  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(ec);
  };

  // A leftover temporary file from an earlier crash keeps its old mode through O_CREAT; a secret
  // must never be readable by others, so set the mode explicitly.
  if (options.secret && ::fchmod(fd, 0600) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return fail(ec);
  }
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return fail(written.error());
  }
  if (::close(fd) != 0) return fail(last_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
  return {};
}

}  // namespace veltrane::base
