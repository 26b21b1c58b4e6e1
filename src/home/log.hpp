// The helper's log: one writer for the whole program (the agent host inside the helper included).
//
// A log line is "HH:MM:SSZ [tag] message": the UTC time of day, the calling thread's tag in
// brackets when it has one, and the message. Lines go to standard output; under the service they
// go to `helper.log` in the helper home instead, which is moved to `helper.log.1` once it holds
// 8 MiB (kLogRotationBytes). Logging never fails towards its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace veltrane::helper {

// The running byte count at which the log file is moved aside.
inline constexpr std::uint64_t kLogRotationBytes = 8'388'608;

// "HH:MM:SSZ" of `now` in UTC; a time before 1970 gives "00:00:00Z".
std::string format_clock_time(std::chrono::system_clock::time_point now);
std::string format_clock_time();

// The calling thread's tag. Threads start without one.
void set_log_tag(std::string_view tag);  // an empty tag removes it
const std::string& log_tag();

// A text from outside (the workspace's answers, a job's title and id, an action's output) as it
// may stand in a console or log line: control characters shown as visible escapes (see
// base::escape_control_characters), so it cannot forge a line or steer the terminal. Every such
// text goes through here before it is placed in a message.
std::string escape_log_text(std::string_view text);

// escape_log_text, then cut as the agent host cuts an outside text (host::kLogTextLimit bytes,
// the rest left out and counted, base::cut_for_log): for texts that may be long, such as ids the
// workspace sends.
std::string cut_log_text(std::string_view text);

// "[tag] " for a thread with a tag, "" otherwise.
std::string make_log_prefix();

// "HH:MM:SSZ [tag] message" for the calling thread, without a line break.
std::string make_log_line(std::string_view message);

// An open log file with its running byte count. The process has at most one (open_log_file);
// the class stands on its own so it can be tested with any folder. Thread-safe.
class LogFile {
 public:
  // Opens `home`/helper.log for appending (created when absent), never through a link: a link in
  // its place is replaced by a new file, whose first line says so; anything else that is not a
  // regular file is not opened. Returns false when it cannot be opened or this object already
  // holds a file. A file already at kLogRotationBytes or more is rotated at once, so the rotation
  // note becomes the first line of the new file.
  bool open(const std::filesystem::path& home);
  ~LogFile();

  // Appends the line and "\n"; rotates when the running count reaches kLogRotationBytes. A failed
  // write is dropped and counts nothing.
  void append(std::string_view line);

  std::uint64_t written() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  void rotate_locked();
  bool write_locked(std::string_view line);

  mutable std::mutex mutex_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  bool poisoned_ = false;  // a write threw once: file logging stays off
};

// Opens the process's log file in `home` once; later calls change nothing. With `quiet` the
// console echo is switched off (for good) once the file is open; if it cannot be opened nothing
// changes.
void open_log_file(const std::filesystem::path& home, bool quiet);

// Appends the line to the process's log file, when one is open. Never writes to the console.
void append_log_line(std::string_view line);

// append_log_line, then, unless the console echo is off, the line on standard output.
void print_log_line(std::string_view line);

// Logs a message of the calling thread: print_log_line(make_log_line(message)).
void log_message(std::string_view message);

// The line writer handed to the agent host: logs "Agents: " and the text.
void log_agents_line(std::string_view text);

}  // namespace veltrane::helper
