// Atomic file writes: the one way the program replaces a file it owns.
//
// The new content goes to a temporary file beside the target and is then renamed over it, so a
// reader sees either the old or the new content, never a mix. The temporary file has a fresh
// random name (".NAME.<16 hex digits>.tmp") and is created exclusively and never through a link:
// a file or link that another program planted beside the target can neither receive the bytes nor
// redirect them. Nothing is synced to the disk beyond what closing the file does. Thread-safe:
// concurrent writers of one target never share a temporary file; the later rename wins.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/process.hpp"

namespace veltrane::base {

struct AtomicWriteOptions {
  // Create the file with mode 0600 (owner read and write only), for secrets and tokens. Otherwise
  // the file is created with 0666 less the umask.
  bool secret = false;
  // Replace a file that is at the target. False: the write fails with "file exists" when anything
  // is at the target (of processes racing to create one file, exactly one succeeds).
  bool replace = true;
};

// A temporary file created beside a target, open for writing; removed again unless kept.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { discard(); }

  // Creates ".NAME.<random>.tmp" in the target's folder with O_CREAT|O_EXCL|O_NOFOLLOW (a name
  // taken by anything is never opened: another random name is tried a few times).
  static std::expected<TemporaryFile, std::error_code> create_beside(const std::filesystem::path& target,
                                                                     bool secret = false);

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  std::expected<void, std::error_code> write(std::string_view bytes);
  // Closes the file and moves it to `target` (renamed over it, or linked there when `replace` is
  // false); on failure the temporary file is removed and `target` is left as it was.
  std::expected<void, std::error_code> finish(const std::filesystem::path& target, bool replace = true);
  // Closes and removes the file (nothing when already finished or discarded).
  void discard() noexcept;

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

// A fresh random temporary name for `target_name` (a file name, no folder):
// ".NAME.<16 lower-case hex digits>.tmp". For a caller that creates the file itself (relative to
// an opened folder); it must do so with O_CREAT|O_EXCL|O_NOFOLLOW.
std::string temporary_file_name(std::string_view target_name);

// True for a name that TemporaryFile gives: ".NAME.<16 lower-case hex digits>.tmp".
bool is_temporary_file_name(std::string_view file_name);

// Writes `bytes` to a fresh temporary file beside `target`, then renames it over `target`. The
// target's folder must exist. On failure the temporary file is removed (a failure to remove it is
// ignored), `target` is left as it was, and the system's error comes back.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes,
                                                           const AtomicWriteOptions& options = {});

// Removes the leftovers of writes that a crash interrupted: entries of `folder` (not of its
// sub-folders) whose name is a temporary file name and that were last changed more than `max_age`
// ago. Links are removed as links, folders are left alone. Returns how many were removed; a folder
// that cannot be read removes nothing.
std::size_t remove_stale_temporary_files(const std::filesystem::path& folder,
                                         std::chrono::seconds max_age = std::chrono::hours(24));

}  // namespace veltrane::base
