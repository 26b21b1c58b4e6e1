// What a turn whose prompt failed leaves in the chat: a lost agent session is reopened and the
// turn run once more; a tool that is not signed in, a used-up allowance and an adapter too old
// for the model each get a notice saying what to do; anything else a generic answer. The turn's
// message stays settled as failed or is removed, and its context goes back when it produced
// nothing.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace veltrane::host {

struct TurnState;

struct FailedTurn {
  std::string error_text;
  std::string cid;  // of the turn's message
  std::string history;
  std::string relay;
  std::string text;  // the prompt without its context block
  bool retried = false;
  bool cancelled = false;
};

// True when the failure left nothing of its own in the chat; after a re-run, the re-run's flag.
boost::asio::awaitable<bool> run_turn_with_session(std::shared_ptr<TurnState> turn, FailedTurn failed);

// Whether the message's `content` is the outdated-adapter error the agent wrote itself.
bool check_content_for_outdated_adapter(const base::Json* message);

}  // namespace veltrane::host
