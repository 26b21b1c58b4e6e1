/*
 * Brings a held chat in line with a chat-session record in three steps: the backend's agent, then
 * the backend's level, brand, model and effort once per new record id, then the relay fields. The
 * relay bookkeeping in `relay_book` is touched only under `relay_mutex`, and that lock is never
 * held across a co_await. Stopping a turn, a fresh start, applying a pending configuration and
 * publishing relay state are spawned as chat tasks rather than awaited here.
 */
#include "agent-host/src/relay/apply.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent-host/src/chat/history.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/relay/agents.hpp"
#include "agent-host/src/relay/context.hpp"
#include "agent-host/src/relay/controls.hpp"
#include "agent-host/src/session/calls.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "agent-host/src/turn/turn_record.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

namespace {

// The member when it is a text offered in `list`; none otherwise.
std::optional<std::string> offered(const Json& object, std::string_view key, const std::vector<std::string>& list) {
  // A member that is absent, not a text, or not in `list` gives none.
  std::optional<std::string> value = base::json_text_member(object, key);
  if (value && base::contains_text(list, *value)) return value;
  return std::nullopt;
}

// Step 1: the agent the backend names becomes the session's agent.
asio::awaitable<void> apply_backend_agent(HeldChat& held, const Json& backend) {
  const std::string agent(base::text_at(backend, "agent"));
  if (agent.empty()) co_return;
  const Json* kind = base::find_key(backend, "kind");
  // A missing or non-text `kind` passes. Only a text other than acp or model ends the step.
  if (kind != nullptr && kind->is_string() && *kind != "acp" && *kind != "model") co_return;
  const HostContext& context = *held.context;
  // Every echo of a heartbeat comes through here: the cached agent is read in place, once.
  CachedAgentPick cached = pick_cached_agent(context.agent_cache, agent, "");
  // With no list cached yet, the agent is still set, with an empty name and brand. Only an agent
  // missing from a loaded list is ignored.
  if (cached.listed && !cached.found) co_return;
  // When set_session_agent returns false the step ends, and model, effort and the agent session
  // stay as they were.
  if (!set_session_agent(*held.session, std::move(cached.name), std::move(cached.brand), agent)) co_return;

  // The brand is read back from the session after the change, so model and effort are checked
  // against the brand the session now holds.
  const std::string b = snapshot_session(*held.session).brand;
  set_session_model(*held.session, offered(backend, "model", brand_models(*context.host_backend, b)),
                    offered(backend, "effort", brand_efforts(b)));
  // The agent session is dropped only when the session already names one.
  if (!snapshot_session(*held.session).agent_session_key.empty()) {
    std::shared_ptr<ThreadSession> session = held.session;
    co_await drop_agent_session(std::move(session));
  }
}

// Step 2.3: the level, brand, model and effort the backend chose, taken once per record id.
asio::awaitable<void> adopt_backend_choices(std::shared_ptr<HeldChat> held, const Json& backend) {
  bool no_config_yet = false;
  {
    std::lock_guard lock(held->relay_mutex);
    // Once a relay_config has been taken (relay_config_at set), the backend's level is no longer
    // applied.
    no_config_yet = !held->relay_book.relay_config_at.has_value();
  }
  const std::string level(base::text_at(backend, "level"));
  if (no_config_yet && !level.empty() && level != snapshot_session(*held->session).level) {
    std::shared_ptr<ThreadSession> session = held->session;
    std::string wanted = level;
    auto applied = co_await apply_permission_level(std::move(session), std::move(wanted));
    // A failed level change is only logged; the brand, model and effort steps still run.
    if (!applied) log_agent_line("agent host: the thread's permission level failed: " + applied.error());
  }

  const SessionState s = snapshot_session(*held->session);
  const HostContext& context = *held->context;
  const std::string model(base::text_at(backend, "model"));
  std::string brand;
  // Brand precedence: the cached agent's choice for this model, then the backend's `brand`, then
  // the session's current brand.
  if (auto entry = find_user_agent(context.agent_cache, s.agent_id)) brand = choose_agent_brand(*entry, model);
  if (brand.empty()) brand = base::text_at(backend, "brand");
  if (brand.empty()) brand = s.brand;

  const std::vector<std::string> models = brand_models(*context.host_backend, brand);
  std::string chosen_model;
  // A model the brand does not offer falls back to the brand's first model. With no models,
  // chosen_model stays empty and the model is left unchanged.
  if (base::contains_text(models, model)) {
    chosen_model = model;
  } else if (!models.empty()) {
    chosen_model = models.front();
  }
  const std::optional<std::string> chosen_effort = offered(backend, "effort", brand_efforts(brand));

  const RelayOperations& ops = relay_operations_of(*held);
  if (!ops.apply_agent_choice) co_return;
  const std::optional<std::string> none;
  // The brand goes in a call of its own, before the call for model and effort.
  if (!brand.empty() && brand != s.brand) {
    const std::optional<std::string> new_brand = brand;
    co_await ops.apply_agent_choice(held, new_brand, none, none);
  }
  if (!chosen_model.empty() && chosen_model != s.model) {
    const std::optional<std::string> new_model = chosen_model;
    co_await ops.apply_agent_choice(held, none, new_model, chosen_effort);
  } else if (chosen_effort && *chosen_effort != s.effort) {
    co_await ops.apply_agent_choice(held, none, none, chosen_effort);
  }
}

// Milliseconds of a record time text; none when it is not a text or does not parse.
std::optional<std::int64_t> record_time(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return parse_record_time(value->get_ref<const std::string&>());
}

// Step 3: the relay's fields. Answers whether the relay state must be published.
asio::awaitable<bool> apply_relay_fields(std::shared_ptr<HeldChat> held, const Json& record) {
  bool publish = false;
  const std::string thread_record_id = co_await get_thread_agent_session_id(*held->thread);
  // Only the record of the thread's own agent session counts as own. An empty thread id never
  // matches.
  const bool own = !thread_record_id.empty() && base::text_at(record, "id") == thread_record_id;
  const std::int64_t now = host_now_ms(*held);
  const Json* relay_state = base::find_key(record, "relay_state");

  // An absent or falsy relay_state clears the last published text once, so the clearing is
  // published a single time.
  if (own && !base::truthy(relay_state)) {
    std::lock_guard lock(held->relay_mutex);
    if (!held->relay_book.last_relay_state_text.empty()) {
      held->relay_book.last_relay_state_text.clear();
      publish = true;
    }
  }
  // A missing or unparsable relay_seen reads as 0, so against any current now the age exceeds 25 s
  // and a publish is requested.
  if (own && now - record_time(base::find_key(record, "relay_seen")).value_or(0) > kRelaySeenRepublishMs) {
    publish = true;
  }

  const Json* backend = base::find_key(record, "backend");
  const std::string& device = held->context->device_id;
  const Json* relaying = backend != nullptr ? base::find_key(*backend, "device") : nullptr;
  // `here` means the backend names this device as the relaying one and the kind is acp.
  const bool here = relaying != nullptr && relaying->is_string() && *relaying == device &&
                    base::text_at(*backend, "kind") == "acp";

  // When the record shows a turn but no turn state can be built here (no turn, or
  // build_relay_turn_state gives none), the record's relay_state is kept as pending and a publish
  // is requested.
  if (here && own && relay_state != nullptr && base::truthy(base::find_key(*relay_state, "turn"))) {
    std::optional<Json> turn;
    if (held->turn) turn = co_await build_relay_turn_state(*held->turn);
    if (!turn) {
      std::lock_guard lock(held->relay_mutex);
      held->relay_book.pending_relay_state = *relay_state;
      publish = true;
    }
  }

  const Json* control = base::find_key(record, "relay_control");
  if (here && own && control != nullptr && control->is_object()) {
    const std::string at(base::text_at(*control, "at"));
    if (!at.empty()) {
      bool taken = false;
      {
        std::lock_guard lock(held->relay_mutex);
        // Each control is taken once per distinct `at` text. A repeated `at` leaves `taken` false,
        // so no action runs.
        if (at != held->relay_book.relay_control_at) {
          held->relay_book.relay_control_at = at;
          held->relay_book.clear_relay_control = true;
          publish = true;
          taken = true;
        }
      }
      const std::optional<std::int64_t> at_ms = parse_record_time(at);
      // A taken control is acted on only within kRelayControlWindowMs of its time. An older or
      // unparsable `at` is still marked for clearing but not acted on.
      if (taken && at_ms && now - *at_ms < kRelayControlWindowMs) {
        const std::string_view action = base::text_at(*control, "action");
        if (action == "stop" && held->turn) {
          spawn_chat_task(*held, [turn = held->turn]() { return run_stop_control(turn); });
        } else if (action == "fresh") {
          spawn_chat_task(*held, [chat = held_chat_handle(*held)]() { return run_fresh_control(chat); });
        }
      }
    }
  }

  const Json* config = base::find_key(record, "relay_config");
  if (here && config != nullptr && config->is_object()) {
    const std::optional<std::int64_t> at_ms = record_time(base::find_key(*config, "at"));
    // A request older than 120 s is marked for clearing and the function returns true at once,
    // without starting the apply task. An unparsable `at` never counts as old.
    if (at_ms && now - *at_ms > kRelayConfigWindowMs) {
      std::lock_guard lock(held->relay_mutex);
      held->relay_book.clear_relay_config = true;
      co_return true;
    }
    const std::string at(base::text_at(*config, "at"));
    {
      std::lock_guard lock(held->relay_mutex);
      RelayBook& book = held->relay_book;
      // `fresh` means the config's `at` differs from the last one taken, or none was taken yet.
      // Only then are mode and level read.
      const bool fresh = !book.relay_config_at || *book.relay_config_at != at;
      std::string mode = fresh ? std::string(base::text_at(*config, "mode")) : std::string();
      std::string level = fresh ? std::string(base::text_at(*config, "level")) : std::string();
      if (!mode.empty() || !level.empty()) {
        book.relay_config_at = at;
      } else if (auto earlier = std::exchange(book.pending_relay_config, std::nullopt)) {
        mode = std::move(earlier->mode);
        level = std::move(earlier->level);
      }
      // Model and effort always come from the current record, whether or not it is fresh.
      book.pending_relay_config = PendingRelayConfig{std::move(mode), std::move(level),
                                                     base::json_text_member(*config, "model"),
                                                     base::json_text_member(*config, "effort")};
    }
    // Spawned for every relay_config seen here that is not too old, even a repeated one.
    spawn_chat_task(*held, [chat = held_chat_handle(*held)]() { return apply_pending_relay_config(chat); });
  }
  co_return publish;
}

}  // namespace

asio::awaitable<void> apply_session_record(std::shared_ptr<HeldChat> held, Json record) {
  const Json* backend = base::find_key(record, "backend");
  if (backend != nullptr && backend->is_object()) {
    co_await apply_backend_agent(*held, *backend);
    const std::string id(base::text_at(record, "id"));
    bool fresh_record = false;
    {
      std::lock_guard lock(held->relay_mutex);
      // The id is stored even when the kind is not acp, so a later acp record with the same id
      // does not adopt the choices.
      fresh_record = id != held->relay_book.applied_record_id;
      held->relay_book.applied_record_id = id;
    }
    // The agent step runs for every record, but the choices step runs only for a new record id
    // whose kind is acp.
    if (fresh_record && base::text_at(*backend, "kind") == "acp") co_await adopt_backend_choices(held, *backend);
  }
  const bool publish = co_await apply_relay_fields(held, record);
  if (publish) {
    const RelayOperations& ops = relay_operations_of(*held);
    if (ops.spawn_relay_publisher) ops.spawn_relay_publisher(held);
  }
}

}  // namespace veltrane::host
