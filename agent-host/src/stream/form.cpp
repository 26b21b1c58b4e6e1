/*
 * Wraps an agent's form in a relay ask that starts with no decision and no answers, and turns
 * stored answer values into display texts, preferring a matching option's label over answer_text.
 */
#include "agent-host/src/stream/form.hpp"

#include "agent-host/src/stream/permission.hpp"

namespace veltrane::host {

namespace {

using base::Json;

// How an answer without a labelled option is shown: the same text an option value is written as.
std::string answer_text(const Json& value) {
  // A text answer is shown without its JSON quotes; any other value is written as compact JSON.
  if (const auto* text = value.get_ptr<const std::string*>()) return *text;
  return base::dump_json_compact(value);
}

}  // namespace

std::optional<Json> build_form_ask(const Json& request, const std::optional<Json>& form) {
  if (!form) return std::nullopt;
  Json ask = new_relay_ask("ask", request);
  ask["ask"] = *form;
  ask["decided"] = "";
  ask["answers"] = nullptr;
  return ask;
}

std::vector<std::string> option_label_for_value(const Json& values, const Json& question) {
  std::vector<std::string> texts;
  if (!values.is_array()) return texts;
  const Json* options = base::find_key(question, "options");
  for (const Json& value : values) {
    std::string_view label;
    if (options && options->is_array()) {
      for (const Json& option : *options) {
        const Json* option_value = base::find_key(option, "value");
        // An option without a value is compared as null, so a null answer can match it.
        static const Json kNull;
        if (base::json_equal_strict(option_value ? *option_value : kNull, value)) {
          label = base::text_at(option, "label");
          break;
        }
      }
    }
    // An empty label falls back too, so each value yields exactly one text, in input order.
    texts.push_back(label.empty() ? answer_text(value) : std::string(label));
  }
  return texts;
}

}  // namespace veltrane::host
