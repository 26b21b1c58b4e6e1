#include "agent-host/src/agent/runtime.hpp"

#include "agent-host/src/agent/pool.hpp"
#include "base/json.hpp"

namespace veltrane::host {
namespace {

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string request_id_text(const Json& id) {
  return base::dump_json_compact(id);
}

bool is_form_elicitation(const Json& params) {
  const Json* mode = member(params, "mode");
  if (mode && mode->is_string() && mode->get_ref<const std::string&>() != "form") return false;
  const Json* schema = member(params, "requestedSchema");
  return schema && schema->is_object();
}

bool is_version_error_update(const Json& params) {
  const Json* update = member(params, "update");
  if (!update) return false;
  const Json* kind = member(*update, "sessionUpdate");
  if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "agent_message_chunk") return false;
  const Json* content = member(*update, "content");
  const Json* text = content ? member(*content, "text") : nullptr;
  if (!text || !text->is_string()) return false;
  return parse_claude_version_error(text->get_ref<const std::string&>()).has_value();
}

}  // namespace veltrane::host
