// The turn driver: one turn of a chat thread, from the prompt text to the agent's stop reason
// written into the turn's streaming assistant message. It appends the message, resets the turn,
// sends the prompt (wrapped with the session's queued context) and continues with "Continue."
// while the agent stops at its own request limit, ends a turn gone silent after the program's own
// tool server failed to start, and at the end drains the update pump, expires open questions,
// reports usage and settles the message, or hands a failed prompt to run_turn_with_session.
//
// Agent output does not pass through here: the update pump's handlers (agent_messages.hpp) write
// into the same message and TurnState. Locks: the thread's lock and the turn lock are each held
// only to copy or change, never together and never across a wait.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace veltrane::host {

class ChatThread;
struct TurnState;

// The prompt of a turn's first round: `text` alone, or the non-empty contexts joined by two line
// feeds inside a <veltrane-context> block ahead of it.
std::string build_first_prompt(const std::string& history, const std::string& relay, const std::string& text);

// The number of rounds a turn may run: 4 without a limit, else the limit within 1 to 20.
int turn_round_limit(std::optional<std::int64_t> max_rounds);

// Runs the turn and then the after-turn setup sync of the session's working folder; the turn's
// flag.
boost::asio::awaitable<bool> start_turn_task(std::string text, std::shared_ptr<TurnState> turn);

// One turn; true only when a failed prompt left nothing in the chat (run_turn_with_session).
boost::asio::awaitable<bool> run_turn(std::string text, std::shared_ptr<TurnState> turn, bool retried);

// Settles the first message with `cid` with the stop reason and no fallback text.
boost::asio::awaitable<void> stream_turn_content(std::string cid, const ChatThread& thread, std::string stop_reason);
// Removes every message with `cid`.
boost::asio::awaitable<void> update_turn_messages(std::string cid, const ChatThread& thread);

// Queues the model report of a card task's running turn when its model label changed.
boost::asio::awaitable<void> report_turn_model(TurnState& turn);

// Unix milliseconds of the turn's clock, 0 before 1970.
std::int64_t turn_now_ms(const TurnState& turn);

}  // namespace veltrane::host
