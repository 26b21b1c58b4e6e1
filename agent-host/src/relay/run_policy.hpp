// The run policy around one turn of a held chat: the prompt's file marks labelled, a kickoff's
// limits stored in the session and the agent put into the run's permission mode (with a notice
// when it had to be weakened or failed), the turn run, then the mode restored unless the level
// was changed meanwhile, the policy cleared, and a failure message when the turn left nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace veltrane::host {

struct HeldChat;

// What the policy keys of a chat session record ask; numbers that do not count are absent.
struct RunPolicy {
  bool applies = false;
  std::optional<double> max_rounds;
  std::optional<double> timeout_min;
  std::string kickoff_push;
  std::string level;  // the run's permission level; empty: none
  bool level_stays = false;
};

RunPolicy read_run_policy(const base::Json& record);

// Runs the prompt as a turn of the chat under the record's policy; ends when the turn has ended
// and the session has been restored and cleared.
boost::asio::awaitable<void> apply_run_policy(std::string prompt, std::shared_ptr<HeldChat> chat,
                                              const base::Json& record);

}  // namespace veltrane::host
