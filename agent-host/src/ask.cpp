/*
 * Turns a JSON-schema elicitation (a message plus object properties) into a form of questions, and
 * turns the user's answers back into values keyed by property name. build_form_questions reads
 * each property's type, enum or oneOf/anyOf options, formats and limits. It folds "companion"
 * properties, which hold free text typed for another question, into that question as custom_id.
 * build_form_answer and answer_form_with_text read only the form this produces: each question's
 * id, kind, options, custom_id and other_value. The answer that goes back uses the schema's own
 * property names.
 */
#include "agent-host/src/ask.hpp"

#include <algorithm>
#include <vector>

#include "base/regex.hpp"
#include "base/text.hpp"

namespace veltrane::host {
namespace {

using base::Json;

constexpr std::size_t kMaxQuestions = 20;
constexpr std::size_t kMaxOptions = 30;
constexpr std::size_t kTextLimit = 2000;
constexpr std::size_t kPreviewLimit = 4000;
constexpr std::size_t kHeaderLimit = 120;
// A string property whose maxLength is at least this many characters becomes a long_text question
// instead of text.
constexpr double kLongTextLength = 500;
// Generic messages that say nothing about the question: they are never used as a prompt, and the
// form's message is blanked when it is one of them.
constexpr std::string_view kFillerMessages[] = {"Codex needs your input to continue.",
                                                "Please answer the following questions."};

// "question_3" for "question_3_custom"; nothing for other names.
std::optional<std::string> companion_name_group(std::string_view name) {
  // Only names of the form question_<digits>_custom match. "question_3_custom" gives "question_3",
  // and "question_x_custom" gives nothing.
  static const base::Regex pattern(R"(^(question_\d+)_custom$)");
  auto match = pattern.find(name);
  if (!match) return std::nullopt;
  return std::string(match->group(1));
}

// Takes a trailing recommended marker off `label`; true when it carried one. A label that is
// nothing but the marker keeps its text.
bool take_recommended_marker(std::string& label) {
  // Case-insensitive and anchored at the end, so only a parenthesised marker closing the label is
  // taken. Example: "Fast (Recommended)" becomes "Fast" and returns true.
  static const base::Regex pattern(
      R"((?i)\s*\((recommended|recomendad[oa]|recommandée?|empfohlen|recomendad[oa])\)\s*$)");
  auto match = pattern.find(label);
  if (!match) return false;
  std::string rest = label.substr(0, match->start()) + label.substr(match->end());
  if (!rest.empty()) label = std::move(rest);
  return true;
}

// The value is the constant's text, so a number 2 becomes "2". The label falls back to that value
// when empty, and the marker is stripped after the fallback, so a marked value also loses it.
// Description and preview are added only when not empty.
Json make_option(const Json& constant, const Json& label_source, const Json& description, const Json& preview) {
  std::string value = json_scalar_text(constant);
  std::string label = base::clipped_text(label_source, kTextLimit);
  if (label.empty()) label = value;
  const bool recommended = take_recommended_marker(label);
  Json option = Json::object();
  option["value"] = std::move(value);
  option["label"] = std::move(label);
  if (std::string text = base::clipped_text(description, kTextLimit); !text.empty()) option["description"] = std::move(text);
  if (std::string text = base::clipped_text(preview, kPreviewLimit); !text.empty()) option["preview"] = std::move(text);
  if (recommended) option["recommended"] = true;
  return option;
}

// An unknown or missing type returns an empty kind, and build_form_questions then drops the
// property. An array becomes multi only when its items offered options; a string with options
// becomes choice before any format is checked.
std::string_view question_kind(const Json& property, const Json& options, const Json& item_options) {
  const Json& type = base::json_member(property, "type");
  if (!type.is_string()) return {};
  const std::string& name = type.get_ref<const std::string&>();
  if (name == "boolean" || name == "integer" || name == "number") return name;
  if (name == "array") return item_options.empty() ? std::string_view{} : "multi";
  if (name != "string") return {};
  if (!options.empty()) return "choice";
  const Json& format = base::json_member(property, "format");
  if (base::text_equals(format, "uri")) return "url";
  if (base::text_equals(format, "date")) return "date";
  if (base::text_equals(format, "email")) return "email";
  if (base::text_equals(format, "date-time")) return "datetime";
  const Json& max_length = base::json_member(property, "maxLength");
  if (max_length.is_number() && max_length.get<double>() >= kLongTextLength) return "long_text";
  return "text";
}

// A question's companion name: its `custom_id` when that is a non-empty text.
std::optional<std::string> companion_of(const Json& question) {
  const Json& custom_id = base::json_member(question, "custom_id");
  if (!custom_id.is_string() || custom_id.get_ref<const std::string&>().empty()) return std::nullopt;
  return custom_id.get<std::string>();
}

}  // namespace

std::vector<std::string> collect_option_value_texts(const Json& question) {
  std::vector<std::string> values;
  const Json& options = base::json_member(question, "options");
  if (!options.is_array()) return values;
  for (const Json& option : options) values.push_back(json_scalar_text(base::json_member(option, "value")));
  return values;
}

std::vector<std::string> collect_text_entries(const Json& list) {
  std::vector<std::string> texts;
  if (!list.is_array()) return texts;
  for (const Json& entry : list) {
    if (entry.is_string()) texts.push_back(entry.get<std::string>());
  }
  return texts;
}

// Strings come back raw, anything else as compact JSON: true gives "true" and 1.5 gives "1.5".
std::string json_scalar_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return base::dump_json_compact(value);
}

