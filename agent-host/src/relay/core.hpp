// Relay core: the rules by which the relay decides, from records alone, which of the user's
// computers and agents act: who relays a chat session and whether this computer may take it over,
// which user messages still go to an agent, which folder a turn runs in, and where this computer
// stands in the order of the user's devices.
//
// Three kinds of JSON objects carry the facts: the chat-session record (its `backend` object and
// the relay's `relay_seen`, `relay_control`, `relay_config`), the stored chat-message record (the
// relay's marks inside its `extra`) and a chat thread's message row (the same marks at its top
// level). A mark counts as set when it is base::truthy. Times are Unix milliseconds; a window is
// the signed difference now minus the stored time, so a time in the future is always recent.
//
// Everything here is a pure function of its arguments: no lock, no wait, no write. Members of the
// wrong kind read as absent; nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent-host/src/cid.hpp"
#include "base/json.hpp"

namespace veltrane::host {

// The object's member `key` as a condition (base::truthy): false when it is absent.
bool member_truthy(const base::Json& object, std::string_view key);

// A set of message cids that a held chat keeps for the relay.
using CidSet = std::unordered_set<std::string>;

// How long another device's `relay_seen` keeps a session its own.
inline constexpr std::int64_t kRelayQuietMs = 75'000;
// How long a `relay_control` request counts as fresh.
inline constexpr std::int64_t kRelayControlWindowMs = 30'000;

// ---- This computer in records ----

// "helper:{helper id}" then "desktop:{device id}", each only when its id is not empty.
std::vector<std::string> participant_ids(std::string_view device_id, std::string_view helper_id);

// ---- Chat-session records ----
// `backend` is the record's `backend` value (null or anything else when it is missing); `device`
// is this computer's device id, possibly empty.

// Another device relays the session: `kind` "acp" and a non-empty `device` text that differs
// from this computer's non-empty device id.
bool is_relayed_elsewhere(const base::Json& backend, std::string_view device);

// This computer may take the session over: nobody else relays it, or the other device's
// `relay_seen` is missing, unreadable, or at least kRelayQuietMs old.
bool can_take_over_session(const base::Json& backend, const base::Json& relay_seen, std::string_view device,
                           std::int64_t now_ms);

// The session (a whole chat-session record) is relayed by this device and its `relay_control.at`
// lies less than kRelayControlWindowMs before now (or after it).
bool is_relay_controlled_here(const base::Json& session, std::string_view device, std::int64_t now_ms);

// The session may run on one of the given agents. Never for the workspace's own assistant
// (`kind` "server") or a set-aside model session (`kind` "model", truthy `parked`); always for a
// session naming no agent; for one naming an agent: when `agent_ids` is none (the local agents
// are not known yet), or the agent is among them.
bool session_targets_local_agent(const base::Json& backend,
                                 const std::optional<std::vector<std::string>>& agent_ids);

// ---- Who relays a held chat ----

// The device of the newest relay claim among the rows (last to first, the first `relay_claim`
// whose `device` is a non-empty text); empty when none.
std::string latest_claim_device(std::span<const base::Json> rows);

// Whether this computer may publish the session's relay state: a `computer` the workspace
// pinned the session to decides alone; otherwise when this computer can take the session over,
// or when the newest claim among the rows is this computer's.
bool may_send_heartbeat(const base::Json& backend, const base::Json& relay_seen, std::span<const base::Json> rows,
                        std::string_view device, std::int64_t now_ms);

// Whether the session counts as relayed here: a pinned `computer` decides alone; then the
// backend naming this device; otherwise the newest claim among the rows, when there is one,
// must be this computer's.
bool is_relayed_here(const base::Json& backend, std::span<const base::Json> rows, std::string_view device);

// The relay fields of a held chat's copy of its session record: each null when missing, both
// null when there is no record yet.
struct SessionRelay {
  base::Json backend;
  base::Json relay_seen;
};

// Copies of `backend` and `relay_seen` of the record (nullptr: the thread has none yet).
SessionRelay session_relay_of(const base::Json* session_record);

// Whether the chat is this computer's right now: its agent is one of `local_agent_ids` (none:
// not known yet, every agent counts) and may_send_heartbeat holds.
bool may_publish_relay(const SessionRelay& relay, std::span<const base::Json> rows, std::string_view device,
                       const std::optional<std::vector<std::string>>& local_agent_ids, std::int64_t now_ms);
// The same on the record's `backend` and `relay_seen` in place, without copies.
bool may_publish_relay(const base::Json& backend, const base::Json& relay_seen, std::span<const base::Json> rows,
                       std::string_view device, const std::optional<std::vector<std::string>>& local_agent_ids,
                       std::int64_t now_ms);

// ---- Folder entries ----
// An entry is an object with `path` (trimmed; a blank path ignores the entry) and `computer`
// (one of a computer's participant ids, "board", or empty or absent).

// The trimmed path of the folder this computer works in: the first entry naming one of `ids`;
// else the first entry naming no computer; else the first naming "board". Empty when none.
std::string pick_local_folder(const base::Json& folders, std::span<const std::string> ids);

// The `device` of the first candidate (an object with `device` and `helper` texts) whose
// participant ids one of the folders names; empty when none.
std::string pick_folder_device(const base::Json& folders, std::span<const base::Json> candidates);

// ---- Messages and thread rows ----

// The row's `kickoff_push` text when its `kickoff` is truthy; empty otherwise (no kickoff).
std::string kickoff_push_of(const base::Json& row);

// A user row with truthy `content` that nobody claimed or withdrew.
bool is_claimable_user_row(const base::Json& row);

// The next batch of queued rows: claimable rows whose cid is in `cids`, in order, up to the
// first kickoff. A kickoff goes alone: it is the batch when it comes first, else it waits.
std::vector<base::Json> take_queued_batch(std::span<const base::Json> rows, const CidSet& cids);

// Copies of the rows whose cid (empty when missing) is in neither set, in order.
std::vector<base::Json> drop_rows_with_cids(std::span<const base::Json> rows, const CidSet& first,
                                            const CidSet& second);

// The stored record at `index` is a user message this computer still has to answer: written by
// another device, with content that is not blank, neither claimed nor withdrawn (inside `extra`),
// and no later answer (`role` "assistant") of another device. False for an index past the end.
bool is_relayable_user_message(std::span<const base::Json> records, std::size_t index, std::string_view device);

// Copies of the records for which is_relayable_user_message holds, in order.
std::vector<base::Json> relayable_user_messages(std::span<const base::Json> records, std::string_view device);

// Copies of the items of every row's `context_refs` array, row by row.
std::vector<base::Json> collect_context_refs(std::span<const base::Json> rows);

// The row's `computer` text, else empty.
std::string computer_of(const base::Json& row);
// The row's `computer` when it is a non-empty text, else `fallback`.
std::string computer_or(const base::Json& row, std::string_view fallback);

// The trimmed `content` of each row whose content is a text that is not blank, in order.
std::vector<std::string> row_contents(std::span<const base::Json> rows);

// ---- The order of the user's devices ----
// A device entry is an object with a `device` id text and an `away` object.

// 1 when the device entry's `away` object has truthy `autostart`, `keeps_running` and
// `keep_awake` (a computer that starts by itself, keeps running and stays awake); 0 otherwise,
// also when `away` or any of the three is missing.
int device_readiness_rank(const base::Json& entry);

// Whether device entry `a` comes strictly before `b` in the order of the user's devices: the
// entry whose `device` text equals `preferred` first, then ready entries (rank 1) before the
// others, then `device` texts in byte order (a missing or non-text `device` counts as the empty
// text, here and for `preferred`: an empty `preferred` prefers such entries). Every computer
// seeing the same entries computes the same order.
bool device_sorts_before(std::string_view preferred, const base::Json& a, const base::Json& b);

// This computer's place (0 first) among the user's devices: entries without a non-empty
// `device` text are left out and only the first entry of each id counts; this computer takes
// part (not ready) even when no entry describes it; the rest sorted stably by
// device_sorts_before. 0 when `own_device` is empty.
std::size_t device_position(std::string_view own_device, std::span<const base::Json> entries,
                            std::string_view preferred);

// ---- The user's agents ----

// Whether the brand an agent record runs with is linked on this computer. `linked` maps brand id
// to true when linked; when it is not an object every agent counts as linked. An agent with
// allowed brands (brand registry) is linked when any of them is not mapped to false (a brand
// missing from the map counts as linked); an agent naming none runs "claude" and is linked unless
// "claude" maps to false.
bool is_agent_brand_linked(const base::Json& agent, const base::Json& linked);

}  // namespace veltrane::host
