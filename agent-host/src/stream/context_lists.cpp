/*
 * Picks pointers to array elements that pass a predicate from user_text.hpp, and renders chosen
 * context references as lines. select is the one shared walk, and it yields nothing for a
 * non-array.
 */
#include "agent-host/src/stream/context_lists.hpp"

namespace veltrane::host {
namespace {

using base::Json;

template <class Keep>
std::vector<const Json*> select(const Json& items, Keep keep) {
  std::vector<const Json*> selected;
  if (!items.is_array()) return selected;
  for (const Json& item : items) {
    if (keep(item)) selected.push_back(&item);
  }
  return selected;
}

}  // namespace

std::vector<const Json*> collect_labelled_items(const Json& items) { return select(items, has_id_and_label); }

std::vector<const Json*> collect_context_items(const Json& refs) { return select(refs, is_standalone_context_ref); }

// Produces one line per item, in the items' order, each rendered with the same attachment labels.
std::vector<std::string> collect_context_lines(const std::vector<const Json*>& items,
                                               const std::vector<AttachmentLabel>& labels) {
  std::vector<std::string> lines;
  lines.reserve(items.size());
  for (const Json* item : items) lines.push_back(context_ref_line(*item, labels));
  return lines;
}

std::vector<const Json*> collect_file_items(const Json& refs) { return select(refs, is_labelled_file); }

}  // namespace veltrane::host
