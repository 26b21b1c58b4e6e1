// Agents' forms and the user's answers.
//
// An agent asks the user to fill in a form with the ACP request `elicitation/create`: a message
// and a flat JSON Schema (`requestedSchema`) whose properties are the fields. build_form_questions
// turns that into the form the web application renders (AskFormBody: `message`, `mode`,
// `questions`), absorbing the coding tools' conventions: companion properties that take a typed
// answer beside a list of choices (question_N_custom, or `_meta`.`codex`.`role` "user_note"), a
// "None of the above" choice standing for that typed answer, option labels ending in a
// recommended marker in five languages, option previews, and two filler messages. The user's
// answers (or a message typed instead) become the reply's content through build_form_answer.
//
// Everything here is a pure transformation of JSON values; the caller holds whatever lock
// protects the chat thread. Nothing fails: input of the wrong shape is skipped where it stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace veltrane::host {

// The option value that stands for the user's typed answer.
inline constexpr std::string_view kNoneOfTheAbove = "None of the above";

// The text that stands for a JSON value in an option or an answer: a text itself; anything else
// its compact JSON text ("3", "2.5", "3.0" for a float without fraction, "true", "null", "[1]").
std::string json_scalar_text(const base::Json& value);

// json_scalar_text of the `value` of each of a question's `options` (a missing `value` counts as
// null), in order: what tells a chosen option from a typed answer.
std::vector<std::string> collect_option_value_texts(const base::Json& question);

// The text entries of a JSON list, in order, leaving out entries of other types (none when it is
// not a list): how a schema's `required` list is read.
std::vector<std::string> collect_text_entries(const base::Json& list);

// The options (AskOption objects: `value`, `label`, then `description`, `preview`,
// `recommended` where they apply) of a property schema, from its `oneOf` array, else its `anyOf`
// array, else its `enum` array (labels from `enumNames`); at most 30.
base::Json schema_options(const base::Json& property);

// The question a companion property answers for: for "question_N_custom" the property
// "question_N" when `properties` has it; else for a `_meta`.`codex`.`role` "user_note" its
// `questionId` text (or ""); else "". A property with a non-empty target is no question itself.
std::string custom_field_target(const base::Json& properties, std::string_view name, const base::Json& property);

// The form (AskFormBody) for an `elicitation/create` request's `message` and `requestedSchema`:
// at most 20 questions, in the schema's order; nothing when no question results.
std::optional<base::Json> build_form_questions(const base::Json& message, const base::Json& schema);

// Whether an answer counts as not given: missing (null pointer), null, a text of only white
// space, an empty array, or an object without both a truthy `start` and a truthy `end`. false
// and 0 are answers.
bool is_answer_empty(const base::Json* answer);

// The reply's content (FormAnswer) for a form and the user's answers keyed by question id:
// chosen option values, typed texts under the question's companion (`custom_id`), and the answer
// itself for other kinds. Empty answers contribute nothing; a form without `questions`, or
// answers that are not an object, give an empty object.
base::Json build_form_answer(const base::Json& form, const base::Json& answers);

// Answers for a message the user typed while the form was open: the text goes to the first
// question that takes free text (kind "text", or "choice"/"multi" with a companion), as a
// one-element array for "multi". Nothing when no question takes it. Meant for build_form_answer
// with the same form.
std::optional<base::Json> answer_form_with_text(const base::Json& form, std::string_view text);

}  // namespace veltrane::host
