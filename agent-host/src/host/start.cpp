#include "agent-host/src/host/start.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent-host/src/agent/sessions.hpp"
#include "agent-host/src/host/adoption.hpp"
#include "agent-host/src/host/capacity.hpp"
#include "agent-host/src/host/idle_sweep.hpp"
#include "agent-host/src/host/kickoff_ask.hpp"
#include "agent-host/src/host/presence_task.hpp"
#include "agent-host/src/host/realtime_pump.hpp"
#include "agent-host/src/host/relay_heartbeat.hpp"
#include "agent-host/src/host/services.hpp"
#include "agent-host/src/host/setup_sync_task.hpp"
#include "agent-host/src/host/state.hpp"
#include "agent-host/src/host/update_pump.hpp"
#include "agent-host/src/pb/records.hpp"
#include "agent-host/src/relay/controls.hpp"
#include "agent-host/src/relay/intake.hpp"
#include "agent-host/src/relay/kickoff.hpp"
#include "agent-host/src/relay/publish.hpp"
#include "agent-host/src/setup/lane_setup.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
using base::Json;

using AgentEventReceiver = base::async::ChannelReceiver<AgentEvent>;

// The collections whose record events the host follows, in subscription order.
const std::vector<std::string>& realtime_topics() {
  static const std::vector<std::string> topics = {"ai_chat_messages", "ai_chat_sessions", "card_questions",
                                                  "agent_runs", "agent_change_requests"};
  return topics;
}

// What the task starters work with. A pump takes its channel's receiving end out of here.
struct HostStartup {
  std::shared_ptr<HostState> state;
  std::shared_ptr<AgentPool> pool;
  std::shared_ptr<const HostServices> services;
  const HostOptions& options;
  std::optional<AgentEventReceiver> agent_events;
  std::optional<RealtimeReceiver> realtime_events;
  // Where the realtime stream runs; its event pump runs beside it.
  boost::asio::any_io_executor realtime_worker;
};

// Opens the realtime stream as a task of the host's group; its receiving end waits for the
// realtime event pump.
void start_realtime_stream(HostStartup& startup) {
  auto [sender, receiver] = make_realtime_channel(startup.options.realtime);
  const base::Clock* clock = startup.options.clock;
  RealtimeClocks clocks{.wall = [clock] { return clock->wall_now(); },
                        .monotonic = [clock] { return clock->steady_now(); }};
  startup.realtime_worker = startup.state->tasks->next_worker();
  startup.state->tasks->spawn_on(startup.realtime_worker,
                                 run_realtime_stream(startup.services->backend, realtime_topics(), std::move(sender),
                                                     startup.options.realtime, std::move(clocks)));
  startup.realtime_events.emplace(std::move(receiver));
}

// The adapters' events, one at a time in the order sent. Beside the adapters' readers (the pool
// starts them on the group's own executor), so that an update goes from its reader to its turn
// without waking another thread.
void start_acp_update_pump(HostStartup& startup) {
  startup.state->tasks->spawn_on_executor(run_acp_update_pump(std::move(*startup.agent_events), startup.pool, startup.state));
  startup.agent_events.reset();
}

// Each record event of the realtime stream to the event handler. Beside the stream, so that an
// event goes from the stream to its handler without waking another thread (every heartbeat of a
// held chat comes back as one).
void start_realtime_event_pump(HostStartup& startup) {
  auto worker = startup.realtime_worker ? startup.realtime_worker : startup.state->tasks->next_worker();
  startup.state->tasks->spawn_on(worker, run_realtime_event_pump(std::move(*startup.realtime_events), startup.state));
  startup.realtime_events.reset();
}

void start_catch_up_ticker(HostStartup& startup) {
  startup.state->tasks->spawn(run_catch_up_ticker(startup.state, startup.options.timings.catch_up_period));
}

// The relay heartbeat over every held chat. Beside the realtime stream: each write of a sweep
// comes back as an event of the stream at about the time its answer does, and one thread can
// then take both in one wake-up.
void start_heartbeat_ticker(HostStartup& startup) {
  auto worker = startup.realtime_worker ? startup.realtime_worker : startup.state->tasks->next_worker();
  startup.state->tasks->spawn_on(worker, run_relay_heartbeat_ticker(startup.state, startup.options.timings.relay_heartbeat_period));
}

