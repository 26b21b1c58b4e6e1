/*
 * Runs the apps subcommands against the computer configuration in the helper home. Listing builds
 * the list without workspace apps and marks hidden paths as removed instead of leaving them out.
 * Add, remove and restore work out what the user typed and hand the change to the configuration
 * functions. Remove and restore first look the text up as an id in a freshly built list, and then
 * fall back to treating it as a path.
 */
#include "src/apps/commands.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "src/apps/config.hpp"

namespace veltrane::helper {

namespace {

// An unreadable configuration counts as empty here, so id lookups still see the found apps.
ComputerConfig config_or_empty(const std::filesystem::path& home) {
  auto config = read_computer_config(home);
  return config ? std::move(*config) : ComputerConfig{};
}

std::string row(const App& app, std::string_view state) {
  return fmt::format("{} {} {} {}", base::pad_end(app.id, 24), base::pad_end(app.name, 28), base::pad_end(state, 10),
                     app.path);
}

int list(const CommandContext& context, const AppDiscovery& discovery) {
  auto read = read_computer_config(context.home);
  if (!read) {
    context.err << read.error() << '\n';
    return 1;
  }
  const ComputerConfig config = std::move(*read);
  // A null workspace list leaves workspace patterns out.
  const std::vector<App> apps = list_apps(context.home, config.apps, nullptr, discovery);
  if (apps.empty()) {
    context.out << fmt::format("No apps found. Add your own under \"apps\" in {}\n",
                               (context.home / "config.json").string());
    return 0;
  }
  for (const App& app : apps) {
    // A hidden entry must equal the app's path exactly as stored to mark it removed.
    const bool removed =
        std::find(config.hidden_apps.begin(), config.hidden_apps.end(), app.path) != config.hidden_apps.end();
    context.out << row(app, removed ? "removed" : app.source) << '\n';
  }
  return 0;
}

int add(const CommandContext& context, const AppsAdd& command) {
  // Without a given name, the file stem is used: "/Applications/Foo.app" gives "Foo".
  const std::string name =
      command.name ? *command.name : base::to_valid_utf8(std::filesystem::path(command.path).stem().string());
  auto added = add_app(context.home, name, command.path);
  if (!added) {
    context.err << added.error() << '\n';
    return 1;
  }
  context.out << fmt::format("Added {} as {}.\n", added->name, added->id);
  return 0;
}

int remove(const CommandContext& context, const AppsRemove& command, const AppDiscovery& discovery) {
  const std::string& text = command.id;
  auto config = read_computer_config(context.home);
  if (!config) {
    context.err << config.error() << '\n';
    return 1;
  }
  std::expected<void, std::string> done;
  const bool added_here = std::any_of(config->apps.begin(), config->apps.end(),
                                      [&](const ConfiguredApp& app) { return app.id == text; });
  std::error_code ec;
  // An added id is deleted outright. Otherwise a listed id or an existing path is hidden by path,
  // and only when all of these fail is the text reported as unknown.
  if (added_here) {
    done = remove_added_app(context.home, text);
  } else if (auto path = find_listed_app_path(context.home, text, discovery)) {
    done = hide_app(context.home, *path);
  } else if (!text.empty() && std::filesystem::exists(std::filesystem::path(text), ec) && !ec) {
    done = hide_app(context.home, text);
  } else {
    done = std::unexpected(fmt::format("This computer has no app called {}. See veltrane-helper apps list.", text));
  }
  if (!done) {
    context.err << done.error() << '\n';
    return 1;
  }
  context.out << fmt::format("Removed {}.\n", text);
  return 0;
}

int restore(const CommandContext& context, const AppsRestore& command, const AppDiscovery& discovery) {
  const std::string& text = command.id;
  // Falling back to the raw text lets a path that no longer produces an app still be put back by
  // typing the path.
  const std::string key = find_listed_app_path(context.home, text, discovery).value_or(text);
  if (auto done = restore_app(context.home, key); !done) {
    context.err << done.error() << '\n';
    return 1;
  }
  context.out << fmt::format("Put {} back.\n", text);
  return 0;
}

}  // namespace

std::optional<std::string> find_listed_app_path(const std::filesystem::path& home, std::string_view text,
                                                const AppDiscovery& discovery) {
  for (const App& app : list_apps(home, config_or_empty(home).apps, nullptr, discovery)) {
    if (app.id == text) return app.path;
  }
  return std::nullopt;
}

int apps_handler(const CommandContext& context, const AppsCli& command) {
  // The folders and discovery live on this frame and are passed by pointer; they last for the
  // whole command.
  const platform::SystemKnownFolders folders(context.environment);
  const AppDiscovery discovery{.environment = &context.environment, .known_folders = &folders};
  if (!command.command) return list(context, discovery);
  return std::visit(base::Overloaded{[&](const AppsList&) { return list(context, discovery); },
                               [&](const AppsAdd& c) { return add(context, c); },
                               [&](const AppsRemove& c) { return remove(context, c, discovery); },
                               [&](const AppsRestore& c) { return restore(context, c, discovery); }},
                    *command.command);
}

}  // namespace veltrane::helper
