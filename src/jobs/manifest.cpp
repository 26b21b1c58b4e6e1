/*
 * Builds and publishes the manifest that tells a workspace what this computer offers, and writes
 * the log lines about storage roots and the workspace's actions. build_manifest reads the offer's
 * shared lists by dereferencing them, so `offered` and `actions` must not be null (ComputerOffer
 * defaults them to empty lists). publish_manifest sends that document first, then uploads each
 * icon the answer asks for. canonical_program_path turns a program path into an absolute one with
 * every link resolved.
 */
#include "src/jobs/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/runtime_traits.hpp"
#include "src/home/log.hpp"

namespace veltrane::helper {

namespace {

std::string text_or(const base::Json& object, const char* key, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

std::string describe_seen_roots(const std::vector<std::string>& root_names) {
  // An empty list gets a sentence of its own instead of an empty join.
  if (root_names.empty()) return "no storage roots seen";
  std::vector<std::string> shown;
  // The names come from the workspace, so each is escaped before it can reach a log line.
  for (const std::string& name : root_names) shown.push_back(escape_log_text(name));
  return fmt::format("storage roots seen: {}", fmt::join(shown, ", "));
}

base::Json build_manifest(const ComputerOffer& offer, bool shared, std::string_view hostname,
                          const BuiltinActionsLister& list_builtin_actions) {
  base::Json manifest = base::Json::object();
  manifest["version"] = std::string(kApiHelperVersion);
  manifest["hostname"] = std::string(hostname);
  manifest["os"] = std::string(platform::kHostRuntimeTraits.os);
  manifest["arch"] = std::string(platform::kHostRuntimeTraits.arch);
  base::Json apps = base::Json::array();
  for (const auto& app : *offer.offered) apps.push_back(app_to_json(app));
  manifest["apps"] = std::move(apps);
  // Without a lister, `actions` is an empty array.
  manifest["actions"] = list_builtin_actions ? list_builtin_actions(*offer.offered, shared, *offer.actions)
                                             : base::Json::array();
  base::Json roots = base::Json::array();
  for (const auto& root : offer.roots) roots.push_back(root);
  manifest["roots"] = std::move(roots);
  base::Json mounts = base::Json::array();
  for (const auto& mount : offer.mounts) mounts.push_back(mount_to_json(mount));
  manifest["mounts"] = std::move(mounts);
  return manifest;
}

ApiResult<void> publish_manifest(const ApiClient& client, const std::filesystem::path& home, const base::Json& manifest,
                                 const IconReader& read_icon) {
  auto answer = client.put_manifest(manifest);
  if (!answer) return std::unexpected(answer.error());
  // An answer that is not an object, or that has no `missing_icons` array, still counts as
  // success: there is simply nothing more to send.
  if (!answer->is_object()) return {};
  auto missing = answer->find("missing_icons");
  if (missing == answer->end() || !missing->is_array()) return {};
  for (const auto& id : *missing) {
    // Ids that are not strings are skipped; a null read_icon skips every icon.
    if (!id.is_string() || !read_icon) continue;
    auto png = read_icon(home, id.get<std::string>());
    if (!png) continue;
    // A failed icon upload costs only a log line; the loop goes on and the function still
    // succeeds.
    if (auto sent = client.put_icon(id.get<std::string>(), std::move(*png)); !sent) {
      log_message(fmt::format("Could not hand the workspace an app's picture: {}", escape_log_text(sent.error().text())));
    }
  }
  return {};
}

std::expected<std::filesystem::path, std::string> canonical_program_path(const std::filesystem::path& path) {
  // Opened first, as the system's final-path query needs an open file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The open's errno becomes the text, for example "No such file or directory" for ENOENT.
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  ::close(fd);
  std::error_code error;
  // Fails for a missing path as well, with the error's message as the text.
  auto canonical = std::filesystem::canonical(path, error);
  if (error) return std::unexpected(error.message());
  return canonical;
}

void log_action_problems(const PythonActions& actions, bool shared) {
  for (const auto& problem : actions.errors) {
    // A reading that failed as a whole names no file.
    std::string file = text_or(problem, "file", "");
    if (file.empty()) file = "the actions folder";
    log_message(fmt::format("Skipped {}: {}", escape_log_text(file), escape_log_text(text_or(problem, "error", ""))));
  }
  // A helper that is not shared logs only the reading problems.
  if (!shared) return;
  for (const auto& action : actions.entries) {
    if (!action.is_object()) continue;
    auto interactive = action.find("interactive");
    // Only a true boolean counts; a missing flag or a string "true" is not reported.
    if (interactive != action.end() && interactive->is_boolean() && interactive->get<bool>()) {
      log_message(fmt::format("Not offered: {} opens a window, and this helper is shared.",
                              escape_log_text(text_or(action, "id", ""))));
    }
  }
}

}  // namespace veltrane::helper