// The asks for kickoffs nobody took.
void start_kickoff_ticker(HostStartup& startup) {
  startup.state->tasks->spawn(run_kickoff_ticker(startup.state, startup.options.timings.kickoff_ask_period));
}

void start_setup_sync_ticker(HostStartup& startup) {
  startup.state->tasks->spawn(run_setup_sync_ticker(startup.services));
}

void start_idle_sweep(HostStartup& startup) { startup.state->tasks->spawn(run_idle_sweep(startup.services)); }

void start_presence_ticker(HostStartup& startup) {
  startup.state->tasks->spawn(run_presence_ticker(startup.services, startup.state));
}

// The relay operations that the relay's records, controls and adoptions start, each in the chat's
// task group (the host's).
void fill_relay_operations(RelayOperations& ops, const HostTimings& timings) {
  ops.spawn_message_intake = [intake = timings.relay_intake](std::shared_ptr<HeldChat> held, Json message,
                                                             std::optional<std::vector<Json>> batch) {
    spawn_message_intake(std::move(held), std::move(message), std::move(batch), RelayIntakeOptions{intake, {}});
  };
  ops.spawn_relay_publisher = [](std::shared_ptr<HeldChat> held) {
    spawn_chat_task(*held, [held]() -> asio::awaitable<void> { return publish_relay_now(held); });
  };
  ops.publish_relay_now = [](std::shared_ptr<HeldChat> held) -> asio::awaitable<void> {
    return publish_relay_now(std::move(held));
  };
}

// The host's tasks in spawn order. A row without a starter is a task whose body is not part of
// this build yet; it is skipped. Every starter spawns through the host's task group.
struct HostTaskRow {
  std::string_view name;
  void (*start)(HostStartup&);
};

constexpr std::array<HostTaskRow, 9> kHostTasks = {{
    {"acp_update_pump", &start_acp_update_pump},  // the adapters' events, one at a time
    {"realtime", &start_realtime_stream},
    {"realtime_event_pump", &start_realtime_event_pump},  // each record event to the event handler
    {"setup_sync_ticker", &start_setup_sync_ticker},  // every 300 s
    {"idle_sweep", &start_idle_sweep},                 // every 60 s
    {"heartbeat_ticker", &start_heartbeat_ticker},     // every 25 s
    {"kickoff_ticker", &start_kickoff_ticker},         // every 20 s
    {"catch_up_ticker", &start_catch_up_ticker},  // every 8 s
    {"presence_ticker", &start_presence_ticker},  // every 10 s
}};

// The runtime under the calling task's strand, so that each host task gets a strand of its own
// rather than sharing the caller's.
asio::any_io_executor runtime_executor(asio::any_io_executor executor) {
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  return executor;
}

// The user's language: the `locale` of their first preferences record when it is a non-empty
// text, used as it stands; "en" in every other case, a failed read included.
asio::awaitable<std::string> read_user_locale(const PbClient& backend, const std::string& user_id) {
  auto filter = bind_filter_params("user = {:uid}", {{"uid", user_id}});
  if (!filter) co_return std::string("en");
  const ListQuery query{.filter = std::move(*filter), .fields = "id,locale"};
  auto record = co_await get_first_pb_record(backend, "preferences", query);
  if (!record) co_return std::string("en");
  const Json& locale = base::json_member(*record, "locale");
  if (!locale.is_string() || locale.get_ref<const std::string&>().empty()) co_return std::string("en");
  co_return locale.get<std::string>();
}

}  // namespace

HostHandle& HostHandle::operator=(HostHandle&& other) noexcept {
  if (this != &other) {
    abort_tasks();
    tasks = std::move(other.tasks);
    host_state = std::move(other.host_state);
    pool = std::move(other.pool);
  }
  return *this;
}

HostHandle::~HostHandle() { abort_tasks(); }

// The tasks hold the host state, which holds the group, which holds the tasks' handles: only an
// abort breaks that circle when the handle goes without a stop.
void HostHandle::abort_tasks() noexcept {
  if (host_state && host_state->tasks) host_state->tasks->abort_all();
}

