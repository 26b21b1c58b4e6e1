/*
 * Runs one claimed job's action. run_action first settles the job's folder, resolving it through
 * the storage roots into a copy of the job when needed. It then dispatches by action name:
 * relay.fetch, folders.list and the window-opening built-ins go to their own handlers, and every
 * other name goes to run_python. run_python checks the name against the workspace's Python
 * actions, refuses interactive ones on a shared helper, builds the environment, resolves path
 * inputs in a copy of the job and hands that copy to run_python_action.
 */
#include "src/actions/actions.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "src/actions/folders.hpp"
#include "src/actions/job_environment.hpp"
#include "src/actions/python.hpp"
#include "src/actions/relay.hpp"
#include "src/actions/texts.hpp"

namespace veltrane::helper {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The Python entry of `id` among the workspace's actions, or null.
const json* python_entry(const PythonActions& actions, std::string_view id) {
  // Linear scan where the first entry whose id is a string equal to `id` wins, so a later entry
  // with the same id is never used.
  for (const json& entry : actions.entries) {
    if (const json& entry_id = base::json_member(entry, "id"); entry_id.is_string() && entry_id == id) {
      return &entry;
    }
  }
  return nullptr;
}

JobOutcome run_python(const JobRecord& job, const JobContext& context, const std::string& name,
                      const ActionServices& services) {
  // A context without actions gets an empty set, so every name then fails the index check below.
  static const PythonActions kNoActions;
  const PythonActions& actions = context.actions ? *context.actions : kNoActions;
  // The index alone decides whether the action is known; the entry may still be null, and then
  // neither the interactive check nor the path-input resolution runs.
  if (!actions.index.contains(name)) {
    return JobOutcome::failure(
        fmt::format("This helper does not know the action {}", quoted_form(name)));
  }
  const json* entry = python_entry(actions, name);
  // A shared helper may run as a service under the computer's most powerful account: nothing it
  // runs may put a window in front of whoever sits at the computer.
  if (context.shared && entry && base::json_member(*entry, "interactive") == json(true)) {
    return JobOutcome::failure("A shared helper never opens windows");
  }

  EnvironmentMap environment = build_job_environment(job, context, {}, *services.known_folders);
  add_python_path(environment, context.setup.package_folder);
  // An absent or empty token leaves the built environment as it is.
  if (auto token = base::json_text_member(job, "run_token"); token && !token->empty()) {
    environment.insert_or_assign("VELTRANE_API_TOKEN", *token);
  }

  // The job is copied so that path inputs and roots can be rewritten without touching the caller's
  // record.
  JobRecord prepared = job;
  if (entry) {
    const json& described = base::json_member(*entry, "inputs");
    if (described.is_array()) {
      for (const json& input : described) {
        const json& key = base::json_member(input, "key");
        // Only inputs described with a non-empty string key and type "path" are resolved;
        // undescribed inputs, and blank or non-string values, pass through unchanged.
        if (!key.is_string() || key.get_ref<const std::string&>().empty() ||
            base::json_member(input, "type") != json("path")) {
          continue;
        }
        const std::string& input_key = key.get_ref<const std::string&>();
        const json& value = base::json_member(base::json_member(prepared, "inputs"), input_key);
        if (!value.is_string() || base::trim_white_space(value.get_ref<const std::string&>()).empty()) {
          continue;
        }
        auto resolved = common::resolve_root_path(value.get_ref<const std::string&>(),
                                                  context.roots, context.shared, false);
        if (!resolved) {
          // The first path input that does not resolve ends the job, and the failure names its
          // key.
          return JobOutcome::failure(fmt::format("{}: {}", input_key, resolved.error().message));
        }
        prepared["inputs"][input_key] = base::path_text(*resolved);
      }
    }
  }
  // The job's own roots are replaced by this computer's before the Python action sees them.
  prepared["roots"] = common::roots_to_json(context.roots);
  return run_python_action(context.setup, actions, prepared, environment, context.reporter,
                           context.stop, services.python, *services.known_folders);
}

}  // namespace

JobOutcome run_action(const JobRecord& job, const JobContext& context,
                      const ActionServices& services) {
  // The job's folder. A root reference always becomes this computer's folder; a shared helper
  // also checks every other folder against its roots, since it reaches nothing outside them.
  JobRecord settled;
  // current points at the caller's job until the folder must be rewritten; only then is the job
  // copied into settled, so a job whose folder is left alone is never copied.
  const JobRecord* current = &job;
  if (auto folder = base::json_text_member(job, "folder")) {
    const std::string_view trimmed = base::trim_white_space(*folder);
    // A personal helper resolves only root references and passes any other folder through
    // unchanged, while a shared helper sends every non-blank folder through resolve_root_path and
    // fails the job if it does not resolve.
    if (!trimmed.empty() && (context.shared || common::parse_root_reference(trimmed))) {
      auto resolved = common::resolve_root_path(trimmed, context.roots, context.shared, true);
      if (!resolved) {
        return JobOutcome::failure(fmt::format("The folder {} does not open on this computer: {}",
                                               trimmed, resolved.error().message));
      }
      settled = job;
      settled["folder"] = base::path_text(*resolved);
      current = &settled;
    }
  }

  const json& inputs = base::json_member(*current, "inputs");
  // A missing action name becomes empty and falls through to run_python like any other name not
  // among the built-ins.
  const std::string name = base::json_text_member(*current, "action").value_or("");

  if (name == "relay.fetch") {
    auto answer = relay_http_call(inputs);
    if (!answer) return JobOutcome::failure(std::move(answer.error()));
    return JobOutcome::done(std::move(*answer));
  }
  if (name == "folders.list") {
    return JobOutcome::done(list_folders(base::json_text_member(inputs, "path").value_or(""), context.roots,
                                         context.shared, *services.known_folders));
  }
  // These three can show a window, so a shared helper refuses all of them before doing any work.
  if (name == "open" || name == "launch" || name == "folders.pick") {
    if (context.shared) return JobOutcome::failure("A shared helper never opens windows");
    if (name == "open") {
      return open_path(*current, inputs, context, *services.opener, *services.known_folders);
    }
    if (name == "launch") {
      return launch_app(*current, inputs, context, *services.known_folders, services.launch);
    }
    std::string start;
    // A blank or unresolvable start path is dropped rather than failing the job, and the dialog
    // then gets an empty start.
    if (auto path = base::json_text_member(inputs, "path"); path && !base::trim_white_space(*path).empty()) {
      auto resolved = common::resolve_root_path(*path, context.roots, context.shared, true);
      if (resolved) start = base::path_text(*resolved);
    }
    return pick_folder(start);
  }
  return run_python(*current, context, name, services);
}

}  // namespace veltrane::helper
