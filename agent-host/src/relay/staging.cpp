/*
 * Copies the workspace files named by a chat message's `context_refs` into an agent session's
 * folder through the host backend. The HeldChat overload checks for references, looks up the
 * chat's agent session key and calls the backend overload. That overload awaits stage_attachment
 * for each eligible reference in turn.
 */
#include "agent-host/src/relay/staging.hpp"

#include <fmt/format.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/host_backend.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/relay/context.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/stream/user_text.hpp"

namespace veltrane::host {

using base::Json;

boost::asio::awaitable<void> stage_context_files(HostBackend& backend, std::string agent_session_key,
                                                 Json& message, bool images_only) {
  Json* refs = base::find_key(message, "context_refs");
  if (!refs || !refs->is_array()) co_return;
  // By index: the list is the caller's own and nothing else changes it meanwhile.
  for (std::size_t i = 0; i < refs->size(); ++i) {
    Json& ref = (*refs)[i];
    if (!ref.is_object() || base::text_at(ref, "kind") != "file") continue;
    // An already staged reference is skipped, so a repeated call stages only the rest.
    if (base::truthy(base::find_key(ref, "staged_path"))) continue;
    const bool image = is_image_attachment(ref);
    if (images_only && !image) continue;
    std::string file_path(base::text_at(ref, "file_path"));
    std::string label(base::text_at(ref, "label"));
    auto staged = co_await backend.stage_attachment(agent_session_key, std::move(file_path), std::move(label));
    if (staged) {
      ref["staged_path"] = std::move(*staged);
    } else {
      // A failed non-image reference is only logged; without a `staged_path` it is tried again by
      // a later call.
      log_agent_line(fmt::format("agent host: file staging failed: {}", staged.error()));
      if (image) ref["stage_error"] = std::move(staged.error());
    }
  }
}

boost::asio::awaitable<void> stage_context_files(HeldChat& chat, Json& message, bool images_only) {
  // Returns before the session-key lookup when there is nothing to stage.
  const Json* refs = base::find_key(message, "context_refs");
  if (!refs || !refs->is_array()) co_return;
  std::string key = get_agent_session_key(*chat.session);
  co_await stage_context_files(*chat.context->host_backend, std::move(key), message, images_only);
}

}  // namespace veltrane::host
