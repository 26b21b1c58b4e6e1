/*
 * Pure decision rules of the relay over JSON records: which device relays a session, whether this
 * computer may take it over or publish its relay state, which user rows form the next queued
 * batch, which folder and device a turn uses, and where this computer ranks among the user's
 * devices. The ownership checks build on each other: is_relayed_elsewhere feeds
 * can_take_over_session, which together with latest_claim_device forms may_send_heartbeat, and
 * may_publish_relay puts session_targets_local_agent in front of that.
 */
#include "agent-host/src/relay/core.hpp"

#include <algorithm>
#include <utility>

#include "agent-host/src/chat/history.hpp"
#include "agent-host/src/orderings.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "base/text.hpp"

namespace veltrane::host {
namespace {

using base::Json;

// Only an explicit boolean false counts; a missing key, or a non-boolean such as 0 or "false", is
// not false.
bool is_false(const Json& object, std::string_view key) {
  const Json* value = base::find_key(object, key);
  return value != nullptr && value->is_boolean() && !value->get<bool>();
}

// The time text as Unix milliseconds, when it is a text that reads as a time.
std::optional<std::int64_t> record_time(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_record_time(value.get_ref<const std::string&>());
}

std::string_view trimmed_path(const Json& entry) { return base::trim_white_space(base::text_at(entry, "path")); }

// The trimmed path of the first folder entry with a non-empty path that `wanted` accepts.
template <class Wanted>
std::optional<std::string_view> first_folder(const Json& folders, Wanted wanted) {
  // Entries with a blank path are passed over before `wanted` is asked, so a matching entry
  // without a path never wins.
  for (const Json& entry : folders) {
    std::string_view path = trimmed_path(entry);
    if (!path.empty() && wanted(entry)) return path;
  }
  return std::nullopt;
}

}  // namespace

bool member_truthy(const Json& object, std::string_view key) { return base::truthy(base::find_key(object, key)); }

std::vector<std::string> participant_ids(std::string_view device_id, std::string_view helper_id) {
  std::vector<std::string> ids;
  // e.g. device "d1" with an empty helper id gives just {"desktop:d1"}; both empty gives no ids.
  if (!helper_id.empty()) ids.push_back("helper:" + std::string(helper_id));
  if (!device_id.empty()) ids.push_back("desktop:" + std::string(device_id));
  return ids;
}

bool is_relayed_elsewhere(const Json& backend, std::string_view device) {
  // An empty own device id never counts as relayed elsewhere, so such a computer may always take
  // the session over.
  if (base::text_at(backend, "kind") != "acp" || device.empty()) return false;
  std::string_view relaying = base::text_at(backend, "device");
  return !relaying.empty() && relaying != device;
}

bool can_take_over_session(const Json& backend, const Json& relay_seen, std::string_view device,
                           std::int64_t now_ms) {
  if (!is_relayed_elsewhere(backend, device)) return true;
  std::optional<std::int64_t> seen = record_time(relay_seen);
  // e.g. relay_seen 60 000 ms before now keeps the other device's hold (60 000 < 75 000); at 75
  // 000 ms or more, or with no readable time, this computer may take over. A future relay_seen
  // gives a negative age and keeps the hold.
  return !seen || now_ms - *seen >= kRelayQuietMs;
}

bool is_relay_controlled_here(const Json& session, std::string_view device, std::int64_t now_ms) {
  const Json& backend = base::json_member(session, "backend");
  if (base::text_at(backend, "kind") != "acp" || device.empty()) return false;
  const std::string* relaying = base::find_text(backend, "device");
  if (relaying == nullptr || *relaying != device) return false;
  // The control time must read as a time; e.g. 10 s before now gives 10 000 < 30 000, controlled
  // here; at 30 s it no longer is.
  std::optional<std::int64_t> at = record_time(base::json_member(base::json_member(session, "relay_control"), "at"));
  return at && now_ms - *at < kRelayControlWindowMs;
}

bool session_targets_local_agent(const Json& backend, const std::optional<std::vector<std::string>>& agent_ids) {
  // The kind rules apply only to an object backend; a null backend (no record) falls through to
  // the agent test and, naming no agent, targets a local one.
  if (backend.is_object()) {
    std::string_view kind = base::text_at(backend, "kind");
    if (kind == "server") return false;
    if (kind == "model" && member_truthy(backend, "parked")) return false;
  }
  std::string_view agent = base::text_at(backend, "agent");
  // An unknown agent list admits every agent rather than rejecting the session.
  if (agent.empty() || !agent_ids) return true;
  return base::contains_text(*agent_ids, agent);
}

std::string latest_claim_device(std::span<const Json> rows) {
  // Walks the newest row first and skips claims without a device text, so an older claim with a
  // device counts when the newer ones lack one.
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    std::string_view device = base::text_at(base::json_member(*row, "relay_claim"), "device");
    if (!device.empty()) return std::string(device);
  }
  return {};
}

