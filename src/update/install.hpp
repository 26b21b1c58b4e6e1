// Installing an offered build: the download, its SHA-256 and minisign checks against the release
// key built into the program, the swap of the program file (the previous build kept as
// "{name}.old"), the watcher's periodic check, and the exit into the new build.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/uninstall_entry.hpp"
#include "src/update/self_update.hpp"
#include "src/workspace/api.hpp"

namespace veltrane::helper {

// A build may be as large as an update download may be (200 MiB).
inline constexpr std::size_t kBuildLimit = base::AnswerLimits{}.update_download;
inline constexpr std::size_t kSignatureLimit = 4'096;
// Exit code of a helper that ends for an update under the service: its manager starts it again.
inline constexpr int kExitForUpdate = 75;

inline constexpr int kMaxUpdateRedirects = 10;

// GET `address` (600 s for the whole call, user agent "veltrane-helper/0.2.27"), at most `limit`
// bytes of answer. Redirects are followed as the helper API client follows them: at most 10 hops,
// each to an address `redirect_target` allows; no credentials are ever sent.
std::expected<std::string, std::string> download_bytes(const std::string& address, std::size_t limit);

// The address a redirect from `from` with `location` leads to (resolved, without its fragment),
// or none when it may not be followed: not http(s), down from https to plain http, or plain http
// to another computer.
std::optional<std::string> redirect_target(std::string_view from, std::string_view location);

// Downloads, checks and puts the chosen build at `target`; on any failure the file at `target` is
// left as it was. `release_key` is the minisign public key in its text form.
std::expected<void, std::string> install_update(const ChosenUpdate& update, const std::filesystem::path& target,
                                                std::string_view release_key);

// install_update with the built-in release key; for the app's copy the uninstall entry's version
// follows when it has one; on success the state's pending version is the chosen one.
std::expected<void, std::string> apply_update(const UpdateTarget& target, const ChosenUpdate& update,
                                              SelfUpdateState& state = self_update_state(),
                                              platform::UninstallEntry& entry = platform::system_uninstall_entry());

struct UpdateCheck {
  enum class Outcome { nothing, check_failed, update_failed };
  Outcome outcome = Outcome::nothing;
  std::string text;
};

// The watcher's check: asks the workspace, notes the check in update.json, and applies a newer
// offer unless another watcher of this process is applying one.
UpdateCheck check_for_update(const ApiClient& client, const std::filesystem::path& home,
                             const std::filesystem::path& program, bool managed,
                             SelfUpdateState& state = self_update_state(),
                             platform::UninstallEntry& entry = platform::system_uninstall_entry());

// Under the service (VELTRANE_HELPER_SERVICE set): 75, starting nothing. Otherwise starts the
// program with this process's arguments, environment and standard streams, in this process group,
// without waiting: 0, or 1 (logged) when it cannot start.
int restart_updated_helper(const std::filesystem::path& program,
                           const platform::Environment& environment = platform::process_environment());

// restart_updated_helper; when the new build cannot be started (1), "{name}.old" is put back in
// place of the program and the log says so. Gives restart_updated_helper's code.
int restart_or_roll_back(const std::filesystem::path& program,
                         const platform::Environment& environment = platform::process_environment());

// Marks every status file of this process stopped, gives up the agents locks, starts the new build
// (restart_or_roll_back) and ends the process with its code.
[[noreturn]] void exit_after_update(const std::filesystem::path& home, const std::filesystem::path& program);

}  // namespace veltrane::helper
