/*
 * Turns a user message and its context refs into the text the agent reads. attachment_labels
 * numbers the labelled file refs, marked ones first. label_file_marks then rewrites each mark
 * matched by kFileMark with its label and appends the block that attached_context_block builds,
 * one context_ref_line per standalone ref. Marks with no label go through blank_rule, which
 * strip_file_marks also uses to drop every mark. Folders are described by folder_line, and other
 * kinds get a reading tool from tool_for_kind.
 */
#include "agent-host/src/stream/user_text.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/regex.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace {

using base::Json;

// Groups 1 and 3 capture at most one blank on each side and group 2 the id (letters, digits, '_'
// and '-'). The blanks are captured so that a replacement can keep or drop them.
const base::Regex kFileMark{"( ?)!file\\[([A-Za-z0-9_-]+)\\]( ?)"};

constexpr std::array<std::string_view, 5> kPictureEndings = {".png", ".jpg", ".jpeg", ".gif",
                                                             ".webp"};

bool has_picture_ending(std::string_view name) {
  // The name is lower-cased first, so "PHOTO.JPG" counts as a picture.
  const std::string lower = base::to_lower_full(name);
  return std::any_of(kPictureEndings.begin(), kPictureEndings.end(),
                     [&](std::string_view ending) { return lower.ends_with(ending); });
}

// `value_text` of the key's value, "undefined" when the key is missing.
std::string shown(const Json& ref, std::string_view key) {
  // A present key of any value, even null, goes through value_text; only a missing key gives
  // "undefined".
  const Json* value = base::find_key(ref, key);
  return value ? base::value_text(*value) : std::string("undefined");
}

// What an unlabelled mark leaves behind: one blank where it separated two words, else nothing.
std::string blank_rule(const base::RegexMatch& mark) {
  const bool before = !mark.group(1).empty();
  const bool after = !mark.group(3).empty();
  // "a !file[x] b" becomes "a b".
  if (before && after) return " ";
  // A mark with only a trailing blank leaves that blank unless the mark opens the text or a line:
  // "a,!file[x] b" becomes "a, b", and "!file[x] hi" becomes "hi". A mark with only a leading
  // blank leaves nothing.
  if (after && !before && mark.start() > 0 && mark.subject()[mark.start() - 1] != '\n') return " ";
  return {};
}

std::string_view folder_tool(bool notes) { return notes ? "notes_get" : "files_read_text"; }

std::string folder_line(const Json& ref, bool notes) {
  const std::string_view singular = notes ? "note" : "file";
  const std::string_view plural = notes ? "notes" : "files";
  // Items without a truthy id and label are neither listed nor counted.
  std::vector<const Json*> items;
  if (const Json* holds = base::find_key(ref, "holds"); holds && holds->is_array()) {
    for (const Json& item : *holds) {
      if (has_id_and_label(item)) items.push_back(&item);
    }
  }
  std::uint64_t extra = 0;
  // `more` counts items that are not listed. A negative integer counts as zero, and a non-integer
  // is ignored.
  if (const Json* more = base::find_key(ref, "more")) {
    if (more->is_number_unsigned()) {
      extra = more->get<std::uint64_t>();
    } else if (more->is_number_integer()) {
      extra = static_cast<std::uint64_t>(std::max<std::int64_t>(0, more->get<std::int64_t>()));
    }
  }
  const std::uint64_t total = items.size() + extra;
  std::string line =
      fmt::format("- folder of {} \"{}\" (id: {})", plural, shown(ref, "label"), shown(ref, "id"));
  if (total == 0) return line + " - it is empty";
  std::string listed;
  for (const Json* item : items) {
    if (!listed.empty()) listed += ", ";
    listed += fmt::format("\"{}\" (id: {})", base::value_text(item->at("label")),
                          base::value_text(item->at("id")));
  }
  const std::string rest = extra > 0 ? fmt::format(", and {} more", extra) : std::string();
  // Example: two listed files and `more` 3 give 'it holds 5 files: "a" (id: 1), "b" (id: 2), and 3
  // more.' The singular is used only for a total of 1.
  return fmt::format("{} - it holds {} {}: {}{}. Read one with your veltrane tool {}", line, total,
                     total == 1 ? singular : plural, listed, rest, folder_tool(notes));
}

