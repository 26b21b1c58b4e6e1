#include "platform/temp_folder.hpp"

#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace veltrane::platform {

namespace fs = std::filesystem;

std::error_code check_private_folder(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    return std::make_error_code(std::errc::permission_denied);
  return {};
}

std::expected<fs::path, std::error_code> private_temp_folder(const Environment& environment) {
  // A relative value would name a folder under wherever this process happens to be.
  const auto full_path = [&](const char* name) -> std::optional<fs::path> {
    auto value = environment.get(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return fs::path(*value);
  };

  if (auto runtime = full_path("XDG_RUNTIME_DIR")) {
    // Made by the system for this account alone; never created here.
    if (!check_private_folder(*runtime)) return *runtime;
  }

  const fs::path base = full_path("TMPDIR").value_or("/tmp");
  const fs::path own = base / ("veltrane-" + std::to_string(::geteuid()));
  // mkdir never follows a link in the last part: one planted there makes it fail with EEXIST,
  // and the check below then refuses it.
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  if (auto refused = check_private_folder(own)) return std::unexpected(refused);
  return own;
}

}  // namespace veltrane::platform
