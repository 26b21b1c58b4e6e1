#include "src/home/migration.hpp"

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "src/home/address.hpp"
#include "src/home/config.hpp"
#include "src/home/config_record.hpp"
#include "src/home/workspace_config.hpp"

namespace veltrane::helper {

using base::Json;

namespace {

// The member as trimmed text, or empty when it is missing or not a text.
std::string old_text(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return std::string(base::trim_white_space(it->get_ref<const std::string&>()));
}

// The member as an object of texts, or empty when it is missing or not one.
std::map<std::string, std::string> old_roots(const Json& value) {
  std::map<std::string, std::string> roots;
  const auto it = value.find("roots");
  if (it == value.end() || !it->is_object()) return {};
  for (const auto& [name, folder] : it->items()) {
    if (!folder.is_string()) return {};
    roots[name] = folder.get<std::string>();
  }
  return roots;
}

bool exists_any(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

std::string system_message(const std::error_code& ec) { return ec.message(); }

}  // namespace

std::expected<std::optional<WorkspaceFolder>, std::string> migrate_legacy_layout(const std::filesystem::path& home) {
  const auto file = home / "config.json";
  // A file that cannot be read or is no JSON holds no pairing this can move: it is left as it is,
  // and the commands that need the computer configuration report it, naming the file.
  auto text = read_config_text(file);
  if (!text || !*text) return std::optional<WorkspaceFolder>{};
  auto doc = base::parse_json_document(**text);
  if (!doc) return std::optional<WorkspaceFolder>{};
  const Json& old = doc->value;

  const std::string address = old_text(old, "workspace");
  if (address.empty() && old_text(old, "helper_id").empty()) return std::optional<WorkspaceFolder>{};

  const WorkspaceFolder folder = workspace_folder(home, address);
  auto current = read_workspace_config(folder);
  if (!current) return std::unexpected(current.error());

  if (current->helper_id.empty() && !address.empty()) {
    WorkspaceConfig moved;
    moved.workspace = address;
    moved.helper_id = old_text(old, "helper_id");
    moved.name = old_text(old, "name");
    moved.mode = old_text(old, "mode");
    moved.secret_store = old_text(old, "secret_store");
    moved.actions = old_text(old, "actions");
    moved.roots = old_roots(old);

    std::error_code ec;
    const auto old_secret = home / "secret";
    if (moved.secret_store == "file" && std::filesystem::is_regular_file(old_secret, ec) &&
        !exists_any(folder.dir / "secret")) {
      std::filesystem::create_directories(folder.dir, ec);
      if (ec) return std::unexpected(fmt::format("could not create {}: {}", folder.dir.string(), system_message(ec)));
      std::filesystem::rename(old_secret, folder.dir / "secret", ec);
      if (ec) return std::unexpected(fmt::format("could not move the secret: {}", system_message(ec)));
    }

    const auto old_actions = home / "actions";
    if (moved.actions.empty() && std::filesystem::is_directory(old_actions, ec)) {
      // When the folder cannot be moved, the workspace keeps using it where it is.
      std::filesystem::create_directories(folder.dir, ec);
      bool kept_in_place = static_cast<bool>(ec) || exists_any(folder.dir / "actions");
      if (!kept_in_place) {
        std::filesystem::rename(old_actions, folder.dir / "actions", ec);
        kept_in_place = static_cast<bool>(ec);
      }
      if (kept_in_place) moved.actions = old_actions.string();
    }

    if (auto written = write_workspace_config(folder, moved); !written) return std::unexpected(written.error());
  }

  std::error_code ignored;
  std::filesystem::remove(home / "status.json", ignored);

  auto computer = computer_config_from_json(*doc);
  if (!computer) {
    // The default record would drop the user's apps, variables and Python settings for good:
    // keep the older file beside the new one first.
    auto kept = base::write_file_atomically(home / "config.json.old", **text);
    if (!kept) {
      return std::unexpected(
          fmt::format("could not write {}: {}", (home / "config.json.old").string(), kept.error().message()));
    }
    computer = ComputerConfig{};
  }
  if (auto written = write_computer_config(home, *computer); !written) return std::unexpected(written.error());
  return std::optional<WorkspaceFolder>(folder);
}

}  // namespace veltrane::helper
