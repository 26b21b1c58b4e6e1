/*
 * Starts the turn for a kickoff, an automation or any row of a card's chat. start_kickoff first
 * brings the session's brand, model and effort in line with the row, records the session kind and
 * lane key, then opens the agent session. A busy lane passes a kickoff to that lane's queue in the
 * backend, and any other open failure posts a notice and hands the kickoff back. After a
 * successful open it posts the fresh-context notice, stages files, runs the turn under the run
 * policy and offers the session to the warm lane.
 */
#include "agent-host/src/relay/kickoff.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/host_backend.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/messages.hpp"
#include "agent-host/src/relay/agents.hpp"
#include "agent-host/src/relay/context.hpp"
#include "agent-host/src/relay/core.hpp"
#include "agent-host/src/relay/notices.hpp"
#include "agent-host/src/relay/run_policy.hpp"
#include "agent-host/src/relay/staging.hpp"
#include "agent-host/src/relay/steps.hpp"
#include "agent-host/src/session/calls.hpp"
#include "agent-host/src/session/reopen.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/setup/texts.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "agent-host/src/turn/turn_state.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

namespace {

// Error code from ensure_agent_session for a lane already in use; it is also sent as the reason
// when a kickoff is deferred.
constexpr std::string_view kLaneBusy = "lane_busy";

bool offers(const std::vector<std::string>& offered, const std::string& wanted) {
  return std::ranges::find(offered, wanted) != offered.end();
}

// The relay book is shared with the chat's other tasks, so the cid is inserted only under
// relay_mutex.
void settle_kickoff_cid(HeldChat& chat, std::string cid) {
  std::lock_guard lock(chat.relay_mutex);
  chat.relay_book.handed_back_cids.insert(std::move(cid));
}

// Checks the model and effort a kickoff asks for against what its agent offers here and applies
// those that are offered; a model that is not offered is named in a notice.
asio::awaitable<void> apply_requested_model(const std::shared_ptr<HeldChat>& chat, std::string model,
                                            std::string effort) {
  const HostContext& context = *chat->context;
  ThreadSession& session = *chat->session;
  // Taken before any switch, so the agent id and brand compared below are those the session had
  // when the kickoff arrived.
  const SessionState before = snapshot_session(session);
  const std::optional<Json> agent = find_user_agent(context.agent_cache, before.agent_id);
  // An agent this computer does not know: nothing to check against.
  if (!agent) co_return;

  std::string brand = choose_agent_brand(*agent, model);
  // The brand is switched first, on its own, so the model and effort checks below run against the
  // new brand's lists.
  if (!brand.empty() && brand != before.brand) {
    std::optional<std::string> switch_to = brand;
    co_await apply_agent_choice(chat, std::move(switch_to), std::nullopt, std::nullopt);
  }
  if (brand.empty()) brand = snapshot_session(session).brand;

  std::optional<std::string> offered_model;
  if (!model.empty() && offers(brand_models(*context.host_backend, brand), model)) offered_model = model;
  std::optional<std::string> offered_effort;
  if (!effort.empty() && offers(brand_efforts(brand), effort)) offered_effort = effort;
  // Only offered values are applied; a model or effort that is not offered leaves the session's
  // current one in place.
  if (offered_model || offered_effort) {
    co_await apply_agent_choice(chat, std::nullopt, std::move(offered_model), std::move(offered_effort));
  }
  // Done when no model was asked for or it is offered, so an effort that is not offered is dropped
  // without any notice. Example: model "m2" missing from the brand's list goes on to the notice.
  if (model.empty() || offers(brand_models(*context.host_backend, brand), model)) co_return;

  const std::string tool = tool_display_name(brand).value_or(brand);
  // Read after the switches, so the notice names the model the session really has; an empty one
  // selects the message that names no used model.
  const std::string used = snapshot_session(session).model;
  std::string text;
  if (!used.empty()) {
    const MessageParam params[] = {{"tool", tool}, {"model", model}, {"used", used}};
    text = localize_message(context.locale, message_keys::kModelUnavailable, params);
  } else {
    const MessageParam params[] = {{"tool", tool}, {"model", model}};
    text = localize_message(context.locale, message_keys::kModelUnavailableDefault, params);
  }
  log_agent_line(fmt::format("agent host: a kickoff asked for {}, which {} here does not offer", model, tool));
  co_await post_relay_notice(std::move(text), chat);
}

// The brands come from the cached agent of the session's agent id; the bool of a success is later
// passed to post_fresh_context_notice.
asio::awaitable<std::expected<bool, SetupFailure>> open_kickoff_session(const std::shared_ptr<HeldChat>& chat) {
  const std::string agent_id = snapshot_session(*chat->session).agent_id;
  std::vector<std::string> brands = session_agent_brands(chat->context->agent_cache, agent_id);
  auto opened = co_await ensure_agent_session(std::move(brands), chat->session);
  co_return opened;
}

}  // namespace

