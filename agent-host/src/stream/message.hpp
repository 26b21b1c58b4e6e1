// The streaming assistant message of a turn: the JSON body that grows in place while the agent
// works (answer text, reasoning, tool calls, plan, context usage) and is settled when the turn
// ends. The turn driver calls these while it holds the chat thread's lock; they are pure
// transformations of JSON values (no input or output, no lock).
//
// Body keys, in creation order: `role`, `streaming`, `acp`, `content`, `thinking`, `acp_tools`,
// `acp_plan`; later `par_break` (the next answer text starts a new paragraph), `acp_usage`,
// `acp_tools_trimmed` (how many of the oldest tool calls the body no longer holds), and at
// settling `actions` and `stopped`. Removing a key moves the last key into its place.
//
// A body keeps no more of its tool calls and plan than a stored record of `record_budget` bytes
// could ever hold (with a margin): tool calls that would always be dropped from the record are
// dropped from the body (and counted in `acp_tools_trimmed`, as the record counts them), diffs
// and outputs the record would always leave out are removed, and a plan too large for any record
// is cut just past the budget. The record written from the body is the same as from the whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent-host/src/stream/collect.hpp"
#include "base/json.hpp"

namespace veltrane::host {

// How much of its answer and of its reasoning a streaming body keeps: each text, once it holds
// more than kKeptTextBytes bytes, is cut back to its last kKeptTextUnits UTF-16 units (from a
// character's start) and the rest given back; a long answer costs one cut every megabyte or so.
// Nothing reads further back into a long text: its stored record keeps the last 95000 units of
// the answer and at most 190000 units of everything else, and a replayed history takes at most
// 200000 units in all, so the end kept gives every reader what the whole text would have.
inline constexpr std::size_t kKeptTextUnits = 256 * 1024;
inline constexpr std::size_t kKeptTextBytes = 2 * 1024 * 1024;

// What a streaming body keeps of `text`: the text itself up to kKeptTextBytes bytes, else its
// last kKeptTextUnits units.
std::string kept_text_end(std::string_view text);
// What a body keeps beside its tool list, one per body: its items by id, and how far back they
// hold no diff or output any more. A new one indexes the list at its first use.
struct ToolListState {
  ItemIndex index;
  std::uint64_t bare_before = 0;      // items of a lower ordinal hold no diff or output
  std::size_t added_since_pass = 0;   // tool calls added since diffs and outputs were last weighed
  // Found by a walk of the list instead, for one update to a body held nowhere else: indexing
  // the list would cost more than the walk.
  bool walk = false;
};

// The empty streaming body.
base::Json new_assistant_message();

// Folds one `session/update` (the params' `update` object) into the body. True when the change is
// one the turn must store; false when nothing changed or the change needs no store of its own
// (usage, which is written with the next stored change).
bool apply_session_update(base::Json& message, const base::Json& update);
// The same, for a body whose record holds at most `record_budget` bytes; `tools` is the body's
// own, kept from one update to the next. The one above keeps everything.
bool apply_session_update(base::Json& message, const base::Json& update, ToolListState& tools,
                          std::size_t record_budget);

// A "tool_call" or "tool_call_update" whose `status` is "completed" or "failed".
bool is_finished_tool_update(const base::Json& update);

// Ends the body: streaming marks removed, unfinished tool calls failed, empty parts dropped, a
// trailing actions block split off into `actions`; an empty answer becomes `fallback_text` unless
// the turn was "cancelled", which sets `stopped`.
void settle_turn_message(base::Json& message, std::string_view end_status,
                         std::string_view fallback_text);

// The readable text of a tool call's content list: its content texts joined by line feeds,
// trimmed, a single fenced block unwrapped; over `limit` UTF-16 units, "…", a line feed and the
// last units (without a partial first line shorter than 200 units).
std::string tool_content_text(const base::Json& content, std::size_t limit);

// The `diff` of a tool item: `path`, `old_text`, `new_text` of the first "diff" element that has
// a non-null `newText` or `oldText`.
std::optional<base::Json> diff_of_content(const base::Json& content);

// One side of a diff: the text (empty when not a text); over 6000 UTF-16 units its first 6000 and
// "\n[... truncated]".
std::string clip_diff_side(const base::Json& value);

// The `paths` of a tool item: for kinds "delete", "edit" and "move", the locations' non-empty
// paths (at most 20), when there is one.
std::optional<base::Json> location_paths(const base::Json& locations, std::string_view kind);

// Sets a tool item's `sources` (kind "fetch") or `output` (kinds "execute" and "think", or a
// failed call) from the content of an update.
void apply_tool_output(base::Json& item, const base::Json& content);

}  // namespace veltrane::host
