/*
 * Runs one relayed batch of a held chat's messages on this computer, with at most one run per chat
 * at a time through relay_busy. A run first decides whether this computer may answer: the session
 * must still target a local agent, then a kickoff push is claimed with the backend, and only when
 * that is undecided or absent do the stored message's marks decide. A refused message leaves
 * relay_cids. An accepted batch is claimed, joined into one prompt and prepared (permission mode,
 * view, folder), then run as a kickoff for card chats or as a plain batch otherwise. Both paths
 * clear relay_busy before taking the follow-ups queued meanwhile.
 */
#include "agent-host/src/relay/loop.hpp"

#include <mutex>
#include <utility>


#include "agent-host/src/log.hpp"
#include "agent-host/src/relay/agents.hpp"
#include "agent-host/src/relay/claims.hpp"
#include "agent-host/src/relay/context.hpp"
#include "agent-host/src/relay/controls.hpp"
#include "agent-host/src/relay/core.hpp"
#include "agent-host/src/relay/kickoff.hpp"
#include "agent-host/src/relay/notices.hpp"
#include "agent-host/src/relay/run_policy.hpp"
#include "agent-host/src/relay/staging.hpp"
#include "agent-host/src/relay/steps.hpp"
#include "agent-host/src/session/calls.hpp"
#include "agent-host/src/session/reopen.hpp"
#include "agent-host/src/session/thread_session.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

