// The brand registry: what the agent host knows about the coding tools it runs agents with
// ("claude", "codex", "antigravity", "cursor", "grok"). The document, agent-host/data/
// acp-brands.json, is carried inside the program, parsed on first use and then only read.
//
// Every lookup navigates the document forgivingly (a missing member or one of another kind reads
// as null, the empty text or the empty list), builds a fresh answer, never fails and may run on
// any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/embedded_file.hpp"
#include "base/json.hpp"

namespace veltrane::host {

using base::EmbeddedFile;

// The embedded acp-brands.json (generated at build time).
std::span<const EmbeddedFile> embedded_brand_registry();

// The parsed registry. The first call parses the embedded text; a document that is not valid
// JSON is a fault of the build: that call, and every later one, throws std::logic_error whose text
// begins "acp-brands.json is valid JSON".
const base::Json& brand_registry();

// Parses a registry text as brand_registry does (the same error).
base::Json parse_brand_registry(std::string_view text);

// The text elements of a list, in order, repeats kept; the empty list for anything else.
std::vector<std::string> collect_json_strings(const base::Json& list);

std::vector<std::string> brand_ids();
bool is_known_brand(std::string_view brand);
// The display name ("Cursor CLI"); "Claude Code" for an id that is not in the registry.
std::string brand_display_name(std::string_view brand);
std::vector<std::string> brand_efforts(std::string_view brand);
std::vector<std::string> permission_levels();
// Whether the agent host applies the brand's permission levels itself.
bool brand_uses_levels(std::string_view brand);

// The most cautious permission level that maps to `mode`, or the empty text.
std::string level_for_mode(std::string_view brand, std::string_view mode);

// The agent mode for a permission level and the level actually used, walking down the ladder
// (never to a less cautious level) until a mode the session offers is found; both empty when
// none applies. `available_modes` is the session's list of mode objects with an `id`.
std::pair<std::string, std::string> modes_for_level(std::string_view brand, std::string_view level,
                                                    const base::Json& available_modes);

// The brand among `candidates` that a model name belongs to (trimmed, lower-cased), exact model
// names first, then prefixes in the registry's order; the empty text when none.
std::string brand_for_model(std::string_view model, const std::vector<std::string>& candidates);

// The brands an agent record (`agent_acp_brands`, else `agent_acp_brand`) may run with.
std::vector<std::string> allowed_brands(const base::Json& agent);

// Appends to `target`, in order, every brand of `brands` that differs from `own`: the allowed
// brands other than the agent's own, which choose_agent_brand puts first.
void collect_brand_names(std::vector<std::string>& target, std::span<const std::string> brands,
                         std::string_view own);

// The brand to run an agent with for a model (which may be empty), or the empty text.
std::string choose_agent_brand(const base::Json& agent, std::string_view model);

// The distinct model ids of an ACP `availableModels` list, bracketed suffixes cut ("opus[1m]"
// gives "opus"), in order of first appearance.
std::vector<std::string> available_model_ids(const base::Json& models);

}  // namespace veltrane::host