// oneOf wins over anyOf. When either is an array, enum is never consulted, even if no choice had a
// string or number const. At most 30 options are kept.
Json schema_options(const Json& property) {
  Json options = Json::array();
  const Json& one_of = base::json_member(property, "oneOf");
  const Json& any_of = base::json_member(property, "anyOf");
  const Json& choices = one_of.is_array() ? one_of : any_of;
  if (choices.is_array()) {
    for (const Json& choice : choices) {
      if (options.size() == kMaxOptions) break;
      const Json& constant = base::json_member(choice, "const");
      if (!constant.is_string() && !constant.is_number()) continue;
      options.push_back(make_option(constant, base::json_member(choice, "title"), base::json_member(choice, "description"),
                                    base::json_member(base::json_member(base::json_member(choice, "_meta"), "_claude/askUserQuestionOption"),
                                           "preview")));
    }
    return options;
  }
  const Json& values = base::json_member(property, "enum");
  if (!values.is_array()) return options;
  const Json& names = base::json_member(property, "enumNames");
  static const Json null;
  std::size_t kept = 0;
  // Labels are taken from enumNames by the count of values kept so far, not by position in enum.
  // Example: enum [1, null, 2] with names [a, b, c] gives 1 labelled a and 2 labelled b.
  for (const Json& value : values) {
    if (options.size() == kMaxOptions) break;
    if (!value.is_string() && !value.is_number()) continue;
    const Json& label = names.is_array() && kept < names.size() ? names[kept] : null;
    options.push_back(make_option(value, label, null, null));
    ++kept;
  }
  return options;
}

// A property is a companion either by its name, when question_N_custom sits beside a property
// question_N, or by a `_meta` role of user_note naming its questionId. An empty result means the
// property is a question of its own; a user_note without a text questionId also yields empty.
std::string custom_field_target(const Json& properties, std::string_view name, const Json& property) {
  if (auto group = companion_name_group(name); group && properties.is_object() && properties.contains(*group)) {
    return *group;
  }
  const Json& codex = base::json_member(base::json_member(property, "_meta"), "codex");
  if (base::text_equals(base::json_member(codex, "role"), "user_note")) {
    const Json& question_id = base::json_member(codex, "questionId");
    return question_id.is_string() ? question_id.get<std::string>() : std::string();
  }
  return {};
}

