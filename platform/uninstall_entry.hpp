// The desktop app's uninstall entry, whose `DisplayVersion` the self-update keeps in step with the
// app's program. This system keeps no such entry: the system implementation finds none, so the
// version is never set here; tests give a fake.
#pragma once

#include <string_view>

namespace veltrane::platform {

class UninstallEntry {
 public:
  virtual ~UninstallEntry() = default;
  // Whether the entry exists and already has a DisplayVersion.
  virtual bool has_display_version() = 0;
  // Sets DisplayVersion; failures are ignored.
  virtual void set_display_version(std::string_view version) = 0;
};

UninstallEntry& system_uninstall_entry();

}  // namespace veltrane::platform
