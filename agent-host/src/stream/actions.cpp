/*
 * Strips a trailing fenced actions block from an answer and turns its JSON list into directives.
 * split_actions_block finds the block with kActionsBlock, keeps the text before it minus trailing
 * white space, and parses the body. Each element then goes to directive_of, which checks the
 * fields its kind needs and copies only those. Elements that fail the checks are skipped and do
 * not count toward the kMaxDirectives cap.
 */
#include "agent-host/src/stream/actions.hpp"

#include "agent-host/src/stream/collect.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace {

using base::Json;

// The info word must stand alone: "```actionscript" or "```actions-x" opens another block, which
// an answer may well end with and which must stay.
const base::Regex kActionsBlock{"```actions(?![A-Za-z0-9_-])\\s*([\\s\\S]*?)```\\s*$"};

constexpr std::size_t kMaxDirectives = 3;
constexpr std::size_t kMaxTourSteps = 8;
constexpr std::size_t kMaxTourTitle = 120;
// Counts every member set_columns examines, whether kept or skipped, so a long columns object
// costs at most this many steps.
constexpr std::size_t kMaxColumnsLooked = 60;

bool has_text_member(const Json& entry, std::string_view key) {
  const Json* value = base::find_key(entry, key);
  return value && value->is_string();
}

const Json& at(const Json& entry, std::string_view key) { return *base::find_key(entry, key); }

// `board` (a text or empty) and `auto` (exactly true or false), shared by the board directives.
void add_board_and_auto(Json& directive, const Json& entry) {
  directive["board"] = std::string(base::text_at(entry, "board"));
  const Json* automatic = base::find_key(entry, "auto");
  // Anything other than a boolean true reads as false, including the text "true" and a missing
  // key.
  directive["auto"] = automatic && automatic->is_boolean() && automatic->get<bool>();
}

std::optional<Json> directive_of(const Json& entry) {
  // The kind is copied as given. An unknown kind falls through every branch to the nullopt at the
  // end.
  if (!entry.is_object() || !has_text_member(entry, "kind")) return std::nullopt;
  const std::string_view kind = base::text_at(entry, "kind");
  Json directive = Json::object();
  directive["kind"] = kind;
  if (kind == "tour") {
    const Json* steps = base::find_key(entry, "steps");
    if (!has_text_member(entry, "title") || !steps || !steps->is_array()) return std::nullopt;
    directive["title"] = base::clip_utf16(base::text_at(entry, "title"), kMaxTourTitle);
    directive["steps"] = collect_tour_steps(*steps, kMaxTourSteps);
    return directive;
  }
  if (kind == "nudge" || kind == "assign") {
    if (!has_text_member(entry, "user") || !has_text_member(entry, "card")) return std::nullopt;
    directive["user"] = at(entry, "user");
    directive["card"] = at(entry, "card");
    return directive;
  }
  if (kind == "set_view") {
    const Json* visible = base::find_key(entry, "visible");
    // A missing or non-text scope reads as empty and so fails the check below, like any value
    // other than "you" or "everyone".
    const std::string_view scope = base::text_at(entry, "scope");
    if (!has_text_member(entry, "view") || !visible || !visible->is_boolean() ||
        (scope != "you" && scope != "everyone")) {
      return std::nullopt;
    }
    directive["view"] = at(entry, "view");
    directive["visible"] = *visible;
    directive["scope"] = at(entry, "scope");
    add_board_and_auto(directive, entry);
    return directive;
  }
  if (kind == "walkthrough") {
    if (!has_text_member(entry, "mission")) return std::nullopt;
    directive["mission"] = at(entry, "mission");
    return directive;
  }
  if (kind == "set_columns") {
    const Json* columns = base::find_key(entry, "columns");
    if (!columns || !columns->is_object()) return std::nullopt;
    Json kept = Json::object();
    std::size_t looked = 0;
    for (const auto& [name, value] : columns->items()) {
      // The count rises before the checks, so skipped members count too. With 60 skipped members
      // first, a valid 61st is never looked at.
      if (looked++ == kMaxColumnsLooked) break;
      // Empty names, non-boolean values and the select, title and completed columns are dropped
      // rather than rejected. The directive stands even when nothing is kept.
      if (name.empty() || !value.is_boolean() || name == "select" || name == "title" ||
          name == "completed") {
        continue;
      }
      kept[name] = value;
    }
    directive["columns"] = std::move(kept);
    add_board_and_auto(directive, entry);
    return directive;
  }
  if (kind == "build_automation") return directive;
  return std::nullopt;
}

}  // namespace

ActionsSplit split_actions_block(std::string_view text) {
  ActionsSplit split{std::string(), Json::array()};
  const auto block = kActionsBlock.find(text);
  if (!block) {
    split.text = std::string(text);
    return split;
  }
  split.text = std::string(base::trim_end_white_space(text.substr(0, block->start())));
  const auto body = base::parse_json(block->group(1));
  // An unparsable or non-array body still removes the block: the text is already trimmed, and the
  // directive list stays empty.
  if (!body || !body->is_array()) return split;
  for (const Json& entry : *body) {
    if (auto directive = directive_of(entry)) {
      split.directives.push_back(std::move(*directive));
      // Only kept directives count, so invalid entries before the third valid one do not use up
      // the cap.
      if (split.directives.size() == kMaxDirectives) break;
    }
  }
  return split;
}

}  // namespace veltrane::host
