// The self-update's shared decisions: where an update goes, which offered build is taken, how
// versions compare, which version the installed program has, whether a newer build waits to take
// over, the update record (`update.json` in the helper home) and the removal of the build that an
// update left behind. The `update` command, the watcher and the run loop use them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "src/update/offer.hpp"

namespace veltrane::helper {

// This build's version, the one offers are compared against.
inline constexpr std::string_view kOwnVersion = "0.2.27";

// Where an update would go: the program itself ("binary"), the desktop app's copy ("app"), or
// nowhere (a managed helper without the app's uninstaller beside it; kind "binary").
struct UpdateTarget {
  std::optional<std::filesystem::path> path;
  std::string kind = "binary";
};
UpdateTarget update_target(const std::filesystem::path& program, bool managed);

// The process-wide state of the self-update: the version this process put in place, the
// remembered version of the installed program (by the file's modification time) and the version
// the installed program had when `run` started. The program uses the one instance of
// `self_update_state()`; tests make their own.
class SelfUpdateState {
 public:
  // How long the installed program may take to print its version.
  explicit SelfUpdateState(std::chrono::milliseconds version_limit = std::chrono::seconds(10))
      : version_limit_(version_limit) {}

  std::string pending_update_version() const;
  void set_pending_update_version(std::string version);

  // The installed program's version: this build's own at first sight of the file, then, whenever
  // the file's time changes, the second word of what `{path} --version` prints (the remembered
  // version stays when it cannot be run, prints fewer than two words or overruns its limit).
  // None when the file's time cannot be read.
  std::optional<std::string> installed_version(const std::filesystem::path& path);

  // The installed app's program version at the first call (none without the app's uninstaller
  // beside the program); later calls answer the first value.
  std::optional<std::string> installed_version_baseline(const std::filesystem::path& program);
  std::optional<std::string> newer_installed_version(const std::filesystem::path& program);
  bool newer_build_in_place(const std::filesystem::path& program);
  // Newer than this build, than the version this process put in place and than the installed app.
  bool offer_is_newer(const std::filesystem::path& program, std::string_view offered);

 private:
  std::chrono::milliseconds version_limit_;
  mutable std::mutex pending_mutex_;
  std::string pending_;
  std::mutex installed_mutex_;
  std::optional<std::filesystem::file_time_type> installed_time_;
  std::string installed_;
  std::once_flag baseline_once_;
  std::optional<std::string> baseline_;
};

SelfUpdateState& self_update_state();

// Whether the desktop app's uninstaller lies beside the program (the helper is the app's copy).
bool has_app_uninstaller(const std::filesystem::path& program);

// update.json: a missing, unreadable or non-object file reads as {}.
base::Json read_update_json(const std::filesystem::path& home);
// Sets `checked` to the seconds since 1970 and writes the record in place.
void record_update_check(const std::filesystem::path& home);
// Drops `version` and `folder`; an empty record removes the file.
void clear_staged_update(const std::filesystem::path& home);

// Deletes "{name}.old" beside the program, unless the running program is that file (an update
// was applied in this process); failures are ignored.
void remove_old_binary(const std::filesystem::path& program);
// The same with the running program's file given: a path or a link to it.
void remove_old_binary(const std::filesystem::path& program, const std::filesystem::path& running);

// The program's file name ("veltrane-helper" when the path has none).
std::string program_file_name(const std::filesystem::path& program);

// The program's canonical path and arguments, noted once when the process starts: after an update
// the running file is "{name}.old", so a later look at the running executable would find that.
void note_program_at_start(const std::vector<std::string>& args);
std::expected<std::filesystem::path, std::string> program_at_start();
// The arguments after the program's name, as the process got them.
std::vector<std::string> arguments_at_start();

}  // namespace veltrane::helper