std::optional<Json> build_form_questions(const Json& message, const Json& schema) {
  // Properties that are objects, in order, and the required names.
  const Json& properties = base::json_member(schema, "properties");
  std::vector<std::pair<std::string_view, const Json*>> fields;
  if (properties.is_object()) {
    for (auto it = properties.begin(); it != properties.end(); ++it) {
      if (it.value().is_object()) fields.emplace_back(it.key(), &it.value());
    }
  }
  const std::vector<std::string> required = collect_text_entries(base::json_member(schema, "required"));

  // Companion properties: target question -> companion name (the later one wins).
  std::vector<std::pair<std::string, std::string_view>> companions;
  std::vector<std::pair<std::string_view, const Json*>> visible;
  for (const auto& [name, property] : fields) {
    std::string target = custom_field_target(properties, name, *property);
    if (target.empty()) {
      // The first 20 that are no companions are looked at; those after them never are.
      if (visible.size() < kMaxQuestions) visible.emplace_back(name, property);
      continue;
    }
    auto known = std::find_if(companions.begin(), companions.end(), [&](const auto& c) { return c.first == target; });
    if (known != companions.end()) {
      known->second = name;
    } else {
      companions.emplace_back(std::move(target), name);
    }
  }

  // The message.
  const std::string prepared = base::clipped_text(message, kTextLimit);
  // The message is compared after clipping, so only exact filler texts match.
  const bool filler = std::find(std::begin(kFillerMessages), std::end(kFillerMessages), prepared) !=
                      std::end(kFillerMessages);

  Json questions = Json::array();
  bool only_question_kinds = true;
  for (const auto& [name, property] : visible) {
    // Kind and options.
    Json options = schema_options(*property);
    const Json& type = base::json_member(*property, "type");
    // Array options come from the `items` schema. question_kind needs them to recognise multi, and
    // they then replace the property's own options.
    Json item_options = base::text_equals(type, "array") ? schema_options(base::json_member(*property, "items")) : Json::array();
    const std::string_view kind = question_kind(*property, options, item_options);
    if (kind.empty()) continue;
    if (kind == "multi") options = std::move(item_options);

    // Prompt and header.
    const bool codex = base::truthy(base::json_member(base::json_member(*property, "_meta"), "codex"));
    std::string title = base::clipped_text(base::json_member(*property, "title"), kTextLimit);
    std::string description = base::clipped_text(base::json_member(*property, "description"), kTextLimit);
    const std::string& primary = codex ? title : description;
    const std::string& secondary = codex ? description : title;
    // Prompt order: the primary text, then the form's message (only with a single question and a
    // message that is not filler), then the secondary text, then the property name.
    std::string prompt;
    if (!primary.empty()) {
      prompt = primary;
    } else if (visible.size() == 1 && !prepared.empty() && !filler) {
      prompt = prepared;
    } else if (!secondary.empty()) {
      prompt = secondary;
    } else {
      prompt = name;
    }

    // The companion, and the "None of the above" option that stands for its typed answer.
    auto companion = std::find_if(companions.begin(), companions.end(),
                                  [&](const auto& c) { return c.first == name; });
    // When a companion exists, a "None of the above" option is taken out of the choices. The
    // companion's typed answer stands for it, and other_value remembers that value so
    // build_form_answer can send it back.
    bool took_none_of_the_above = false;
    if (companion != companions.end()) {
      Json kept = Json::array();
      for (Json& option : options) {
        if (base::text_equals(base::json_member(option, "value"), kNoneOfTheAbove)) {
          took_none_of_the_above = true;
        } else {
          kept.push_back(std::move(option));
        }
      }
      options = std::move(kept);
    }

    // The question, keys in their order.
    Json question = Json::object();
    question["id"] = std::string(name);
    question["kind"] = std::string(kind);
    question["prompt"] = prompt;
    // The header is added only when it adds something beyond the prompt, clipped to 120 UTF-16
    // units.
    if (!secondary.empty() && secondary != prompt) question["header"] = base::clip_utf16(secondary, kHeaderLimit);
    if (!options.empty()) question["options"] = std::move(options);
    if (companion != companions.end()) {
      question["custom"] = true;
      question["custom_id"] = std::string(companion->second);
    }
    if (took_none_of_the_above) question["other_value"] = std::string(kNoneOfTheAbove);
    question["required"] = std::find(required.begin(), required.end(), name) != required.end();
    for (auto [schema_key, form_key] : {std::pair{"minimum", "min"}, std::pair{"maximum", "max"},
                                        std::pair{"minLength", "min_length"}, std::pair{"maxLength", "max_length"}}) {
      if (const Json& limit = base::json_member(*property, schema_key); limit.is_number()) question[form_key] = limit;
    }
    if (const Json& value = base::json_member(*property, "default"); !value.is_null()) question["default"] = value;
    // A single number, boolean, date, URL, email or long-text question turns the whole form into
    // mode "form"; only text, multi and choice keep "questions".
    if (kind != "text" && kind != "multi" && kind != "choice") only_question_kinds = false;
    questions.push_back(std::move(question));
  }

  // The form.
  if (questions.empty()) return std::nullopt;
  const bool message_is_the_prompt = questions.size() == 1 && base::text_equals(questions[0]["prompt"], prepared);
  Json form = Json::object();
  // The message is blanked when it is filler or was already used as the single question's prompt,
  // so it is not shown twice.
  form["message"] = filler || message_is_the_prompt ? std::string() : prepared;
  form["mode"] = only_question_kinds ? "questions" : "form";
  form["questions"] = std::move(questions);
  return form;
}

