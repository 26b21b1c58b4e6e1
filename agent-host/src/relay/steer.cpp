/*
 * Delivers text the user sends while a turn runs. steer_running_turn checks the turn and copies
 * the chat's open relayed asks under the thread lock. With no ask waiting, it injects the text
 * wrapped by steering_text. Otherwise it answers the asks: the newest takes the redirect text as
 * its form answer where it can hold one, the others are declined, and each row is marked decided.
 * It then wakes the chat and notifies the turn's listeners.
 */
#include "agent-host/src/relay/steer.hpp"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "agent-host/src/ask.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/cid.hpp"
#include "agent-host/src/relay/remote_answers.hpp"
#include "agent-host/src/session/calls.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

namespace {

constexpr std::string_view kInjected = "injected";

void note_input_now(TurnState& turn) {
  // Uses the turn's own clock, so last_input_ms follows the clock the turn was given.
  const auto now = static_cast<std::uint64_t>(base::unix_ms_now(*turn.clock));
  turn.data.update([&](TurnData& data) { data.last_input_ms = now; });
}

// Whether the agent took the steering text into its turn.
asio::awaitable<bool> steer_into_turn(const std::shared_ptr<ThreadSession>& session, std::string text) {
  std::shared_ptr<ThreadSession> target = session;
  const auto outcome = co_await steer_agent_turn(std::move(target), std::move(text));
  // Any failure or outcome other than "injected" counts as not taken.
  co_return outcome && *outcome == kInjected;
}

}  // namespace

std::string steering_text(std::string_view message) {
  return "<steer>\nThe person you are working with added this while you work. Fold it into the task you are on. "
         "Do not start over, and do not treat it as a new task.\n</steer>\n\n" +
         std::string(base::trim_white_space(message));
}

std::string redirect_text(std::string_view message) {
  return "<redirect>\nThe person wrote this instead of answering your questions. They did not skip them: do what it "
         "says, then ask again what is still open, unless it tells you to stop asking.\n</redirect>\n\n" +
         std::string(base::trim_white_space(message));
}

asio::awaitable<bool> steer_running_turn(std::shared_ptr<TurnState> turn, std::string text) {
  const std::string trimmed(base::trim_white_space(text));
  // Whitespace-only text sends nothing.
  if (trimmed.empty()) co_return false;
  if (!snapshot_session(*turn->session).turn_running) co_return false;
  if (turn->data.read([](const TurnData& data) { return data.cancel_requested; })) co_return false;

  std::vector<PendingAsk> questions;
  {
    auto thread = co_await lock_chat_thread(*turn->chat_thread);
    // The asks are copied and the lock is released before any agent call.
    questions = open_relayed_asks(thread->messages);
  }
  // Set before the agent is reached, so it stays set even when injection then fails.
  turn->data.update([](TurnData& data) { data.continue_requested = true; });

  if (questions.empty()) {
    std::string steering = steering_text(trimmed);
    const bool injected = co_await steer_into_turn(turn->session, std::move(steering));
    if (!injected) co_return false;
    note_input_now(*turn);
    co_return true;
  }

  const std::string redirect = redirect_text(trimmed);
  // Only the last ask in row order can take the redirect; when it has no form for text, the
  // redirect is injected as steering and every ask is declined.
  std::optional<Json> form = answer_form_with_text(questions.back().ask, redirect);
  if (!form) {
    std::string redirect_copy = redirect;
    const bool injected = co_await steer_into_turn(turn->session, std::move(redirect_copy));
    if (!injected) co_return false;
  }

  note_input_now(*turn);
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const PendingAsk& question = questions[i];
    Json answer = {{"action", "decline"}};
    // e.g. three asks with a form: the first two are declined, the third is accepted.
    if (form && i + 1 == questions.size()) {
      answer = {{"action", "accept"}, {"content", build_form_answer(question.ask, *form)}};
    }
    std::shared_ptr<ThreadSession> session = turn->session;
    std::string request_id = question.request_id;
    const auto answered = co_await answer_agent_question(std::move(session), std::move(answer), std::move(request_id));
    auto thread = co_await lock_chat_thread(*turn->chat_thread);
    // Looked up again by cid because the thread was unlocked during the await; a row decided
    // meanwhile is left alone.
    Json* row = find_by_cid(thread->messages, question.cid);
    if (row != nullptr && row->is_object() && !base::truthy(base::json_member(*row, "decided"))) {
      (*row)["decided"] = answered ? "steer" : "expired";
      (*row)["state"] = nullptr;
    }
  }
  wake_held_chat(*turn->chat_thread);
  notify_turn_change(*turn);
  co_return true;
}

}  // namespace veltrane::host
