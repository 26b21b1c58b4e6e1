// Context file staging: before an agent gets a chat message, the workspace files its
// `context_refs` name are copied into the agent session's working folder (through the host
// backend's stage_attachment), and each reference learns where its file now lies
// (`staged_path`) or, for an image, why it could not be copied (`stage_error`).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace veltrane::host {

class HostBackend;
struct HeldChat;

// Stages the file references of `message` (the caller's working copy of a chat message, changed
// in place) for the agent session `agent_session_key`, one after another in list order: only
// references of kind "file" without a truthy `staged_path`, and with `images_only` only the
// image ones. A failure is logged and, on an image reference, written as its `stage_error`; it
// never stops the walk. Never fails.
boost::asio::awaitable<void> stage_context_files(HostBackend& backend, std::string agent_session_key,
                                                 base::Json& message, bool images_only);

// The same for the held chat's current agent session, through its host's backend.
boost::asio::awaitable<void> stage_context_files(HeldChat& chat, base::Json& message, bool images_only);

}  // namespace veltrane::host
