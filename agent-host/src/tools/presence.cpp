/*
 * Builds this computer's presence document from the host's inventory, model lists and mode
 * surfaces, and reads the recent computers back out of the stored presence value.
 * build_presence_document fills its brands and accounts through describe_brand_states and
 * presence_accounts, which both run over kPresenceBrands. It then trims each brand's models and
 * passes its modes through serialize_mode, and adds the away block. presence_signature keeps only
 * the members that can change between builds, so two documents with one signature differ only in
 * identity and time. collect_presence_devices walks the stored value with RecentDeviceWalk, sorts
 * what it keeps and returns the entries alone.
 */
#include "agent-host/src/tools/presence.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "agent-host/src/chat/history.hpp"
#include "agent-host/src/orderings.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "agent-host/src/tools/lists.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"

namespace veltrane::host {

using base::Json;
using base::json_member;

namespace {

// The presence value names exactly these brands, in this order, whatever the inventory holds.
constexpr std::array<std::string_view, 5> kPresenceBrands = {"claude", "codex", "antigravity",
                                                            "cursor", "grok"};

// The brand's member of one inventory group, such as inventory.clis.codex; it reads as null when
// the group or the brand is absent.
const Json& brand_member(const Json& inventory, std::string_view group, std::string_view brand) {
  return json_member(json_member(inventory, group), brand);
}

// Only a real JSON boolean counts: null, 0 or the text "false" match neither true nor false, so a
// missing member falls through the checks below.
bool is_bool(const Json& value, bool which) { return value.is_boolean() && value.get<bool>() == which; }

std::string or_desktop(const std::string& text) { return text.empty() ? "desktop" : text; }

// Looks the brand up in the registry's own mode_surfaces, not in the mode_surfaces passed to
// build_presence_document.
bool has_mode_surface(std::string_view brand) {
  const Json& surfaces = json_member(brand_registry(), "mode_surfaces");
  return surfaces.is_object() && base::find_key(surfaces, brand) != nullptr;
}

}  // namespace

std::string brand_presence_state(const Json& inventory, std::string_view brand) {
  const Json& clis = brand_member(inventory, "clis", brand);
  const Json& auth = brand_member(inventory, "vendor_auth", brand);
  const Json& runtime = brand_member(inventory, "brands", brand);
  // The checks run in this order and the first match wins. Example: clis false with vendor_auth
  // absent gives missing. clis false with vendor_auth true passes on; then brands.codex false
  // gives needs_runtime, while the same inventory for grok gives missing.
  if (is_bool(clis, false) && !is_bool(auth, true)) return "missing";
  if (is_bool(runtime, false))
    return brand == "grok" || brand == "cursor" || brand == "antigravity" ? "missing" : "needs_runtime";
  if (is_bool(auth, false)) return "needs_auth";
  // Auth that is neither true nor false, for instance absent, means the tool is there but its
  // sign-in is unknown.
  if (!is_bool(auth, true)) return "detected";
  const Json& linked = json_member(inventory, "linked");
  if (!linked.is_object()) return "connected";
  // Only an explicit false under linked marks the brand unlinked; a brand absent from linked
  // counts as connected.
  return is_bool(json_member(linked, brand), false) ? "unlinked" : "connected";
}

Json describe_brand_states(const Json& inventory) {
  Json states = Json::object();
  for (std::string_view brand : kPresenceBrands)
    states[std::string(brand)] = brand_presence_state(inventory, brand);
  return states;
}

Json presence_accounts(const Json& inventory) {
  Json accounts = Json::object();
  for (std::string_view brand : kPresenceBrands)
    accounts[std::string(brand)] = base::json_text(brand_member(inventory, "accounts", brand));
  return accounts;
}

std::optional<Json> presence_away_block(const Json& inventory) {
  const Json& away = json_member(inventory, "away");
  if (!away.is_object()) return std::nullopt;
  Json block = Json::object();
  for (const char* flag : {"autostart", "keeps_running", "keep_awake", "holding"})
    block[flag] = base::truthy(base::find_key(away, flag));
  return block;
}

Json serialize_mode(const Json& modes, bool has_surface) {
  Json records = Json::array();
  if (!modes.is_array()) return records;
  // Example: 15 reported modes give 12 records, and a description is cut to 200 code points, not
  // bytes.
  const std::size_t taken = std::min(modes.size(), kPresenceModes);
  for (std::size_t i = 0; i < taken; ++i) {
    const Json& mode = modes[i];
    Json record = Json::object();
    record["id"] = json_member(mode, "id");
    record["name"] = base::json_text(json_member(mode, "name"));
    const Json& description = json_member(mode, "description");
    // A brand with a registry mode surface gets no description, and an empty or non-text
    // description is left out for every brand.
    if (!has_surface && description.is_string() && !description.get_ref<const std::string&>().empty())
      record["description"] =
          std::string(base::clip_code_points(description.get_ref<const std::string&>(), kPresenceDescription));
    records.push_back(std::move(record));
  }
  return records;
}

Json build_presence_document(const PresenceIdentity& identity, std::int64_t seen_ms, const Json& inventory,
                             const Json& model_lists, const Json& mode_surfaces) {
  Json document = Json::object();
  document["machine"] = or_desktop(identity.machine);
  document["device"] = identity.device;
  document["app"] = or_desktop(identity.app);
  document["can"] = Json::array({"fresh"});
  // seen is the only member that changes on every build, which is why presence_signature leaves it
  // out.
  document["seen"] = base::format_unix_ms(seen_ms);
  document["brands"] = describe_brand_states(inventory);
  document["accounts"] = presence_accounts(inventory);

  Json models = Json::object();
  if (model_lists.is_object()) {
    for (const auto& [brand, list] : model_lists.items()) {
      if (!list.is_array() || list.empty()) continue;
      // Keeps the first 40 ids of each list in their order: a list of 50 gives 40, and an empty
      // list or a non-list value gives no member for that brand.
      const auto end = list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), kPresenceModels));
      models[brand] = Json(list.begin(), end);
    }
  }
  document["models"] = std::move(models);

  Json perm_modes = Json::object();
  if (mode_surfaces.is_object()) {
    for (const auto& [brand, surface] : mode_surfaces.items()) {
      const Json& modes = json_member(surface, "modes");
      if (!modes.is_array() || modes.empty()) continue;
      // Copies the whole surface so that its members other than modes pass through unchanged.
      Json entry = surface;
      entry["modes"] = serialize_mode(modes, has_mode_surface(brand));
      perm_modes[brand] = std::move(entry);
    }
  }
  document["perm_modes"] = std::move(perm_modes);

  if (auto away = presence_away_block(inventory)) document["away"] = std::move(*away);
  if (!identity.helper.empty()) document["helper"] = identity.helper;
  return document;
}

