/*
 * Edits the app entries of config.json. Each function reads the configuration, changes its apps or
 * hidden_apps in memory, and writes it back, passing any read or write error through unchanged.
 * Adding and hiding trim their input, while removing and restoring match it exactly.
 */
#include "src/apps/config.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "src/apps/apps.hpp"

namespace veltrane::helper {

namespace {

// An empty path counts as absent before the disk is touched, and a checking error counts as absent
// too.
bool anything_at(std::string_view path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(std::filesystem::path(std::string(path)), ec) && !ec;
}

bool has_app_id(const ComputerConfig& config, std::string_view id) {
  return std::any_of(config.apps.begin(), config.apps.end(), [&](const ConfiguredApp& app) { return app.id == id; });
}

}  // namespace

std::expected<ConfiguredApp, std::string> add_app(const std::filesystem::path& home, std::string_view name_text,
                                                  std::string_view path_text) {
  const std::string name(base::trim_white_space(name_text));
  const std::string path(base::trim_white_space(path_text));
  if (name.empty()) return std::unexpected("Give the app a name.");
  if (!anything_at(path)) return std::unexpected(fmt::format("Nothing is at {}.", path));
  auto config = read_computer_config(home);
  if (!config) return std::unexpected(config.error());
  // Paths are compared exactly after trimming, so another spelling of the same program's path is
  // not caught.
  if (std::any_of(config->apps.begin(), config->apps.end(), [&](const ConfiguredApp& app) { return app.path == path; })) {
    return std::unexpected(fmt::format("{} is already added.", name));
  }
  // A hidden path that is added again is unhidden, so it is never both added and hidden.
  std::erase(config->hidden_apps, path);

  // The slug keeps "my-" in front: name "Nuke Beta" gives "my-nuke-beta", then "my-nuke-beta-2"
  // when that id is taken.
  const std::string slug = app_slug("my-" + name);
  std::string id = slug;
  for (int n = 2; has_app_id(*config, id); ++n) id = fmt::format("{}-{}", slug, n);

  ConfiguredApp app{.id = id,
                    .name = name,
                    .path = path,
                    .version = version_token(base::to_valid_utf8(std::filesystem::path(path).stem().string())),
                    .args = {},
                    .env = {}};
  config->apps.push_back(app);
  if (auto written = write_computer_config(home, *config); !written) return std::unexpected(written.error());
  return app;
}

std::expected<void, std::string> hide_app(const std::filesystem::path& home, std::string_view key_text) {
  const std::string key(base::trim_white_space(key_text));
  if (key.empty()) return std::unexpected("Say which app to remove.");
  auto config = read_computer_config(home);
  if (!config) return std::unexpected(config.error());
  // Added apps with this path are deleted as the path is hidden, so it ends up only in
  // hidden_apps.
  std::erase_if(config->apps, [&](const ConfiguredApp& app) { return app.path == key; });
  if (std::find(config->hidden_apps.begin(), config->hidden_apps.end(), key) == config->hidden_apps.end()) {
    config->hidden_apps.push_back(key);
  }
  return write_computer_config(home, *config);
}

std::expected<void, std::string> remove_added_app(const std::filesystem::path& home, std::string_view id) {
  auto config = read_computer_config(home);
  if (!config) return std::unexpected(config.error());
  // Every entry with that id goes. When none matched, it is an error and nothing is written.
  if (std::erase_if(config->apps, [&](const ConfiguredApp& app) { return app.id == id; }) == 0) {
    return std::unexpected("That app was not added on this computer.");
  }
  return write_computer_config(home, *config);
}

std::expected<void, std::string> restore_app(const std::filesystem::path& home, std::string_view key) {
  auto config = read_computer_config(home);
  if (!config) return std::unexpected(config.error());
  // Every copy of the key is dropped. When none was present, it is an error and nothing is
  // written.
  if (std::erase(config->hidden_apps, std::string(key)) == 0) {
    return std::unexpected("That app is not removed on this computer.");
  }
  return write_computer_config(home, *config);
}

}  // namespace veltrane::helper
