/*
 * Builds the host state from its parts and folds agent inventory documents into per-brand model
 * and mode tables. new_host_state only moves the given parts in, so held chats, hints and
 * adoptions start empty. collect_brand_capabilities updates tables the caller owns in place, so
 * repeated calls accumulate.
 */
#include "agent-host/src/host/state.hpp"

#include "agent-host/src/tools/brands.hpp"

namespace veltrane::host {

using base::Json;

std::shared_ptr<HostState> new_host_state(std::shared_ptr<const HostContext> context,
                                          std::shared_ptr<ChatStore> chat_store,
                                          std::shared_ptr<TurnBackend> turn_backend,
                                          std::shared_ptr<ChatWriteWindow> write_window,
                                          std::optional<AgentEventSender> agent_events,
                                          std::shared_ptr<base::async::TaskGroup> tasks) {
  auto state = std::make_shared<HostState>();
  state->context = std::move(context);
  state->chat_store = std::move(chat_store);
  state->turn_backend = std::move(turn_backend);
  state->write_window = std::move(write_window);
  state->agent_events = std::move(agent_events);
  state->tasks = std::move(tasks);
  return state;
}

void collect_brand_capabilities(const Json& inventory,
                                std::unordered_map<std::string, std::vector<std::string>>& models_by_brand,
                                Json& modes_by_brand) {
  const Json& sessions = base::json_member(inventory, "sessions");
  if (!sessions.is_array()) return;
  // A table that is null or not an object is replaced by an empty object before any brand entry
  // goes into it; an inventory without a sessions array leaves it as it was.
  if (!modes_by_brand.is_object()) modes_by_brand = Json::object();
  const Json& inventory_brand = base::json_member(inventory, "brand");
  for (const Json& session : sessions) {
    const Json& own_brand = base::json_member(session, "brand");
    // The brand falls back from the session's own brand to the inventory's, then to "claude"; for
    // example, a session without a brand, in an inventory whose brand is "codex", counts as codex.
    const std::string brand = own_brand.is_string()         ? own_brand.get<std::string>()
                              : inventory_brand.is_string() ? inventory_brand.get<std::string>()
                                                            : std::string("claude");
    std::vector<std::string> models =
        available_model_ids(base::json_member(base::json_member(session, "models"), "availableModels"));
    if (!models.empty()) models_by_brand[brand] = std::move(models);

    const Json& modes = base::json_member(session, "modes");
    const Json& available = base::json_member(modes, "availableModes");
    if (available.is_array() && !available.empty()) {
      const Json& current = base::json_member(modes, "currentModeId");
      Json entry = Json::object();
      entry["modes"] = available;
      // A missing or non-text currentModeId is stored as the empty text, so every entry has both
      // keys.
      entry["mode_current"] = current.is_string() ? current.get<std::string>() : std::string();
      modes_by_brand[brand] = std::move(entry);  // an ordered object keeps an existing key's place
    }
  }
}

}  // namespace veltrane::host
