#include "src/home/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent-host/src/log.hpp"
#include "base/text.hpp"

namespace veltrane::helper {

namespace {

thread_local std::string t_log_tag;

std::atomic<bool> g_console_quiet{false};
std::atomic<LogFile*> g_log_file{nullptr};

// Opens `file` for appending, never through a link and only when it is a regular file (a FIFO
// planted there must not block the open: O_NONBLOCK, cleared once the file is known to be
// regular). A link in its place is deleted and a new file made instead, and `replaced_link` says
// so; anything else that is not a regular file fails the open (-1).
int open_for_append(const std::filesystem::path& file, bool& replaced_link) {
  replaced_link = false;
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(file.c_str(), kFlags | O_CREAT, 0666);
  if (fd < 0 && errno == ELOOP) {
    if (::unlink(file.c_str()) != 0) return -1;
    replaced_link = true;
    fd = ::open(file.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  (void)::fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string format_clock_time(std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::uint64_t secs = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  return fmt::format("{:02}:{:02}:{:02}Z", secs / 3600 % 24, secs / 60 % 60, secs % 60);
}

std::string format_clock_time() { return format_clock_time(std::chrono::system_clock::now()); }

void set_log_tag(std::string_view tag) { t_log_tag.assign(tag); }

const std::string& log_tag() { return t_log_tag; }

std::string escape_log_text(std::string_view text) { return base::escape_control_characters(text); }

std::string cut_log_text(std::string_view text) {
  return base::cut_for_log(escape_log_text(text), host::kLogTextLimit);
}

std::string make_log_prefix() {
  if (t_log_tag.empty()) return {};
  return fmt::format("[{}] ", t_log_tag);
}

std::string make_log_line(std::string_view message) {
  return fmt::format("{} {}{}", format_clock_time(), make_log_prefix(), message);
}

bool LogFile::open(const std::filesystem::path& home) {
  if (fd_ >= 0) return false;
  path_ = home / "helper.log";
  bool replaced_link = false;
  fd_ = open_for_append(path_, replaced_link);
  if (fd_ < 0) return false;
  struct stat st {};
  written_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::lock_guard lock(mutex_);
  if (written_ >= kLogRotationBytes) rotate_locked();
  if (replaced_link) {
    write_locked(fmt::format("{} helper.log was a link to another file; it was replaced by a new file.",
                             format_clock_time()));
  }
  return true;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t LogFile::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

bool LogFile::write_locked(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  if (!write_whole(fd_, bytes)) return false;
  written_ += bytes.size();
  return true;
}

void LogFile::append(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (poisoned_ || fd_ < 0) return;
  try {
    write_locked(line);
    if (written_ >= kLogRotationBytes) rotate_locked();
  } catch (...) {
    // The helper's form of a poisoned log lock: file logging stops, the process goes on.
    poisoned_ = true;
  }
}

void LogFile::rotate_locked() {
  const std::filesystem::path old = path_.string() + ".1";
  std::string outcome;
  int fresh = -1;
  bool replaced_link = false;
  if (::rename(path_.c_str(), old.c_str()) == 0) fresh = open_for_append(path_, replaced_link);
  if (fresh >= 0) {
    ::close(fd_);
    fd_ = fresh;
    outcome = "are in helper.log.1";
  } else {
    // Empty the file in place; the kept append handle goes on writing at the new end.
    const int truncating = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (truncating >= 0) ::close(truncating);
    outcome = "could not be kept";
  }
  written_ = 0;
  write_locked(fmt::format("{} The log reached {} MiB: the lines before this {}.", format_clock_time(),
                           kLogRotationBytes / (1024 * 1024), outcome));
}

void open_log_file(const std::filesystem::path& home, bool quiet) {
  if (g_log_file.load() != nullptr) return;
  auto file = std::make_unique<LogFile>();
  if (!file->open(home)) return;
  if (quiet) g_console_quiet.store(true);
  LogFile* expected = nullptr;
  // Kept until the process ends: other threads may be logging through it at exit.
  if (g_log_file.compare_exchange_strong(expected, file.get())) file.release();
}

void append_log_line(std::string_view line) {
  if (LogFile* file = g_log_file.load()) file->append(line);
}

void print_log_line(std::string_view line) {
  append_log_line(line);
  if (g_console_quiet.load()) return;
  // One write per line, so lines of different threads do not interleave on the console. A closed
  // standard output is ignored: the file write has already happened.
  std::string bytes(line);
  bytes.push_back('\n');
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

void log_message(std::string_view message) { print_log_line(make_log_line(message)); }

// The agent host's lines carry texts of the backend, the adapters and their output: escaped whole,
// as the host writes no control character of its own.
void log_agents_line(std::string_view text) {
  print_log_line(fmt::format("{} {}Agents: {}", format_clock_time(), make_log_prefix(), escape_log_text(text)));
}

}  // namespace veltrane::helper