asio::awaitable<HostHandle> start_agent_host(std::string device_id, std::filesystem::path agents_dir,
                                             HostIdentity identity, std::shared_ptr<PbClient> backend,
                                             std::shared_ptr<HostInterface> host, HostOptions options) {
  const base::Clock& clock = *options.clock;
  auto tasks = std::make_shared<base::async::TaskGroup>(runtime_executor(co_await asio::this_coro::executor),
                                                        std::move(options.workers));

  auto [event_sender, event_receiver] = base::async::make_channel<AgentEvent>();
  auto pool = new_agent_pool(std::move(agents_dir), event_sender, tasks, options.pool);
  with_gemini_key_source(*pool, [host] { return host->get_gemini_key(); });

  {
    const Programs programs = host->load_agent_settings().programs;
    set_adapter_paths(*pool, programs.claude_acp, programs.codex_acp, programs.antigravity_acp, programs.cursor_cli,
                      programs.grok_cli);
  }

  // One agent set-up for the whole host: its warm lanes are the ones the idle sweep retires.
  auto agent_setup = std::make_shared<AgentSetupService>(pool, backend, host, options.setup, clock);
  auto setup = std::make_shared<SetupState>();
  setup->pool = pool;
  setup->backend = backend;
  setup->host = host;
  setup->lanes = std::shared_ptr<LaneRegistry>(agent_setup, &agent_setup->lanes());

  std::string user_id = co_await read_pb_user_id(*backend);
  std::string locale = co_await read_user_locale(*backend, user_id);
  setup->language.set(locale);
  agent_setup->set_language(locale);

  std::string helper_name = host->get_helper_name();

  auto presence = std::make_shared<PresenceState>();
  presence->device_id = device_id;
  presence->helper_name = helper_name;
  presence->identity = std::move(identity);
  presence->store = std::make_shared<PbPresenceStore>(backend);

  auto services = std::make_shared<HostServices>(
      HostServices{backend, host, presence, setup, pool, options.timings, options.clock});
  services->ask_kickoffs_soon = &ask_kickoffs_soon;
  // After a turn its folder is cleaned up at once, not at the ticker's next pass.
  services->run_setup_sync = [pool, backend](std::string folder) {
    return run_setup_sync(std::filesystem::path(std::move(folder)), pool, *backend);
  };

  auto context = std::make_shared<HostContext>();
  context->device_id = std::move(device_id);
  context->helper_name = std::move(helper_name);
  context->user_id = std::move(user_id);
  context->locale = std::move(locale);
  context->host_backend = make_host_backend(services);
  context->relay = new_relay_registry(make_capacity_callback(pool, host));
  context->clock = options.clock;
  fill_relay_operations(context->relay_operations, options.timings);
  context->relay_operations.apply_agent_choice = apply_agent_choice;

  if (agent_cache_is_stale(context->agent_cache, clock, options.timings.agent_cache_max_age))
    co_await refresh_user_agents(context->agent_cache, *context->host_backend, clock);

  auto state = new_host_state(std::move(context), make_pb_chat_store(backend), make_turn_backend(services),
                              std::make_shared<ChatWriteWindow>(clock), std::move(event_sender), tasks);
  state->sessions = pool_agent_sessions(pool);
  state->setup = std::move(agent_setup);
  state->chat_timings = options.chat;
  state->hold_timings = options.hold;
  state->change_report_roots = [services] { return read_change_report_roots(*services->backend, *services->host); };

  HostStartup startup{state, pool, services, options, std::move(event_receiver), std::nullopt};
  HostHandle handle;
  for (const HostTaskRow& row : kHostTasks) {
    if (row.start == nullptr) continue;
    row.start(startup);
    handle.tasks.emplace_back(row.name);
  }
  handle.host_state = std::move(state);
  handle.pool = std::move(pool);
  co_return handle;
}

asio::awaitable<void> stop_agent_host(HostHandle handle) {
  if (handle.host_state && handle.host_state->tasks) co_await handle.host_state->tasks->shutdown();
  if (handle.pool) co_await shutdown_adapters(handle.pool);
}

}  // namespace veltrane::host