bool may_send_heartbeat(const Json& backend, const Json& relay_seen, std::span<const Json> rows,
                        std::string_view device, std::int64_t now_ms) {
  std::string_view computer = base::text_at(backend, "computer");
  // A pinned computer decides even over an expired relay_seen or this computer's own claim.
  if (!computer.empty()) return computer == device;
  if (can_take_over_session(backend, relay_seen, device, now_ms)) return true;
  // e.g. another device relays and was seen 10 s ago: take-over fails, yet this computer may still
  // send when the newest claim among the rows is its own.
  return !device.empty() && latest_claim_device(rows) == device;
}

bool is_relayed_here(const Json& backend, std::span<const Json> rows, std::string_view device) {
  std::string_view computer = base::text_at(backend, "computer");
  if (!computer.empty()) return computer == device;
  std::string_view relaying = base::text_at(backend, "device");
  // Unlike may_send_heartbeat, relay_seen plays no part: a backend naming another device still
  // counts as relayed here when no row carries a claim.
  if (!relaying.empty() && relaying == device) return true;
  std::string claimed = latest_claim_device(rows);
  return claimed.empty() || claimed == device;
}

SessionRelay session_relay_of(const Json* session_record) {
  // No record yet: both fields stay null, which the rules read as no backend and no sighting.
  if (session_record == nullptr) return {};
  return {base::json_member(*session_record, "backend"), base::json_member(*session_record, "relay_seen")};
}

bool may_publish_relay(const SessionRelay& relay, std::span<const Json> rows, std::string_view device,
                       const std::optional<std::vector<std::string>>& local_agent_ids, std::int64_t now_ms) {
  return may_publish_relay(relay.backend, relay.relay_seen, rows, device, local_agent_ids, now_ms);
}

bool may_publish_relay(const Json& backend, const Json& relay_seen, std::span<const Json> rows,
                       std::string_view device, const std::optional<std::vector<std::string>>& local_agent_ids,
                       std::int64_t now_ms) {
  // The agent test comes first and short-circuits the heartbeat rules.
  return session_targets_local_agent(backend, local_agent_ids) &&
         may_send_heartbeat(backend, relay_seen, rows, device, now_ms);
}

std::string pick_local_folder(const Json& folders, std::span<const std::string> ids) {
  if (!folders.is_array() || folders.empty()) return {};
  auto found = first_folder(folders, [&](const Json& entry) {
    const std::string* computer = base::find_text(entry, "computer");
    return computer != nullptr && base::contains_text(ids, *computer);
  });
  // Each fallback scans the whole list, so a named match anywhere beats an earlier unnamed entry;
  // e.g. [{path "/a"}, {path "/b", computer "desktop:d1"}] with ids {"desktop:d1"} gives "/b".
  if (!found) found = first_folder(folders, [](const Json& entry) { return base::text_at(entry, "computer").empty(); });
  if (!found) found = first_folder(folders, [](const Json& entry) { return base::text_at(entry, "computer") == "board"; });
  return found ? std::string(*found) : std::string();
}

std::string pick_folder_device(const Json& folders, std::span<const Json> candidates) {
  if (!folders.is_array()) return {};
  for (const Json& candidate : candidates) {
    const std::vector<std::string> ids =
        participant_ids(base::text_at(candidate, "device"), base::text_at(candidate, "helper"));
    // A candidate with neither a device nor a helper id has no participant ids and is skipped;
    // candidates are tried in order, so the first match wins.
    if (ids.empty()) continue;
    auto named = first_folder(folders, [&](const Json& entry) {
      const std::string* computer = base::find_text(entry, "computer");
      return computer != nullptr && base::contains_text(ids, *computer);
    });
    if (named) return std::string(base::text_at(candidate, "device"));
  }
  return {};
}

std::string kickoff_push_of(const Json& row) {
  // A kickoff_push without a truthy kickoff is ignored.
  if (!member_truthy(row, "kickoff")) return {};
  return std::string(base::text_at(row, "kickoff_push"));
}

bool is_claimable_user_row(const Json& row) {
  return base::text_at(row, "role") == "user" && member_truthy(row, "content") && !member_truthy(row, "relay_claim") &&
         !member_truthy(row, "relay_withdrawn");
}

std::vector<Json> take_queued_batch(std::span<const Json> rows, const CidSet& cids) {
  std::vector<Json> batch;
  for (const Json& row : rows) {
    // Rows outside the cid set are skipped without ending the batch; e.g. queued rows A, B
    // (kickoff), C give [A]; once A is claimed, the next call gives [B].
    if (!is_claimable_user_row(row) || !cids.contains(get_record_cid(row))) continue;
    if (!kickoff_push_of(row).empty()) {
      if (batch.empty()) batch.push_back(row);
      break;
    }
    batch.push_back(row);
  }
  return batch;
}

std::vector<Json> drop_rows_with_cids(std::span<const Json> rows, const CidSet& first, const CidSet& second) {
  std::vector<Json> kept;
  for (const Json& row : rows) {
    // A row without a cid reads as the empty cid and is kept unless one of the sets holds the
    // empty text.
    std::string cid = get_record_cid(row);
    if (!first.contains(cid) && !second.contains(cid)) kept.push_back(row);
  }
  return kept;
}

