// The relay operations that the relay's session records, controls and adoptions start but that
// live with the relay loop and the heartbeat: the message intake, the relay state publisher, one
// publication now and the agent choice. The host fills them in when it starts; a member left
// empty does nothing, so a host without a relay loop still holds and steers chats.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace veltrane::host {

struct HeldChat;

struct RelayOperations {
  // Starts the message intake for one row of the chat (with its batch when given); returns at once.
  std::function<void(std::shared_ptr<HeldChat>, base::Json, std::optional<std::vector<base::Json>>)>
      spawn_message_intake;
  // Starts the chat's relay state publisher; returns at once.
  std::function<void(std::shared_ptr<HeldChat>)> spawn_relay_publisher;
  // Publishes the chat's relay state now, or leaves it to the publication under way.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<HeldChat>)> publish_relay_now;
  // Switches the chat's session to a brand, a model or an effort (each none: unchanged).
  std::function<boost::asio::awaitable<void>(std::shared_ptr<HeldChat>, std::optional<std::string>,
                                             std::optional<std::string>, std::optional<std::string>)>
      apply_agent_choice;
};

}  // namespace veltrane::host
