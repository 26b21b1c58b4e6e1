// Selections of a user message's context references and of a folder's listed items, for the
// attached-context block and the file-mark labels. They return pointers into the caller's array,
// in its order, and never copy the items; a value that is not an array selects nothing. Pure.
#pragma once

#include <string>
#include <vector>

#include "agent-host/src/stream/user_text.hpp"
#include "base/json.hpp"

namespace veltrane::host {

// Items whose `id` and `label` are truthy (has_id_and_label): a folder's `holds` list.
std::vector<const base::Json*> collect_labelled_items(const base::Json& items);

// References shown on a line of their own (is_standalone_context_ref).
std::vector<const base::Json*> collect_context_items(const base::Json& refs);

// context_ref_line of each item, in order, with the message's attachments.
std::vector<std::string> collect_context_lines(const std::vector<const base::Json*>& items,
                                               const std::vector<AttachmentLabel>& labels);

// References that are labelled files (is_labelled_file).
std::vector<const base::Json*> collect_file_items(const base::Json& refs);

}  // namespace veltrane::host