// Null or missing counts as empty, while false and 0 count as answers. A string is empty when it
// is only blanks. An object counts only when both its start and end are truthy.
bool is_answer_empty(const Json* answer) {
  if (answer == nullptr || answer->is_null()) return true;
  if (answer->is_boolean() || answer->is_number()) return false;
  if (answer->is_string()) return base::trim_white_space(answer->get_ref<const std::string&>()).empty();
  if (answer->is_array()) return answer->empty();
  if (answer->is_object()) {
    return !base::truthy(base::find_key(*answer, "start")) || !base::truthy(base::find_key(*answer, "end"));
  }
  return true;
}

Json build_form_answer(const Json& form, const Json& answers) {
  Json result = Json::object();
  const Json& questions = base::json_member(form, "questions");
  if (!questions.is_array()) return result;
  for (const Json& question : questions) {
    const Json& id_value = base::json_member(question, "id");
    const std::string id = id_value.is_string() ? id_value.get<std::string>() : std::string();
    // A question without a text id looks up the empty key, which normally finds nothing, so the
    // question is skipped.
    const Json* answer = base::find_key(answers, id);
    if (is_answer_empty(answer)) continue;

    const std::vector<std::string> values = collect_option_value_texts(question);
    const std::optional<std::string> companion = companion_of(question);
    const Json& kind = base::json_member(question, "kind");
    if (base::text_equals(kind, "multi")) {
      Json picked = Json::array();
      std::vector<std::string> typed;
      // Strings that match an option value are picked, and anything else counts as typed. Example:
      // ["a", "my own"] with options [a, b] gives id ["a"] and companion "my own". Without a
      // companion, typed entries are dropped.
      if (answer->is_array()) {
        for (const Json& element : *answer) {
          if (element.is_string() && base::contains_text(values, element.get_ref<const std::string&>())) {
            picked.push_back(element);
          } else {
            typed.push_back(json_scalar_text(element));
          }
        }
      }
      if (!picked.empty()) result[id] = std::move(picked);
      if (companion && !typed.empty()) {
        std::string joined;
        for (const std::string& text : typed) joined.append(joined.empty() ? "" : ", ").append(text);
        result[*companion] = std::move(joined);
      }
    } else if (base::text_equals(kind, "choice")) {
      std::string text = json_scalar_text(*answer);
      // A choice answer that matches no option goes to the companion as text. When other_value is
      // set, the question's own answer is set to that value. Without a companion the answer is
      // dropped.
      if (answer->is_string() && base::contains_text(values, text)) {
        result[id] = *answer;
      } else if (companion) {
        const Json& other = base::json_member(question, "other_value");
        if (other.is_string() && !other.get_ref<const std::string&>().empty()) result[id] = other;
        result[*companion] = std::move(text);
      }
    } else {
      // Every other kind is copied as given, without checking its type or limits.
      result[id] = *answer;
    }
  }
  return result;
}

std::optional<Json> answer_form_with_text(const Json& form, std::string_view text) {
  const Json& questions = base::json_member(form, "questions");
  if (!questions.is_array()) return std::nullopt;
  // A question takes free text when it is a text question, or a choice or multi question whose
  // companion can hold the text; the first such question in form order is used.
  auto takes_text = [](const Json& question) {
    const Json& kind = base::json_member(question, "kind");
    if (base::text_equals(kind, "text")) return true;
    return (base::text_equals(kind, "choice") || base::text_equals(kind, "multi")) && companion_of(question).has_value();
  };
  auto question = std::find_if(questions.begin(), questions.end(), takes_text);
  if (question == questions.end()) return std::nullopt;
  const Json& id = base::json_member(*question, "id");
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) return std::nullopt;
  Json answers = Json::object();
  // A multi answer must be an array, so the text is wrapped. Fed to build_form_answer, text that
  // matches no option then lands in the companion.
  answers[id.get<std::string>()] = base::text_equals(base::json_member(*question, "kind"), "multi") ? Json::array({std::string(text)})
                                                                               : Json(std::string(text));
  return answers;
}

}  // namespace veltrane::host
