// Agents' forms as chat messages: the ask message (`AskForm`) around the questions made of an
// `elicitation/create` request's schema, and the display text of answers given to a question with
// options (for replaying a stored ask as text). Pure functions over JSON values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace veltrane::host {

// The ask message for an elicitation request (its params with `requestId`): role, kind "ask",
// acp, relay, state.request_id, board_id, ask, decided, answers. `form` is the ask content that
// build_form_questions made of the request's `message` and `requestedSchema`; when it made none,
// there is no message (the handler answers the request itself).
std::optional<base::Json> build_form_ask(const base::Json& request,
                                         const std::optional<base::Json>& form);

// For each answer value in order: the non-empty text `label` of the first option of the
// question's `options` whose `value` equals it (numbers compared by type too: 2 is not 2.0); else
// the value's own text (a text as it stands, anything else as compact JSON).
std::vector<std::string> option_label_for_value(const base::Json& values,
                                                const base::Json& question);

}  // namespace veltrane::host
