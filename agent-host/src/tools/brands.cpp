/*
 * Answers questions about the coding tools ("brands") from the embedded registry JSON. Each query
 * walks the parsed document through json_member and builds a new vector or string, so nothing is
 * cached beyond the parsed document. choose_agent_brand combines allowed_brands,
 * collect_brand_names and brand_for_model to pick a brand for an agent record and model.
 * available_model_ids separately normalises an ACP model list.
 */
#include "agent-host/src/tools/brands.hpp"

#include <algorithm>
#include <stdexcept>

#include "agent-host/src/turn/permission_options.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace {

using base::Json;
using base::json_member;

}  // namespace

Json parse_brand_registry(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) {
    // A parse failure throws and does not return an empty document, so a bad registry shows up on
    // first use instead of as empty answers.
    throw std::logic_error("acp-brands.json is valid JSON: " + parsed.error().description);
  }
  return std::move(*parsed);
}

const Json& brand_registry() {
  // A throwing initialiser leaves the static unset, so every later call fails the same way.
  static const Json registry = parse_brand_registry(embedded_brand_registry().front().content);
  return registry;
}

// Non-string elements are skipped, so [“a”, 1, “b”] gives ["a", "b"].
std::vector<std::string> collect_json_strings(const Json& list) {
  std::vector<std::string> texts;
  if (!list.is_array()) return texts;
  for (const Json& element : list) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::vector<std::string> brand_ids() { return collect_json_strings(json_member(brand_registry(), "brands")); }

bool is_known_brand(std::string_view brand) { return base::contains_text(brand_ids(), brand); }

std::string brand_display_name(std::string_view brand) {
  const Json& name = json_member(json_member(brand_registry(), "names"), brand);
  // Missing names, and names that are not text, fall back to one fixed display name.
  return name.is_string() ? name.get<std::string>() : "Claude Code";
}

std::vector<std::string> brand_efforts(std::string_view brand) {
  return collect_json_strings(json_member(json_member(brand_registry(), "efforts"), brand));
}

std::vector<std::string> permission_levels() {
  return collect_json_strings(json_member(brand_registry(), "permission_levels"));
}

bool brand_uses_levels(std::string_view brand) {
  return base::contains_text(collect_json_strings(json_member(brand_registry(), "levels_by_client")), brand);
}

std::string level_for_mode(std::string_view brand, std::string_view mode) {
  const Json& map = json_member(json_member(brand_registry(), "policy_mode_map"), brand);
  // An empty mode, or a brand with no object-valued entry in `policy_mode_map`, maps to no level.
  if (mode.empty() || !map.is_object()) return "";
  return find_mapped_mode(permission_levels(), map, mode).value_or("");
}

std::pair<std::string, std::string> modes_for_level(std::string_view brand, std::string_view level,
                                                    const Json& available_modes) {
  const Json& map = json_member(json_member(brand_registry(), "policy_mode_map"), brand);
  const std::vector<std::string> ladder = collect_json_strings(json_member(brand_registry(), "policy_ladder"));
  // The walk starts at `level` in `policy_ladder` and only moves forward along it. A level that is
  // not on the ladder gives two empty texts.
  const auto start = std::find(ladder.begin(), ladder.end(), level);
  if (start == ladder.end() || !map.is_object()) return {};
  std::vector<std::string> available;
  if (available_modes.is_array()) {
    for (const Json& mode : available_modes) {
      std::string id = base::json_text(json_member(mode, "id"));
      if (!id.empty()) available.push_back(std::move(id));
    }
  }
  // Example: with ladder [l1, l2, l3], level l2, and offered modes that include map[l3] but not
  // map[l2], the result is {map[l3], "l3"}. When the session lists no modes, the first step's
  // mapping is returned without being checked.
  for (auto step = start; step != ladder.end(); ++step) {
    std::string candidate = base::json_text(json_member(map, *step));
    if (available.empty() || base::contains_text(available, candidate)) return {std::move(candidate), *step};
  }
  return {};
}

std::string brand_for_model(std::string_view model, const std::vector<std::string>& candidates) {
  // The model name is trimmed and lower-cased before any comparison, so "  Ab-7 " matches like
  // "ab-7".
  const std::string name = base::to_lower_full(base::trim_white_space(model));
  if (name.empty()) return "";
  const Json& registry = brand_registry();
  const std::vector<std::string> brands = brand_ids();
  std::vector<std::string> kept;
  // Candidates that are not registry ids are dropped while their order is kept, and the later
  // loops consult only the kept list.
  for (const std::string& candidate : candidates) {
    if (base::contains_text(brands, candidate)) kept.push_back(candidate);
  }
  // Exact model names are tried for every kept brand before any prefix is considered, so an exact
  // match wins even when an earlier pair's prefix would also fit.
  for (const std::string& brand : kept) {
    if (base::contains_text(collect_json_strings(json_member(json_member(registry, "models"), brand)), name)) return brand;
  }
  const Json& pairs = json_member(registry, "model_brands");
  if (!pairs.is_array()) return "";
  for (const Json& pair : pairs) {
    if (!pair.is_array() || pair.empty()) continue;
    const std::string brand = base::json_text(pair[0]);
    if (!base::contains_text(kept, brand)) continue;
    const std::vector<std::string> prefixes =
        pair.size() > 1 ? collect_json_strings(pair[1]) : std::vector<std::string>{};
    for (const std::string& prefix : prefixes) {
      // A prefix matches either exactly or, when it ends in '-', as a leading part: "ab-" matches
      // "ab-7", while "ab" matches only "ab".
      if (prefix == name || (prefix.ends_with('-') && name.starts_with(prefix))) return brand;
    }
  }
  return "";
}

// Entries of `agent_acp_brands` that are not registry ids are dropped. When none remain, the
// single `agent_acp_brand` is used if it is known; otherwise the list is empty.
std::vector<std::string> allowed_brands(const Json& agent) {
  const std::vector<std::string> brands = brand_ids();
  std::vector<std::string> allowed;
  for (std::string& brand : collect_json_strings(json_member(agent, "agent_acp_brands"))) {
    if (base::contains_text(brands, brand)) allowed.push_back(std::move(brand));
  }
  if (!allowed.empty()) return allowed;
  std::string own = base::json_text(json_member(agent, "agent_acp_brand"));
  if (base::contains_text(brands, own)) allowed.push_back(std::move(own));
  return allowed;
}

void collect_brand_names(std::vector<std::string>& target, std::span<const std::string> brands,
                         std::string_view own) {
  for (const std::string& brand : brands) {
    if (brand != own) target.push_back(brand);
  }
}

std::string choose_agent_brand(const Json& agent, std::string_view model) {
  const std::vector<std::string> allowed = allowed_brands(agent);
  const std::string primary = base::json_text(json_member(agent, "agent_acp_brand"));
  std::vector<std::string> candidates;
  if (allowed.empty()) {
    candidates = brand_ids();
  } else {
    // The primary brand, when allowed, is put first so its models are matched before the other
    // allowed brands' models.
    if (base::contains_text(allowed, primary)) candidates.push_back(primary);
    collect_brand_names(candidates, allowed, primary);
  }
  std::string by_model = brand_for_model(model, candidates);
  // With an allow list, a model match counts only if it is allowed. Without one, any registry
  // brand that matches the model is taken.
  if (!by_model.empty() && (allowed.empty() || base::contains_text(allowed, by_model))) return by_model;
  // Example: allowed [b, a] and primary a with an unmatched model gives a; if the primary is c,
  // the answer is b.
  if (!allowed.empty()) return base::contains_text(allowed, primary) ? primary : allowed.front();
  return is_known_brand(primary) ? primary : "";
}

std::vector<std::string> available_model_ids(const Json& models) {
  std::vector<std::string> ids;
  if (!models.is_array()) return ids;
  for (const Json& item : models) {
    // `modelId` is read first and `id` only when `modelId` is null. A non-string, non-null value
    // is used as its compact JSON text.
    const Json* taken = &json_member(item, "modelId");
    if (taken->is_null()) taken = &json_member(item, "id");
    std::string text = taken->is_string() ? taken->get<std::string>()
                       : taken->is_null() ? std::string()
                                          : base::dump_json_compact(*taken);
    // Only the last bracketed group is cut, at the first '[' after the previous ']'. Example:
    // "a[b]c[d]" gives inner "a[b]c[d", its last ']' is at 3, the search for '[' starts at 4 and
    // finds 5, and the text becomes "a[b]c".
    if (text.ends_with(']')) {
      const std::string_view inner = std::string_view(text).substr(0, text.size() - 1);
      const std::size_t last_close = inner.rfind(']');
      const std::size_t from = last_close == std::string_view::npos ? 0 : last_close + 1;
      const std::size_t open = inner.find('[', from);
      if (open != std::string_view::npos) text.resize(open);
    }
    std::string id(base::trim_white_space(text));
    // Blank ids are skipped, and a repeat after cutting keeps only its first position.
    if (!id.empty() && !base::contains_text(ids, id)) ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace veltrane::host
