// The four changes the `apps` commands make to the computer configuration's app list: adding a
// program as an app of its own, taking an app off the list (deleting an added app, or recording a
// found one's path in `hidden_apps`), and putting a removed app back.
//
// Each reads `config.json`, changes it in memory and writes it whole; on every error the file is
// left as it was. Two commands at once can overwrite each other's change.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/home/config.hpp"

namespace veltrane::helper {

// Adds the program at `path` (trimmed; something must exist there) as an app called `name`
// (trimmed, not empty), with the id "my-" and the name as a slug (numbered from "-2" when taken)
// and the version from the program's file name; takes the path out of `hidden_apps`. Errors: "Give
// the app a name.", "Nothing is at {path}.", "{name} is already added." and the configuration's.
std::expected<ConfiguredApp, std::string> add_app(const std::filesystem::path& home, std::string_view name,
                                                  std::string_view path);

// Records `key` (a program path, trimmed) in `hidden_apps` once and deletes the added apps with
// that path; writes the file even when nothing changed. Errors: "Say which app to remove." and
// the configuration's.
std::expected<void, std::string> hide_app(const std::filesystem::path& home, std::string_view key);

// Deletes the added apps whose id is `id` exactly (not trimmed). Errors: "That app was not added
// on this computer." and the configuration's.
std::expected<void, std::string> remove_added_app(const std::filesystem::path& home, std::string_view id);

// Takes `key` exactly (not trimmed) out of `hidden_apps`. Errors: "That app is not removed on this
// computer." and the configuration's.
std::expected<void, std::string> restore_app(const std::filesystem::path& home, std::string_view key);

}  // namespace veltrane::helper