namespace {

// A non-empty text member, else none.
std::optional<std::string> nonempty_text(const Json& record, std::string_view key) {
  std::string_view text = base::text_at(record, key);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Whether the session record (when it can be read) still points at one of this computer's agents.
asio::awaitable<bool> session_still_local(const HeldChat& held) {
  const HostContext& context = *held.context;
  // No agent session id on the thread: there is nothing to compare, so the claim goes on.
  std::string session_id = co_await get_thread_agent_session_id(*held.thread);
  if (session_id.empty()) co_return true;
  auto record = co_await context.host_backend->get_session_relay(std::move(session_id));
  if (!record) co_return true;  // unreadable: the claim goes on without this test
  // The record's backend member is compared with the agent ids this computer has.
  co_return session_targets_local_agent(base::json_member(*record, "backend"),
                                        local_agent_ids(context.agent_cache, *context.host_backend));
}

// undecided passes the decision on to the stored message's marks.
enum class KickoffClaim { taken, refused, undecided };

asio::awaitable<KickoffClaim> claim_kickoff_of(const HeldChat& held, std::string kickoff, const std::string& cid) {
  const HostContext& context = *held.context;
  std::string device = context.device_id;
  auto answer = co_await context.host_backend->claim_kickoff(std::move(kickoff), std::move(device));
  if (!answer) {
    log_agent_line("agent host: could not ask for the kickoff, reading its claim instead: " + answer.error().display());
    co_return KickoffClaim::undecided;
  }
  const Json& claimed = base::json_member(*answer, "claimed");
  // A reply without a boolean "claimed" cannot settle the claim either way.
  if (!claimed.is_boolean()) co_return KickoffClaim::undecided;
  if (claimed.get<bool>()) co_return KickoffClaim::taken;
  // Refused with another device named: that device's claim is written onto the local message under
  // the key make_device_key gives.
  if (std::string_view other = base::text_at(*answer, "device"); !other.empty()) {
    Json claim = Json::object();
    claim[make_device_key()] = std::string(other);
    co_await mark_message_claimed(std::move(claim), held, cid);
  }
  co_return KickoffClaim::refused;
}

// The stored message's own marks decide: gone (404), claimed by another device, or withdrawn
// refuse; a message not stored yet, or one that cannot be read for another reason, is taken.
asio::awaitable<bool> stored_marks_allow(const HeldChat& held, const std::string& cid) {
  std::string record_id;
  {
    // The record id is copied out under the thread lock, in its own scope, so the backend call
    // below runs with no lock held.
    auto thread = co_await lock_chat_thread(*held.thread);
    if (auto found = thread->stored.find(cid); found != thread->stored.end()) record_id = found->second.id;
  }
  if (record_id.empty()) co_return true;
  const HostContext& context = *held.context;
  auto stored = co_await context.host_backend->get_message_extra(std::move(record_id));
  // Only 404 refuses; any other read error lets the claim go on.
  if (!stored) co_return stored.error().status != 404;
  const Json& extra = base::json_member(*stored, "extra");
  const Json& claim = base::json_member(extra, "relay_claim");
  const std::string_view device = base::text_at(claim, "device");
  // A claim by this device, or none, does not refuse; another device's claim is first copied onto
  // the local message.
  if (!device.empty() && device != context.device_id) {
    Json copy = claim;
    co_await mark_message_claimed(std::move(copy), held, cid);
    co_return false;
  }
  co_return !base::truthy(base::json_member(extra, "relay_withdrawn"));
}

asio::awaitable<bool> claim_relay_message(const HeldChat& held, const Json& record, const std::string& cid) {
  // Checks run in this order and stop at the first verdict: locality, then the kickoff claim, then
  // the stored marks.
  if (!co_await session_still_local(held)) co_return false;
  if (std::string kickoff = kickoff_push_of(record); !kickoff.empty()) {
    const KickoffClaim claim = co_await claim_kickoff_of(held, std::move(kickoff), cid);
    if (claim == KickoffClaim::taken) co_return true;
    if (claim == KickoffClaim::refused) co_return false;
  }
  const bool allowed = co_await stored_marks_allow(held, cid);
  co_return allowed;
}

// Example: contents "a" and "b" give "a\n\nb". While the prompt is still empty no separator is
// added, so empty leading contents leave no blank lines.
std::string join_contents(const std::vector<Json>& rows) {
  std::string prompt;
  for (const std::string& content : row_contents(rows)) {
    if (!prompt.empty()) prompt += "\n\n";
    prompt += content;
  }
  return prompt;
}

// The permission mode, view, working folder the record asks for.
asio::awaitable<void> prepare_relayed_turn(HeldChat& held, const Json& record) {
  const std::shared_ptr<ThreadSession>& session = held.session;
  // A permission level that fails is only logged, and the turn goes on at the current level.
  if (std::optional<std::string> mode = nonempty_text(record, "relay_mode")) {
    std::shared_ptr<ThreadSession> target = session;
    auto applied = co_await apply_remote_level(std::move(target), std::move(*mode));
    if (!applied) log_agent_line("agent host: a remote permission level failed: " + applied.error());
  }
  set_view_state(*session, base::json_member(record, "relay_context"));
  // Without a folders member the working folder stays as it is.
  if (!record.is_object() || !record.contains("folders")) co_return;
  const HostContext& context = *held.context;
  const std::vector<std::string> ids = participant_ids(context.device_id, context.host_backend->helper_label());
  const std::string folder = pick_local_folder(record["folders"], ids);
  // A false result from set_session_folder ends the step here: no agent session is dropped and
  // nothing is logged.
  if (!set_session_folder(*session, folder)) co_return;
  // An open agent session is dropped after the folder is set, so the session opened later starts
  // in the new folder.
  if (!get_agent_session_key(*session).empty()) {
    std::shared_ptr<ThreadSession> target = session;
    co_await drop_agent_session(std::move(target));
  }
  if (!folder.empty()) log_agent_line("agent host: the session works in " + folder);
}

// Steps of a plain chat's turn: the model and effort of an automation, the board, the agent
// session, the notices, the staged files and the turn under the run policy.
asio::awaitable<void> run_relayed_batch(std::shared_ptr<HeldChat> held, std::string prompt, const Json& record) {
  const HostContext& context = *held->context;
  const std::shared_ptr<ThreadSession>& session = held->session;
  // Only automation rows apply a model and effort here; nothing happens when neither is set or
  // when apply_agent_choice was left empty.
  if (base::truthy(base::json_member(record, "automation"))) {
    std::optional<std::string> model = nonempty_text(record, "model");
    std::optional<std::string> effort = nonempty_text(record, "effort");
    const RelayOperations& ops = relay_operations_of(*held);
    if ((model || effort) && ops.apply_agent_choice) {
      const std::optional<std::string> no_brand;
      co_await ops.apply_agent_choice(held, no_brand, std::move(model), std::move(effort));
    }
  }

  const std::string board(base::text_at(base::json_member(record, "relay_scope"), "board"));
  // A board other than the session's: its repository urls are fetched and stored, and the agent
  // session is dropped before ensure_agent_session below opens one.
  if (!board.empty() && board != snapshot_session(*session).board_id) {
    std::string board_id = board;
    std::string urls = co_await context.host_backend->board_repository_url(std::move(board_id));
    store_relay_strings(*session, board, std::move(urls));
    std::shared_ptr<ThreadSession> target = session;
    co_await drop_agent_session(std::move(target));
  }

  std::vector<std::string> brands = session_agent_brands(context.agent_cache, snapshot_session(*session).agent_id);
  std::shared_ptr<ThreadSession> target = session;
  auto opened = co_await ensure_agent_session(std::move(brands), std::move(target));
  // A plain chat has no kickoff to hand back, so the failure is only posted as a notice.
  if (!opened) {
    std::string notice = setup_failure_notice(context.locale, opened.error().code, opened.error().message);
    co_await post_relay_notice(std::move(notice), held);
    co_return;
  }
  co_await post_fresh_context_notice(held, record, *opened);

  const Json& context_value = base::json_member(record, "relay_context");
  note_relay_context(*session, base::text_at(context_value, "screen"));

  Json staged = record;
  // false: not a kickoff, so every file of the row is staged.
  co_await stage_context_files(*held, staged, false);
  co_await apply_run_policy(std::move(prompt), held, staged);
}

}  // namespace

asio::awaitable<void> run_relay_loop(Json record, std::optional<std::vector<Json>> batch,
                                     std::shared_ptr<HeldChat> held) {
  // Another run already set the flag: this one leaves without touching the flag or any other
  // state.
  if (held->relay_busy.exchange(true)) co_return;
  const std::string cid = get_record_cid(record);

  // Refused: the cid leaves relay_cids under relay_mutex, and the flag is cleared before the
  // queued follow-ups are taken, so they are not turned away by it.
  if (!co_await claim_relay_message(*held, record, cid)) {
    {
      std::lock_guard lock(held->relay_mutex);
      held->relay_book.relay_cids.erase(cid);
    }
    held->relay_busy.store(false);
    co_await take_queued_followups(held);
    co_return;
  }

  std::vector<Json> rows = batch ? std::move(*batch) : std::vector<Json>{record};
  co_await claim_messages(held, rows, false);
  std::string prompt = join_contents(rows);
  Json prompt_record = record;
  // context_refs are added only for two or more rows and only to an object record; the later steps
  // get this copy, not the original record.
  if (rows.size() >= 2 && prompt_record.is_object()) {
    Json refs = Json::array();
    for (Json& ref : collect_context_refs(rows)) refs.push_back(std::move(ref));
    prompt_record["context_refs"] = std::move(refs);
  }

  co_await prepare_relayed_turn(*held, prompt_record);
  // Card chats take the kickoff path whether or not the row is a kickoff; every other chat runs as
  // a plain batch.
  if (std::holds_alternative<CardChatKey>(held->key.value)) {
    co_await start_kickoff(std::move(prompt), held, prompt_record);
  } else {
    co_await run_relayed_batch(held, std::move(prompt), prompt_record);
  }

  held->relay_busy.store(false);
  wake_held_chat(*held->thread);
  const RelayOperations& ops = relay_operations_of(*held);
  if (ops.publish_relay_now) co_await ops.publish_relay_now(held);
  co_await apply_pending_relay_config(held);
  co_await take_queued_followups(held);
}

asio::awaitable<void> relay_loop_task(Json message, std::optional<std::vector<Json>> batch, std::string cid,
                                      std::shared_ptr<HeldChat> held) {
  // The cleanup below also runs when run_relay_loop left at once because another run held the
  // chat.
  co_await run_relay_loop(std::move(message), std::move(batch), held);
  {
    std::lock_guard lock(held->relay_mutex);
    held->relay_book.running_relay_keys.erase(cid);
  }
  // The relay registry is released only when the context has one.
  if (held->context && held->context->relay) release_relayed_chat(*held->context->relay, cid);
}

void spawn_relay_loop_task(Json message, std::optional<std::vector<Json>> batch, std::string cid,
                           std::shared_ptr<HeldChat> held) {
  // Calling the lambda moves its captured message, batch and cid into relay_loop_task, together
  // with the handle from held_chat_handle.
  std::shared_ptr<HeldChat> handle = held_chat_handle(*held);
  spawn_chat_task(*handle, [handle, message = std::move(message), batch = std::move(batch),
                            cid = std::move(cid)]() mutable -> asio::awaitable<void> {
    return relay_loop_task(std::move(message), std::move(batch), std::move(cid), handle);
  });
}

}  // namespace veltrane::host