std::string_view tool_for_kind(std::string_view kind) {
  if (kind == "card") return "cards_context";
  if (kind == "note") return "notes_get";
  if (kind == "board") return "boards_get";
  if (kind == "milestone") return "milestones_get";
  if (kind == "automation") return "automations_get";
  // Kinds with no reader of their own point to the general "search" tool.
  return "search";
}

}  // namespace

std::string AttachmentLabel::written() const {
  return fmt::format("[{} {}]", is_image ? "Image" : "File", number);
}

bool is_image_attachment(const Json& ref) {
  if (base::text_at(ref, "kind") != "file") return false;
  const std::string_view path = base::text_at(ref, "file_path");
  if (path.empty()) return false;
  const std::string_view label = base::text_at(ref, "label");
  // The label decides when it is present, so a label without a picture ending makes a ".png" path
  // count as a plain file.
  return has_picture_ending(label.empty() ? path : label);
}

bool is_labelled_file(const Json& ref) {
  return base::text_at(ref, "kind") == "file" && base::truthy(base::find_key(ref, "label"));
}

bool is_standalone_context_ref(const Json& ref) {
  return base::truthy(base::find_key(ref, "kind")) && base::truthy(base::find_key(ref, "label")) &&
         !base::truthy(base::find_key(ref, "in_set"));
}

bool has_id_and_label(const Json& item) {
  return base::truthy(base::find_key(item, "id")) && base::truthy(base::find_key(item, "label"));
}

std::vector<std::string> file_mark_ids(std::string_view text) {
  std::vector<std::string> ids;
  kFileMark.for_each_match(text, [&](const base::RegexMatch& mark) {
    const std::string_view id = mark.group(2);
    // Repeated marks of one id keep the position of their first appearance.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.emplace_back(id);
  });
  return ids;
}

std::vector<AttachmentLabel> attachment_labels(std::string_view text, const Json& context_refs) {
  std::vector<std::pair<std::string, const Json*>> files;  // (id text, ref)
  if (context_refs.is_array()) {
    for (const Json& ref : context_refs) {
      // Ids go through `shown`, so a ref without an id has the id text "undefined", the same text
      // context_ref_line compares.
      if (is_labelled_file(ref)) files.emplace_back(shown(ref, "id"), &ref);
    }
  }
  const auto is_file_id = [&](std::string_view id) {
    return std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.first == id; });
  };
  std::vector<std::string> marked;
  for (std::string& id : file_mark_ids(text)) {
    // Marks whose id names no labelled file ref get no number.
    if (is_file_id(id)) marked.push_back(std::move(id));
  }
  std::vector<std::string_view> candidates(marked.begin(), marked.end());
  // Every file id is appended after the marked ones, including the marked ones again. The
  // duplicate check below skips repeats, so marked files come first.
  for (const auto& file : files) candidates.push_back(file.first);

  std::vector<AttachmentLabel> labels;
  int images = 0;
  int others = 0;
  for (std::string_view id : candidates) {
    if (std::any_of(labels.begin(), labels.end(), [&](const auto& l) { return l.id == id; })) {
      continue;
    }
    const Json* last = nullptr;
    for (const auto& file : files) {
      // When several refs share an id, the last of them decides whether it is an image.
      if (file.first == id) last = file.second;
    }
    bool image = false;
    if (last) {
      // A `local` ref counts as a picture by its label ending alone, without the file_path that
      // is_image_attachment requires.
      image = is_image_attachment(*last) ||
              (base::truthy(base::find_key(*last, "local")) &&
               has_picture_ending(base::value_text(last->at("label"))));
    }
    AttachmentLabel label;
    label.id = std::string(id);
    label.is_image = image;
    // Images and other files have separate counters: marks for a png, a pdf and a jpg give [Image
    // 1], [File 1], [Image 2].
    label.number = image ? ++images : ++others;
    label.is_marked = std::find(marked.begin(), marked.end(), id) != marked.end();
    labels.push_back(std::move(label));
  }
  return labels;
}

