/*
 * Implements the relay's ordering and brand-linking rules over JSON records. Two local helpers
 * each read one member of an object: one asks whether the member is truthy, the other whether it
 * is an explicit boolean false.
 */
#include "agent-host/src/relay_core.hpp"

namespace veltrane::host {
namespace {

bool member_truthy(const base::Json& object, std::string_view key) {
  return base::truthy(base::find_key(object, key));
}

bool is_false(const base::Json& object, std::string_view key) {
  const base::Json* value = base::find_key(object, key);
  // Only a real boolean false counts, so a missing member, null, 0 or a "false" string all leave a
  // brand linked.
  return value != nullptr && value->is_boolean() && !value->get<bool>();
}

}  // namespace

int device_readiness_rank(const base::Json& entry) {
  const base::Json* away = base::find_key(entry, "away");
  if (away == nullptr || !away->is_object()) return 0;
  return member_truthy(*away, "autostart") && member_truthy(*away, "keeps_running") &&
                 member_truthy(*away, "keep_awake")
             ? 1
             : 0;
}

bool device_sorts_before(std::string_view preferred, const base::Json& a, const base::Json& b) {
  const std::string_view a_device = base::text_at(a, "device");
  const std::string_view b_device = base::text_at(b, "device");
  const bool a_preferred = a_device == preferred;
  // A difference in preference decides on its own, ahead of readiness: with preferred "b", a ready
  // "a" still sorts after a non-ready "b".
  if (a_preferred != (b_device == preferred)) return a_preferred;
  const int a_rank = device_readiness_rank(a);
  const int b_rank = device_readiness_rank(b);
  if (a_rank != b_rank) return a_rank > b_rank;
  // The last tie-break is by text, which keeps the order strict: two entries with equal text,
  // preference and rank compare false both ways.
  return a_device < b_device;
}

bool is_agent_brand_linked(const base::Json& agent, const base::Json& linked, const AllowedBrands& allowed_brands) {
  if (!linked.is_object()) return true;
  const std::vector<std::string> brands = allowed_brands(agent);
  if (brands.empty()) return !is_false(linked, "claude");
  for (const std::string& brand : brands) {
    if (!is_false(linked, brand)) return true;
  }
  return false;
}

}  // namespace veltrane::host
