// The text of a user message as the agent gets it: inline file marks ("!file[id]") become labels
// such as "[Image 1]", and a closing attached-context block tells the agent what every attachment
// is and which tool reads it. The chat title code takes the text without any marks.
//
// A context ref is a JSON object with `kind`, `id`, `label` and per kind `file_path`, `local`,
// `in_set`, `staged_path`, `stage_error`, `holds` and `more`; absent or mistyped keys fall to
// defaults ("undefined" for a missing id or label). All functions are pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace veltrane::host {

// One numbered attachment of a message. Images and other files are numbered apart, each from 1.
struct AttachmentLabel {
  std::string id;
  int number = 0;
  bool is_image = false;
  bool is_marked = false;  // its id stands as a mark in the text

  // "[Image 1]" or "[File 2]".
  std::string written() const;
};

// A file ref that names a picture: `kind` "file", a non-empty `file_path`, and a name (the
// `label` when a non-empty text, else the path) ending in .png, .jpg, .jpeg, .gif or .webp.
bool is_image_attachment(const base::Json& ref);

// `kind` is exactly "file" and `label` is truthy.
bool is_labelled_file(const base::Json& ref);
// `kind` and `label` are truthy and `in_set` is not: the ref gets a line in the block.
bool is_standalone_context_ref(const base::Json& ref);
// `id` and `label` are both truthy (a folder's listed item).
bool has_id_and_label(const base::Json& item);

// The ids of the text's file marks, each once, in order of first appearance.
std::vector<std::string> file_mark_ids(std::string_view text);

// The numbered attachments of a message: marked files first in the order of their marks, then the
// other labelled file refs in order.
std::vector<AttachmentLabel> attachment_labels(std::string_view text,
                                               const base::Json& context_refs);

// The line that stands for one context ref in the attached-context block.
std::string context_ref_line(const base::Json& ref, const std::vector<AttachmentLabel>& labels);

// The attached-context block (starting with two line feeds), or the empty text when no ref is
// shown.
std::string attached_context_block(const base::Json& context_refs,
                                   const std::vector<AttachmentLabel>& labels);

// The text for the agent: marks replaced by their labels (the blanks around them kept), marks of
// unknown files removed, and the attached-context block appended.
std::string label_file_marks(std::string_view text, const base::Json& context_refs);

// The text with every mark removed and white space trimmed at both ends.
std::string strip_file_marks(std::string_view text);

}  // namespace veltrane::host
