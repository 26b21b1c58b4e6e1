// The `update` command: asks every paired workspace which build it offers, takes the newest, and
// reports it (`--check`) or installs it in place of this program.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/http.hpp"
#include "platform/uninstall_entry.hpp"
#include "src/home/secret.hpp"
#include "src/update/self_update.hpp"

namespace veltrane::helper {

struct UpdateCommandServices {
  std::function<std::expected<std::filesystem::path, std::string>()> program = program_at_start;
  bool managed = false;
  SecretStores stores{};
  std::shared_ptr<const base::HttpClient> http;  // null: the process-wide API client
  SelfUpdateState* state = &self_update_state();
  platform::UninstallEntry* entry = &platform::system_uninstall_entry();
};

// Exit codes: 0 (nothing newer, reported, or installed), 1 (own path unknown, update failed), 2 (not paired).
int update_command(const std::filesystem::path& home, bool check, std::ostream& out, std::ostream& err,
                   const UpdateCommandServices& services);

}  // namespace veltrane::helper
