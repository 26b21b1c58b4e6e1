/*
 * Reads the kickoff or automation policy of a chat session record and runs one turn of a held chat
 * under it. read_run_policy gives the limits and the permission level. apply_run_policy stores the
 * limits in the session and switches the agent's mode for the level, posting notices through
 * post_policy_notice. It then awaits the turn through start_turn_task, restores the earlier mode,
 * clears the policy and may append an error message. The chat thread is locked only briefly for
 * each appended message.
 */
#include "agent-host/src/relay/run_policy.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/cid.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/messages.hpp"
#include "agent-host/src/relay/agents.hpp"
#include "agent-host/src/relay/context.hpp"
#include "agent-host/src/session/calls.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/stream/user_text.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "agent-host/src/turn/turn_driver.hpp"
#include "agent-host/src/turn/turn_state.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;
namespace keys = message_keys;

namespace {

// A JSON number with no fractional part above 0.
std::optional<double> positive_whole(const Json* value) {
  // e.g. 3 gives 3; 2.5, 0, -1, NaN and the text "3" give none.
  if (!value || !value->is_number()) return std::nullopt;
  const double number = value->get<double>();
  if (!std::isfinite(number) || number <= 0 || std::trunc(number) != number) return std::nullopt;
  return number;
}

// The brand registry's mode of `brand` for the level "ask", when it is a text.
std::string ask_mode_of(std::string_view brand) {
  // Empty when the registry has no map, the map has no entry for the brand, or the entry gives no
  // text.
  const Json* map = base::find_key(brand_registry(), "policy_mode_map");
  const Json* entry = map ? base::find_key(*map, brand) : nullptr;
  return entry ? std::string(base::text_at(*entry, "ask")) : std::string();
}

asio::awaitable<void> post_policy_notice(std::string text, const ChatThread& thread) {
  auto guard = co_await lock_chat_thread(thread);
  Json notice = Json::object();
  notice["role"] = "notice";
  notice["content"] = std::move(text);
  guard->messages.push_back(std::move(notice));
}

}  // namespace

RunPolicy read_run_policy(const Json& record) {
  RunPolicy policy;
  // One truthy key is enough; with neither, the default policy returns with no limits and an empty
  // level.
  policy.applies = base::truthy(base::find_key(record, "kickoff")) || base::truthy(base::find_key(record, "automation"));
  if (!policy.applies) return policy;
  policy.max_rounds = positive_whole(base::find_key(record, "max_rounds"));
  policy.timeout_min = positive_whole(base::find_key(record, "timeout_min"));
  policy.kickoff_push = std::string(base::text_at(record, "kickoff_push"));
  const Json* mode = base::find_key(record, "mode");
  const std::string_view level = mode && mode->is_string() ? std::string_view(mode->get_ref<const std::string&>()) : "";
  // Other levels are dropped, and "ask" counts only with a truthy `mode_set`; e.g. mode "ask"
  // alone leaves the level empty, so no mode change happens.
  if (level == "autonomous" || level == "accept_edits" ||
      (level == "ask" && base::truthy(base::find_key(record, "mode_set")))) {
    policy.level = std::string(level);
  }
  policy.level_stays = base::truthy(base::find_key(record, "mode_stays"));
  return policy;
}

asio::awaitable<void> apply_run_policy(std::string prompt, std::shared_ptr<HeldChat> chat, const Json& record) {
  auto session = chat->session;
  const ChatThread& thread = *chat->thread;
  const std::string& locale = chat->context->locale;
  const SessionState first = snapshot_session(*session);
  // The mode is looked up for the cached agent's chosen brand when it is found and non-empty, else
  // for the session's brand.
  std::string brand = first.brand;
  if (auto agent = find_user_agent(chat->context->agent_cache, first.agent_id)) {
    if (std::string chosen = choose_agent_brand(*agent, ""); !chosen.empty()) brand = std::move(chosen);
  }
  const Json* refs = base::find_key(record, "context_refs");
  std::string text = label_file_marks(prompt, refs ? *refs : Json());

  std::string restore_mode;
  const RunPolicy policy = read_run_policy(record);
  if (policy.applies) {
    // Stored before the turn starts so the turn sees the limits; clear_session_policy removes them
    // after the turn on every path.
    set_session_policy(*session, policy.kickoff_push, policy.max_rounds, policy.timeout_min);
  }
  if (policy.applies && !policy.level.empty()) {
    set_policy_mode(*session, policy.level);
    // Taken after set_policy_mode so the modes and current mode are read after the level is
    // recorded.
    const SessionState second = snapshot_session(*session);
    // An empty mode means the brand offers nothing for the level: no switch, no notice.
    auto [mode, level] = modes_for_level(brand, policy.level, Json(second.modes));
    if (!mode.empty()) {
      if (level != policy.level) {
        std::string notice = localize_message(locale, keys::kModeDegraded);
        co_await post_policy_notice(std::move(notice), thread);
      }
      // With level_stays the level is applied to the session and restore_mode stays empty, so
      // nothing is undone after the turn.
      if (policy.level_stays) {
        std::string run_level = policy.level;
        auto applied = co_await apply_permission_level(session, std::move(run_level));
        if (!applied) {
          log_agent_line(fmt::format("agent host: the queue's permission level failed: {}", applied.error()));
          std::string notice = localize_message(locale, keys::kModeFailed);
          co_await post_policy_notice(std::move(notice), thread);
        }
      } else if (mode != second.current_mode) {
        // The mode to return to: the current one, else the brand's "ask" mode from the registry;
        // when both are empty nothing is restored.
        std::string previous = second.current_mode.empty() ? ask_mode_of(brand) : second.current_mode;
        auto set = co_await set_agent_mode(session, mode);
        if (!set) {
          log_agent_line(fmt::format("agent host: kickoff permission mode failed: {}", set.error()));
          std::string notice = localize_message(locale, keys::kModeFailed);
          co_await post_policy_notice(std::move(notice), thread);
        } else {
          // Set only after a successful switch, so a failed switch is never undone.
          restore_mode = std::move(previous);
        }
      }
    }
  }

  const bool left_nothing = co_await start_turn_task(std::move(text), chat->turn);

  // Runs only when a switch was made and the session still reports a policy mode at the end of the
  // turn; if restoring fails, the agent session is dropped instead of being kept in the run's
  // mode.
  if (!restore_mode.empty() && !snapshot_session(*session).policy_mode.empty()) {
    auto restored = co_await set_agent_mode(session, restore_mode);
    if (!restored) {
      log_agent_line(fmt::format("agent host: kickoff permission mode restore failed: {}", restored.error()));
      co_await drop_agent_session(session);
    }
  }
  // Reached on every path, including when no policy applied.
  clear_session_policy(*session);
  if (left_nothing) {
    const SessionState last = snapshot_session(*session);
    // The agent's id and name come from a snapshot taken after the turn.
    Json by = Json::object();
    by["kind"] = "acp";
    by["agent"] = last.agent_id;
    by["name"] = last.agent_name;
    by["machine"] = chat->context->helper_name;
    Json message = Json::object();
    message["role"] = "assistant";
    message["by"] = std::move(by);
    message["content"] = localize_message(locale, keys::kGenericError);
    // Stored messages are keyed by their cid.
    message["cid"] = new_cid();
    auto guard = co_await lock_chat_thread(thread);
    guard->messages.push_back(std::move(message));
  }
}

}  // namespace veltrane::host