std::string presence_signature(const Json& document) {
  Json parts = Json::array();
  // Identity, can, seen and helper are not part of the signature. A document without away puts
  // null in that slot, so adding or dropping away changes the signature.
  for (const char* member : {"brands", "accounts", "models", "perm_modes", "away"})
    parts.push_back(json_member(document, member));
  return base::dump_json_compact(parts);
}

std::optional<RecentDevice> recent_device_entry(std::int64_t now_ms, std::string_view key,
                                                const Json& value) {
  const Json* seen_text = base::find_key(value, "seen");
  if (seen_text == nullptr || !seen_text->is_string()) return std::nullopt;
  auto seen = parse_record_time(seen_text->get_ref<const std::string&>());
  // A seen time after now_ms makes the difference negative and counts as recent. Example: now_ms
  // 100000 and seen 5000 differ by 95000, which is more than 90000, so the device is dropped.
  if (!seen || now_ms - *seen > kRecentDeviceMs) return std::nullopt;
  RecentDevice device{*seen, value};
  // The device key goes into the copied entry, so the flat list still tells which stored member
  // each entry came from.
  device.entry["key"] = std::string(key);
  return device;
}

std::vector<Json> collect_presence_devices(const Json& stored, std::int64_t now_ms) {
  std::vector<RecentDevice> recent;
  RecentDeviceWalk walk(stored, now_ms);
  while (auto device = next_recent_device(walk)) recent.push_back(std::move(*device));
  // Sorting needs the seen times, so devices are sorted as RecentDevice values and only afterwards
  // reduced to their entries.
  sort_presence_entries(recent);
  std::vector<Json> entries;
  entries.reserve(recent.size());
  for (auto& device : recent) entries.push_back(std::move(device.entry));
  return entries;
}

}  // namespace veltrane::host
