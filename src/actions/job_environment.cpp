/*
 * Assembles the environment for a job's child in layers. The base environment comes first, then
 * the context's configured variables, then the caller's extra variables, each replacing earlier
 * names. The VELTRANE_* variables come last, taken from the context and the job record.
 * set_job_variable leaves a name untouched when the value is missing, non-text or empty, so a
 * later call overrides an earlier one only when it carries text. That is how the board's own id
 * and name replace the task's board fields.
 */
#include "src/actions/job_environment.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/text.hpp"

namespace veltrane::helper {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The member at `keys` below `object`; null when any step is missing or not an object.
const json& member_at_path(const json& object, std::initializer_list<const char*> keys) {
  // Each key is looked up in the result of the previous step.
  const json* at = &object;
  for (const char* key : keys) at = &base::json_member(*at, key);
  return *at;
}

}  // namespace

void set_job_variable(EnvironmentMap& environment, std::string_view name, const json& value) {
  // Only non-empty text sets a variable, so an earlier value of the same name survives a missing
  // field.
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return;
  std::string text = value.get<std::string>();
  // Environment entries end at the first NUL, so "a\0b" is stored as "ab" rather than being cut to
  // "a".
  std::erase(text, '\0');
  environment.insert_or_assign(std::string(name), std::move(text));
}

EnvironmentMap build_job_environment(const JobRecord& job, const JobContext& context,
                                     const EnvironmentMap& extra,
                                     const platform::KnownFolders& folders) {
  EnvironmentMap environment = build_base_environment();
  // extra is applied after the context's variables, so an app's own variables win over the
  // computer's configured ones.
  for (const auto& [name, value] : context.env) environment.insert_or_assign(name, value);
  for (const auto& [name, value] : extra) environment.insert_or_assign(name, value);

  set_job_variable(environment, "VELTRANE_URL", context.workspace_url);
  set_job_variable(environment, "VELTRANE_HELPER_ID", context.helper_id);
  set_job_variable(environment, "VELTRANE_JOB_ID", member_at_path(job, {"id"}));
  set_job_variable(environment, "VELTRANE_REQUESTED_BY",
                   member_at_path(job, {"context", "requested_by", "name"}));
  set_job_variable(environment, "VELTRANE_TASK_ID", member_at_path(job, {"context", "task", "id"}));
  set_job_variable(environment, "VELTRANE_TASK_KEY", member_at_path(job, {"context", "task", "key"}));
  set_job_variable(environment, "VELTRANE_TASK_TITLE", member_at_path(job, {"context", "task", "title"}));
  set_job_variable(environment, "VELTRANE_BOARD_ID", member_at_path(job, {"context", "task", "board_id"}));
  set_job_variable(environment, "VELTRANE_BOARD_NAME",
                   member_at_path(job, {"context", "task", "board_name"}));
  // Set after the task's board_id, so a filled board id replaces it.
  set_job_variable(environment, "VELTRANE_BOARD_ID", member_at_path(job, {"context", "board", "id"}));
  // A folder that is blank after trimming sets nothing; otherwise "~" is expanded and the native
  // path is made valid UTF-8 before it is stored.
  if (const json& folder = member_at_path(job, {"folder"}); folder.is_string()) {
    const std::string_view trimmed = base::trim_white_space(folder.get_ref<const std::string&>());
    if (!trimmed.empty()) {
      set_job_variable(environment, "VELTRANE_FOLDER",
                       base::to_valid_utf8(expand_home(trimmed, folders).native()));
    }
  }
  // Applied last, so a filled board name replaces the task's board_name.
  set_job_variable(environment, "VELTRANE_BOARD_NAME", member_at_path(job, {"context", "board", "name"}));
  return environment;
}

}  // namespace veltrane::helper