std::string context_ref_line(const Json& ref, const std::vector<AttachmentLabel>& labels) {
  const std::string_view kind = base::text_at(ref, "kind");
  const std::string label = shown(ref, "label");
  const std::string id = shown(ref, "id");
  if (kind == "file") {
    std::string file_label;
    for (const AttachmentLabel& l : labels) {
      if (l.id == id) {
        file_label = l.written();
        break;
      }
    }
    // A staged path is reported before a stage error, and either one replaces the id in the line.
    if (const std::string_view staged = base::text_at(ref, "staged_path"); !staged.empty()) {
      return fmt::format("- {} file \"{}\" - already downloaded for you at ./{}", file_label, label,
                         staged);
    }
    if (const std::string_view error = base::text_at(ref, "stage_error"); !error.empty()) {
      return fmt::format("- {} file \"{}\" - a picture that could not be delivered to you: {}",
                         file_label, label, error);
    }
    return fmt::format("- {} file \"{}\" (id: {}) - attached to this message", file_label, label,
                       id);
  }
  if (kind == "note_folder") return folder_line(ref, true);
  if (kind == "file_folder") return folder_line(ref, false);
  // Example: kind "card" ends with "cards_context"; an unknown kind such as "task" ends with
  // "search".
  return fmt::format("- {} \"{}\" (id: {}) - read it with your veltrane tool {}", kind, label, id,
                     tool_for_kind(kind));
}

std::string attached_context_block(const Json& context_refs,
                                   const std::vector<AttachmentLabel>& labels) {
  if (!context_refs.is_array()) return {};
  std::string lines;
  for (const Json& ref : context_refs) {
    // Refs that are part of a set, or that lack a kind or a label, get no line.
    if (!is_standalone_context_ref(ref)) continue;
    if (!lines.empty()) lines += '\n';
    lines += context_ref_line(ref, labels);
  }
  if (lines.empty()) return {};
  // The intro mentions placement marks only when at least one label came from a mark in the text.
  const bool marked =
      std::any_of(labels.begin(), labels.end(), [](const auto& l) { return l.is_marked; });
  const std::string_view intro =
      marked ? "The user attached these as context for THIS message. A mark like [Image 1] in the "
               "message is where the user placed that file:"
             : "The user attached these as context for THIS message:";
  return fmt::format("\n\n<attached-context>\n{}\n{}\n</attached-context>", intro, lines);
}

std::string label_file_marks(std::string_view text, const Json& context_refs) {
  const std::vector<AttachmentLabel> labels = attachment_labels(text, context_refs);
  std::string out = kFileMark.replace_all(text, [&](const base::RegexMatch& mark) {
    for (const AttachmentLabel& label : labels) {
      if (label.id == mark.group(2)) {
        // Both captured blanks are kept around the label: "see !file[a] here" becomes "see [Image
        // 1] here".
        return std::string(mark.group(1)) + label.written() + std::string(mark.group(3));
      }
    }
    // A mark whose id has no label is removed under blank_rule.
    return blank_rule(mark);
  });
  // The block is appended even when the text holds no marks, since attached refs are listed either
  // way.
  out += attached_context_block(context_refs, labels);
  return out;
}

std::string strip_file_marks(std::string_view text) {
  // Trimming after removal drops a blank left at either end: "hi !file[x]" becomes "hi".
  return std::string(base::trim_white_space(kFileMark.replace_all(text, blank_rule)));
}

}  // namespace veltrane::host
