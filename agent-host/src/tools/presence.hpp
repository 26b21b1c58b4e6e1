// Presence: what this computer tells the web application about itself, and how it reads what
// the user's other computers said (the `desktop_presence` value of the user's preferences).
//
// All of it is pure work on JSON values, safe on any thread: the document of one computer (its
// identity, the state and account of each coding tool, the models and modes its agents reported,
// its away settings and when it was built), the signature by which the host decides whether to
// write it again, and the list of computers seen recently. Inputs are read forgivingly: a member
// that is missing or of another kind reads as null, the empty text or "no entry".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace veltrane::host {

// Who this computer is, as the host holds it.
struct PresenceIdentity {
  std::string machine;  // the helper's name for this computer
  std::string device;   // the device id
  std::string app;      // the program that runs the agent host ("helper")
  std::string helper;   // the helper id of the paired workspace; may be empty
};

// At most this many model ids and mode records of one brand, and characters of a description.
inline constexpr std::size_t kPresenceModels = 40;
inline constexpr std::size_t kPresenceModes = 12;
inline constexpr std::size_t kPresenceDescription = 200;

// One computer's entry of `desktop_presence`, members in this order: machine ("desktop" when
// empty), device, app ("desktop" when empty), can (["fresh"]), seen (`seen_ms` as the program's
// time text), brands, accounts, models (brands with a non-empty list of `model_lists`, in its
// order, first 40 ids each), perm_modes (entries of `mode_surfaces` whose `modes` list is not
// empty, in its order, `modes` serialised in place and the other members kept), then away (when
// the inventory has an `away` object) and helper (when not empty).
base::Json build_presence_document(const PresenceIdentity& identity, std::int64_t seen_ms,
                                   const base::Json& inventory, const base::Json& model_lists,
                                   const base::Json& mode_surfaces);

// The five brands in the registry's order, each with brand_presence_state.
base::Json describe_brand_states(const base::Json& inventory);

// "missing", "needs_runtime", "needs_auth", "detected", "unlinked" or "connected", from the brand's
// members of the inventory's `clis`, `vendor_auth`, `brands` and `linked` (only the booleans
// themselves count as true or false).
std::string brand_presence_state(const base::Json& inventory, std::string_view brand);

// The five brands, each with its account text from the inventory's `accounts` (empty when none).
base::Json presence_accounts(const base::Json& inventory);

// {autostart, keeps_running, keep_awake, holding}, each the truth of the inventory's `away`
// member of that name; nothing when `away` is not an object.
std::optional<base::Json> presence_away_block(const base::Json& inventory);

// The first 12 reported modes (a list; anything else gives none) as {id, name[, description]}:
// the description, cut to 200 characters, only for a brand without a registry mode surface.
base::Json serialize_mode(const base::Json& modes, bool has_surface);

// The compact JSON of [brands, accounts, models, perm_modes, away] (null for a missing member):
// everything that may change the document except when it was built and who built it.
std::string presence_signature(const base::Json& document);

// A computer of the stored presence value that was seen recently: when, and its entry with the
// member `key` set to its device key.
struct RecentDevice {
  std::int64_t seen_ms = 0;
  base::Json entry;
};

// Computers seen at most this long ago count as present.
inline constexpr std::int64_t kRecentDeviceMs = 90'000;

// The device `key` of the stored value when its `seen` text reads as a time (parse_record_time)
// at most kRecentDeviceMs before `now_ms` (a time after `now_ms` counts as recent): that time and
// a copy of `value` whose `key` member is `key` (replaced in its place, else appended). Nothing
// otherwise. Never fails.
std::optional<RecentDevice> recent_device_entry(std::int64_t now_ms, std::string_view key,
                                                const base::Json& value);

// The entries of the stored `desktop_presence` value that are recent at `now_ms`, newest first;
// equal times keep their stored order. Empty when the value is not an object.
std::vector<base::Json> collect_presence_devices(const base::Json& stored, std::int64_t now_ms);

}  // namespace veltrane::host