bool is_relayable_user_message(std::span<const Json> records, std::size_t index, std::string_view device) {
  if (index >= records.size()) return false;
  const Json& record = records[index];
  // Messages written by this device are never relayed back to it.
  if (base::text_at(record, "role") != "user" || base::text_at(record, "device") == device) return false;
  if (base::trim_white_space(base::text_at(record, "content")).empty()) return false;
  const Json& extra = base::json_member(record, "extra");
  if (member_truthy(extra, "relay_claim") || member_truthy(extra, "relay_withdrawn")) return false;
  // Any later assistant record of another device counts as an answer, even one replying to a
  // different message; answers from this device do not.
  return std::none_of(records.begin() + static_cast<std::ptrdiff_t>(index) + 1, records.end(), [&](const Json& later) {
    return base::text_at(later, "role") == "assistant" && base::text_at(later, "device") != device;
  });
}

std::vector<Json> relayable_user_messages(std::span<const Json> records, std::string_view device) {
  std::vector<Json> relayable;
  // Each index scans the records after it for an answer, so the cost grows with the square of the
  // record count.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (is_relayable_user_message(records, i, device)) relayable.push_back(records[i]);
  }
  return relayable;
}

std::vector<Json> collect_context_refs(std::span<const Json> rows) {
  std::vector<Json> refs;
  for (const Json& row : rows) {
    const Json& items = base::json_member(row, "context_refs");
    // Rows whose context_refs is missing or not an array add nothing.
    if (items.is_array()) refs.insert(refs.end(), items.begin(), items.end());
  }
  return refs;
}

std::string computer_of(const Json& row) { return std::string(base::text_at(row, "computer")); }

std::string computer_or(const Json& row, std::string_view fallback) {
  std::string_view computer = base::text_at(row, "computer");
  return std::string(computer.empty() ? fallback : computer);
}

std::vector<std::string> row_contents(std::span<const Json> rows) {
  std::vector<std::string> contents;
  for (const Json& row : rows) {
    std::string_view content = base::trim_white_space(base::text_at(row, "content"));
    // e.g. content "  hi " gives "hi"; content "   " is dropped.
    if (!content.empty()) contents.emplace_back(content);
  }
  return contents;
}

int device_readiness_rank(const Json& entry) {
  const Json* away = base::find_key(entry, "away");
  // A non-object `away` counts as not ready, like a missing one.
  if (away == nullptr || !away->is_object()) return 0;
  return member_truthy(*away, "autostart") && member_truthy(*away, "keeps_running") &&
                 member_truthy(*away, "keep_awake")
             ? 1
             : 0;
}

bool device_sorts_before(std::string_view preferred, const Json& a, const Json& b) {
  const std::string_view a_device = base::text_at(a, "device");
  const std::string_view b_device = base::text_at(b, "device");
  // A missing device counts as the empty text, so an empty preferred id prefers such an entry.
  const bool a_preferred = a_device == preferred;
  // The preferred test decides whenever exactly one side matches; both or neither fall through to
  // readiness.
  if (a_preferred != (b_device == preferred)) return a_preferred;
  const int a_rank = device_readiness_rank(a);
  const int b_rank = device_readiness_rank(b);
  if (a_rank != b_rank) return a_rank > b_rank;
  // Equal ranks fall back to the device text; two entries with the same text are unordered, which
  // device_position avoids by keeping one entry per id.
  return a_device < b_device;
}

std::size_t device_position(std::string_view own_device, std::span<const Json> entries, std::string_view preferred) {
  if (own_device.empty()) return 0;
  std::vector<Json> kept;
  // seen holds views into the entries' own texts, valid for as long as `entries` lives.
  std::unordered_set<std::string_view> seen;
  for (const Json& entry : entries) {
    std::string_view device = base::text_at(entry, "device");
    if (!device.empty() && seen.insert(device).second) kept.push_back(entry);
  }
  // e.g. entries d2 (ready) and d3, own id d1, no preference: d1 is added unready, sorts after d2
  // and before d3 by text, giving position 1.
  if (!seen.contains(own_device)) kept.push_back(Json{{"device", own_device}});
  sort_devices_by_readiness(kept, preferred);
  auto own = std::find_if(kept.begin(), kept.end(),
                          [&](const Json& entry) { return base::text_at(entry, "device") == own_device; });
  // own is always found, since own_device was appended when no entry carried it.
  return static_cast<std::size_t>(own - kept.begin());
}

bool is_agent_brand_linked(const Json& agent, const Json& linked) {
  // A missing or non-object map means linking is not checked.
  if (!linked.is_object()) return true;
  const std::vector<std::string> brands = allowed_brands(agent);
  // e.g. {"claude": false} makes such an agent unlinked; {} keeps it linked.
  if (brands.empty()) return !is_false(linked, "claude");
  // e.g. brands ["a", "b"] with {"a": false} is linked, since "b" is not mapped to false.
  return std::any_of(brands.begin(), brands.end(), [&](const std::string& brand) { return !is_false(linked, brand); });
}

}  // namespace veltrane::host