bool is_kickoff_or_automation(const Json& row) {
  return base::truthy(base::find_key(row, "kickoff")) || base::truthy(base::find_key(row, "automation"));
}

// Example: a kickoff row with lane "a", model "m" and no effort gives "a|m|".
std::string kickoff_lane_key(const Json& row) {
  if (kickoff_push_of(row).empty()) return {};
  const std::string_view lane = base::text_at(row, "lane");
  if (lane.empty()) return {};
  return fmt::format("{}|{}|{}", lane, base::text_at(row, "model"), base::text_at(row, "effort"));
}

std::string kickoff_hand_back_reason(std::string_view code) {
  if (code == "signed_out" || code == "unlinked") return "signin";
  if (code == "tools_unreachable") return "tools_unreachable";
  return "tool_failed";
}

asio::awaitable<void> start_kickoff(std::string prompt, std::shared_ptr<HeldChat> chat, Json row) {
  ThreadSession& session = *chat->session;
  // True for automation rows too, so they also get the model check and the image-only staging.
  const bool kickoff = is_kickoff_or_automation(row);
  if (kickoff) {
    std::string model(base::text_at(row, "model"));
    std::string effort(base::text_at(row, "effort"));
    if (!model.empty() || !effort.empty()) co_await apply_requested_model(chat, std::move(model), std::move(effort));
  }

  const std::string kickoff_id = kickoff_push_of(row);
  const std::string cid = get_record_cid(row);
  // Set before the session opens; the lane key is empty for rows without a kickoff push or a lane.
  set_session_kind(session, kickoff_lane_key(row), kickoff, row);

  auto opened = co_await open_kickoff_session(chat);
  // Only a busy lane with a kickoff push id is deferred; an automation without one, or any other
  // error, goes to the failure path.
  if (!opened && opened.error().code == kLaneBusy && !kickoff_id.empty()) {
    // Marked before the deferral is asked for, so the cid counts as handed back even if the queue
    // refuses it.
    settle_kickoff_cid(*chat, cid);
    std::string id = kickoff_id;
    std::string reason(kLaneBusy);
    auto deferred = co_await chat->context->host_backend->defer_kickoff(std::move(id), std::move(reason));
    // The lane's queue has it now; the lane runs it when it is free.
    if (deferred) co_return;
    log_agent_line(fmt::format("agent host: the lane's queue did not take the kickoff back ({}); it runs on its own",
                               deferred.error().display()));
    // The queue refused it: the kickoff text is cleared and the open is tried once more, and a
    // second failure of any kind ends at the failure path.
    clear_kickoff_text(session);
    opened = co_await open_kickoff_session(chat);
  }
  if (!opened) {
    const SetupFailure& failure = opened.error();
    std::string notice = setup_failure_notice(chat->context->locale, failure.code, failure.message);
    co_await post_relay_notice(std::move(notice), chat);
    // A notice is posted for every failure, but only a kickoff with a push id is handed back.
    if (!kickoff_id.empty()) {
      std::string reason = kickoff_hand_back_reason(failure.code);
      co_await hand_back_kickoff(chat, cid, kickoff_id, std::move(reason));
    }
    co_return;
  }
  // Started here: a later relay start of the same message does not count it against the
  // computer's task limit again.
  if (!kickoff_id.empty()) settle_kickoff_cid(*chat, cid);

  co_await post_fresh_context_notice(chat, row, *opened);
  // A kickoff or automation stages only its images; a user's own row stages every file.
  Json staged = row;
  // Staging works on a copy of the row, and the run policy gets that staged copy.
  co_await stage_context_files(*chat, staged, kickoff);
  co_await apply_run_policy(std::move(prompt), chat, staged);

  const bool end_turn = read_turn_flag(*chat->turn);
  if (!session.setup) co_return;
  SetupRequest request = setup_request_of(snapshot_session(session));
  const bool taken = co_await session.setup->run_warm_lane(std::move(request), end_turn);
  // When the warm lane reports that it took the session, the chat forgets its agent session.
  if (taken) forget_agent_session(session);
}

asio::awaitable<void> apply_agent_choice(std::shared_ptr<HeldChat> chat, std::optional<std::string> brand,
                                         std::optional<std::string> model, std::optional<std::string> effort) {
  ThreadSession& session = *chat->session;
  const std::string current = snapshot_session(session).brand;
  // With no brand given, a model names its own brand. Example: current "b1" and model "m" of brand
  // "b2" give brand "b2"; a model of the current brand or of no brand leaves the brand none.
  if (!brand && model && !model->empty()) {
    std::string of_model = brand_for_model(*model, brand_ids());
    if (!of_model.empty() && of_model != current) brand = std::move(of_model);
  }
  const bool switch_brand = brand && is_known_brand(*brand) && *brand != current;
  set_session_agent_choice(session, std::move(model), std::move(effort), switch_brand, std::move(brand));
  // The old agent session is dropped only after the new choice is stored, and only for a known
  // brand other than the current one.
  if (switch_brand) co_await drop_agent_session(chat->session);
}

}  // namespace veltrane::host
