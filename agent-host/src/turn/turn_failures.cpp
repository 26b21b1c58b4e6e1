/*
 * Decides what a turn whose prompt failed leaves in the chat. Checks run in a fixed order: cancel,
 * then a lost session, signed out, usage limit, outdated adapter, then a generic error. The first
 * that applies wins. Whether the turn's message produced anything chooses between removing it and
 * settling it as an error. Whether the failure was classified decides if the agent session is
 * dropped and the context requeued.
 */
#include "agent-host/src/turn/turn_failures.hpp"

#include <array>
#include <utility>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/cid.hpp"
#include "agent-host/src/messages.hpp"
#include "agent-host/src/session/calls.hpp"
#include "agent-host/src/session/reopen.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/setup/texts.hpp"
#include "agent-host/src/stream/failure.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "agent-host/src/turn/turn_driver.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;
namespace keys = message_keys;

namespace {

// A message that has produced nothing yet: no text, no reasoning, no tool calls.
bool produced_nothing(const Json& message) {
  // Any non-empty string content, truthy thinking or non-empty acp_tools array counts as output.
  const Json* content = base::find_key(message, "content");
  if (content && content->is_string() && !content->get_ref<const std::string&>().empty()) return false;
  if (base::truthy(base::find_key(message, "thinking"))) return false;
  const Json* tools = base::find_key(message, "acp_tools");
  return !(tools && tools->is_array() && !tools->empty());
}

asio::awaitable<void> post_notice(TurnState& turn, std::string text) {
  co_await post_turn_notice(std::move(text), turn);
  wake_held_chat(*turn.chat_thread);
}

// Removes the turn's message when it is empty, else settles it as failed.
asio::awaitable<void> remove_or_fail(TurnState& turn, const std::string& cid, bool remove) {
  if (remove) {
    // Every message with the cid is removed.
    co_await update_turn_messages(cid, *turn.chat_thread);
  } else {
    std::string stop = "error";
    co_await stream_turn_content(cid, *turn.chat_thread, std::move(stop));
  }
}

}  // namespace

bool check_content_for_outdated_adapter(const Json* message) {
  // A null message returns false.
  if (!message) return false;
  return parse_outdated_adapter(base::text_at(*message, "content")).has_value();
}

asio::awaitable<bool> run_turn_with_session(std::shared_ptr<TurnState> turn, FailedTurn failed) {
  const ChatThread& thread = *turn->chat_thread;
  bool empty = false;
  {
    auto guard = co_await lock_chat_thread(thread);
    const Json* message = find_by_cid(guard->messages, failed.cid);
    // A message that cannot be found counts as not empty.
    empty = message && produced_nothing(*message);
  }
  const auto kind = classify_agent_failure(failed.error_text);
  // Any classified failure drops the agent session, including one that then ends as a cancel.
  if (kind) co_await drop_agent_session(turn->session);
  // Context is queued back only for an empty message and an unclassified failure, so the next
  // prompt carries it again.
  if (empty && !kind) {
    queue_history_context(*turn->session, std::move(failed.history));
    queue_relay_context(*turn->session, std::move(failed.relay));
  }
  // A cancel is settled as "cancelled" before any other kind of failure is considered.
  if (failed.cancelled) {
    std::string stop = "cancelled";
    co_await stream_turn_content(failed.cid, thread, std::move(stop));
    wake_held_chat(thread);
    co_return false;
  }
  // A lost session with an empty message is retried once: the message goes, a session of any brand
  // is reopened and the turn runs again with retried set. A second loss falls through to the cases
  // below.
  if (kind == kFailureGone && empty && !failed.retried) {
    co_await update_turn_messages(failed.cid, thread);
    std::vector<std::string> any_brand;
    auto reopened = co_await ensure_agent_session(std::move(any_brand), turn->session);
    // If reopening fails, the turn reports that it left nothing in the chat.
    if (!reopened) co_return true;
    co_return co_await run_turn(std::move(failed.text), turn, true);
  }
  const std::string brand = get_session_brand(*turn->session);
  const std::string tool = brand_display_name(brand);
  if (kind == kFailureSignedOut) {
    co_await remove_or_fail(*turn, failed.cid, empty);
    // A tool with a known login command gets the sign-in notice; otherwise the notice asks for a
    // key.
    if (auto command = tool_login_command(brand)) {
      const std::array params{MessageParam{"tool", tool}, MessageParam{"command", *command}};
      std::string notice = localize_message(turn->language, keys::kSignedOut, params);
      co_await post_notice(*turn, std::move(notice));
    } else {
      const std::array params{MessageParam{"tool", tool}};
      std::string notice = localize_message(turn->language, keys::kNeedsKey, params);
      co_await post_notice(*turn, std::move(notice));
    }
    co_return false;
  }
  if (auto said = extract_usage_limit_detail(failed.error_text)) {
    co_await remove_or_fail(*turn, failed.cid, empty);
    const std::array params{MessageParam{"tool", tool}, MessageParam{"said", *said}};
    // Without a detail sentence the text would end in a blank.
    std::string notice(base::trim_white_space(localize_message(turn->language, keys::kUsageLimit, params)));
    // The grok brand gets an extra plan sentence after the usage-limit notice.
    if (brand == "grok") notice += " " + localize_message(turn->language, keys::kUsageLimitGrokPlan);
    co_await post_notice(*turn, std::move(notice));
    co_return false;
  }
  if (auto outdated = parse_outdated_adapter(failed.error_text)) {
    bool written_by_agent = false;
    {
      auto guard = co_await lock_chat_thread(thread);
      written_by_agent = check_content_for_outdated_adapter(find_by_cid(guard->messages, failed.cid));
    }
    // The message is also removed when its content is the agent's own copy of the outdated-adapter
    // error.
    co_await remove_or_fail(*turn, failed.cid, written_by_agent || empty);
    const std::array params{MessageParam{"have", outdated->have}, MessageParam{"need", outdated->need}};
    std::string notice = localize_message(turn->language, keys::kAdapterOutdated, params);
    co_await post_notice(*turn, std::move(notice));
    co_return false;
  }
  // An empty message with an unclassified failure is removed silently and the caller is told
  // nothing was left.
  if (empty) {
    co_await update_turn_messages(failed.cid, thread);
    co_return true;
  }
  // Otherwise the partial message is settled as an error, and a separate answer with a new cid
  // carries the generic error text.
  std::string stop = "error";
  co_await stream_turn_content(failed.cid, thread, std::move(stop));
  Json answer = Json::object();
  answer["role"] = "assistant";
  answer["by"] = build_agent_participant(*turn);
  answer["content"] = localize_message(turn->language, keys::kGenericError);
  answer["cid"] = new_cid(*turn->clock);
  {
    auto guard = co_await lock_chat_thread(thread);
    guard->messages.push_back(std::move(answer));
  }
  wake_held_chat(thread);
  co_return false;
}

}  // namespace veltrane::host
