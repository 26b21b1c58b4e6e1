// Atomic file writes: the one way the program replaces a file it owns.
//
// The new content goes to a temporary file beside the target and is then renamed over it, so a
// reader sees either the old or the new content, never a mix. Nothing is synced to the disk
// beyond what closing the file does. Thread-safe: concurrent writers of one target never share a
// temporary file when they use unique names; the later rename wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace veltrane::base {

enum class TemporaryName {
  // ".NAME.PID.N.tmp": unique per write within the process (N, a counter) and across processes.
  unique,
  // ".NAME.tmp": one fixed name; for files that only one writer at a time replaces.
  fixed,
  // NAME with its extension replaced by ".PID.part" ("abc.png" gives "abc.PID.part"): one name per
  // process, for files that one writer of each process at a time replaces.
  part,
};

struct AtomicWriteOptions {
  TemporaryName naming = TemporaryName::unique;
  // Create the file with mode 0600 (owner read and write only), for secrets. Otherwise the file is
  // created with 0666 less the umask.
  bool secret = false;
  // The counter that numbers unique temporary names; each write takes its value and increases it
  // in one atomic step. Null: the process-wide counter (process_write_counter()).
  std::atomic<std::uint64_t>* counter = nullptr;
};

// The process-wide counter of unique temporary names, starting at 0.
std::atomic<std::uint64_t>& process_write_counter();

// ".NAME.PID.N.tmp" beside `target`, with this process's id.
std::filesystem::path unique_temporary_path(const std::filesystem::path& target, std::uint64_t n);
// ".NAME.tmp" beside `target`.
std::filesystem::path fixed_temporary_path(const std::filesystem::path& target);
// "STEM.PID.part" beside `target`, with this process's id.
std::filesystem::path part_temporary_path(const std::filesystem::path& target);

// Writes `bytes` to a temporary file beside `target` (created or truncated), then renames it over
// `target`. The target's folder must exist. On failure the temporary file is removed (a failure to
// remove it is ignored), `target` is left as it was, and the system's error comes back.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes,
                                                           const AtomicWriteOptions& options = {});

}  // namespace veltrane::base
