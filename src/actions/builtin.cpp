/*
 * Builds the manifest entries for the helper's built-in actions and merges them with the
 * workspace's Python entries. Each built-in comes from builtin, which writes id, name,
 * description, builtin: true, an optional hidden flag, interactive and the described inputs, in
 * that key order. list_offered_actions chooses which built-ins appear for a shared or personal
 * helper and where the Python entries go.
 */
#include "src/actions/builtin.hpp"

#include <initializer_list>

#include "src/actions/folders.hpp"

namespace veltrane::helper {

using json = nlohmann::ordered_json;

namespace {

// One described input: the key the job's inputs use, its label, its type (path, text or app), and
// whether it is required.
struct InputSpec {
  const char* key;
  const char* label;
  const char* type;
  bool required;
};

json builtin(const char* id, const char* name, const char* description, bool hidden,
             bool interactive, std::initializer_list<InputSpec> inputs) {
  json entry = {{"id", id}, {"name", name}, {"description", description}, {"builtin", true}};
  // hidden is written only when true, but interactive is always written, even as false.
  if (hidden) entry["hidden"] = true;
  entry["interactive"] = interactive;
  json described = json::array();
  for (const InputSpec& input : inputs) {
    described.push_back(json{{"key", input.key},
                             {"label", input.label},
                             {"type", input.type},
                             {"required", input.required}});
  }
  entry["inputs"] = std::move(described);
  return entry;
}

json folders_list() {
  return builtin("folders.list", "List folders",
                 "Answers the subfolders of a folder on this computer, names only.", true, false,
                 {{"path", "Folder", "path", false}});
}

json relay_fetch() {
  return builtin("relay.fetch", "Relay a call",
                 "Makes one HTTP call from this computer and answers what came back.", true, false,
                 {{"url", "Address", "text", true}});
}

json folders_pick() {
  return builtin("folders.pick", "Choose a folder",
                 "Opens this computer's own folder dialog and answers the folder picked.", true,
                 true, {{"path", "Start in", "path", false}});
}

json code_open() {
  return builtin("code.open", "Open in a coding tool",
                 "Opens a task's repository in a coding tool on this computer, with its prompt.",
                 true, true, {{"url", "Link", "text", true}});
}

json open_entry() {
  return builtin("open", "Open a file or folder",
                 "Opens a file or folder on this computer in its default app.", false, true,
                 {{"path", "Path", "path", true}});
}

json launch_entry() {
  return builtin("launch", "Launch an app", "Starts an app on this computer with the task's context.",
                 false, true, {{"app", "App", "app", true}, {"path", "File", "path", false}});
}

// Only a literal JSON true counts: a missing key, a non-object entry, or a value such as "true" or
// 1 leaves the entry offered to a shared helper.
bool is_interactive(const json& entry) {
  if (!entry.is_object()) return false;
  auto found = entry.find("interactive");
  return found != entry.end() && *found == json(true);
}

}  // namespace

std::vector<json> list_offered_actions(std::size_t app_count, bool shared,
                                       const std::vector<json>& python_entries) {
  // This block heads the shared list and is reused as the middle block of the personal list.
  std::vector<json> first = {folders_list(), relay_fetch()};
  if (shared) {
    for (const json& entry : python_entries) {
      if (!is_interactive(entry)) first.push_back(entry);
    }
    return first;
  }
  // folders.pick is appended to that middle block, so it lands after relay.fetch and before the
  // Python entries.
  if (window_provider() != nullptr) first.push_back(folders_pick());
  std::vector<json> answer = {code_open(), open_entry()};
  // For example, app_count 2 with no window provider gives code.open, open, launch, folders.list,
  // relay.fetch, then the Python entries.
  if (app_count != 0) answer.push_back(launch_entry());
  answer.insert(answer.end(), first.begin(), first.end());
  answer.insert(answer.end(), python_entries.begin(), python_entries.end());
  return answer;
}

}  // namespace veltrane::helper
