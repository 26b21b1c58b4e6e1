/*
 * Reads the account's folders from the given environment on each call: user_profile is a nonempty
 * HOME, and roaming_app_data is a nonempty XDG_CONFIG_HOME, else that profile plus ".config".
 */
#include "platform/known_folders.hpp"

namespace veltrane::platform {

std::optional<std::filesystem::path> SystemKnownFolders::roaming_app_data() const {
  // An empty XDG_CONFIG_HOME counts as unset, as the XDG rules say.
  if (auto xdg = environment_.get("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg);
  // With XDG_CONFIG_HOME unset and HOME=/home/a this gives /home/a/.config; with neither set,
  // nothing.
  if (auto home = user_profile()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> SystemKnownFolders::user_profile() const {
  if (auto home = environment_.get("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  return std::nullopt;
}

KnownFolders& system_known_folders() {
  static SystemKnownFolders folders(process_environment());
  return folders;
}

}  // namespace veltrane::platform
