// The account's known folders (the Windows known-folder service), behind an interface.
//
// On Linux the stand-ins are: the roaming application-data folder is $XDG_CONFIG_HOME, else
// ~/.config ($HOME/.config); the user profile is $HOME. A folder the system cannot give comes back
// as nothing; callers choose their own fallback. Tests use FakeKnownFolders
// (tests/support/fake_known_folders.hpp).
#pragma once

#include <filesystem>
#include <optional>

#include "platform/environment.hpp"

namespace veltrane::platform {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;

  // The roaming application-data folder, where per-account settings live.
  virtual std::optional<std::filesystem::path> roaming_app_data() const = 0;

  // The account's own folder.
  virtual std::optional<std::filesystem::path> user_profile() const = 0;
};

// The known folders of this account, read from `environment` on every call.
class SystemKnownFolders final : public KnownFolders {
 public:
  explicit SystemKnownFolders(const Environment& environment) : environment_(environment) {}
  std::optional<std::filesystem::path> roaming_app_data() const override;
  std::optional<std::filesystem::path> user_profile() const override;

 private:
  const Environment& environment_;
};

// The known folders of this account, from the process environment.
KnownFolders& system_known_folders();

}  // namespace veltrane::platform
