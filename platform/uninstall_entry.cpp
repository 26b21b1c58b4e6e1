/*
 * Gives one process-wide system uninstall entry that reports no DisplayVersion and silently drops
 * every version it is given.
 */
#include "platform/uninstall_entry.hpp"

namespace veltrane::platform {

namespace {

class NoUninstallEntry final : public UninstallEntry {
 public:
  bool has_display_version() override { return false; }
  void set_display_version(std::string_view) override {}
};

}  // namespace

UninstallEntry& system_uninstall_entry() {
  static NoUninstallEntry entry;
  return entry;
}

}  // namespace veltrane::platform
