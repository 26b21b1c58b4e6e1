/*
 * Runs the agents supervisor for one workspace and the thread that hosts it. `AgentsPassLoop`
 * repeats passes: it rereads the switch through a blocking HTTP call, checks the agents lock,
 * starts or stops the agent host, and publishes the outcome to the status board and the running
 * task count. Between passes it waits, polling the stop flag and the workspace's changed mark.
 * `run_agents_thread` builds four worker io_contexts on their own threads, runs the supervisor on
 * the first and waits for it. It then stops every context before shutting any down.
 */
#include "src/agents/supervisor.hpp"

#include <unistd.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "agent-host/src/pb/client.hpp"
#include "base/async/blocking.hpp"
#include "src/agents/agents.hpp"
#include "src/agents/files.hpp"
#include "src/agents/host.hpp"
#include "src/agents/lock.hpp"
#include "src/home/log.hpp"
#include "src/home/status.hpp"
#include "src/jobs/workers.hpp"

namespace veltrane::helper {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kApp = "helper";

// GET {workspace}/v1/helpers/self: the switch, keeping the workspace's agent settings and Gemini key
// on the way. An answer without the helper's record is no answer, for reading it as "off" would
// stop the agents that run; inside the record, anything but `true` is off (a workspace may leave
// the switch out or write it null).
std::expected<bool, std::string> read_switch(const SupervisorInputs& in, const base::HttpClient& client) {
  base::HttpRequest request;
  request.url = fmt::format("{}/v1/helpers/self", without_trailing_slashes(in.config.workspace));
  request.headers.push_back({"Authorization", fmt::format("Helper {}", in.secret)});
  auto answer = client.send(request);
  if (!answer) return std::unexpected(fmt::format("could not reach the workspace: {}", answer.error().text()));
  // A non-2xx answer is an error, not "off", so `on_` keeps its previous value.
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(fmt::format("the workspace answered {}", status_with_reason(answer->status)));
  }
  auto body = base::parse_json(answer->body);
  if (!body) return std::unexpected(body.error().description);
  const base::Json& helper = base::json_member(*body, "helper");
  if (!helper.is_object()) return std::unexpected(std::string("the workspace answered without the helper's record"));
  const base::Json& on = base::json_member(helper, "agents");
  // The settings and Gemini key are saved before the switch is judged, so they are kept even when
  // the answer means off.
  if (const auto* settings = base::find_key(helper, "agent_settings")) {
    if (auto decoded = workspace_settings_from_json(*settings)) {
      write_agent_settings(in.helper_home, in.config.workspace, *decoded);
    }
  }
  if (const auto& key = base::json_member(*body, "gemini_key"); key.is_string()) {
    keep_gemini_key(in.helper_home, in.config.workspace, key.get<std::string>());
  }
  return on.is_boolean() && on.get<bool>();
}

// `publish` uses this to choose between reporting the task count and reporting that no tools are
// linked.
bool any_linked(const Linked& linked) {
  return linked.claude || linked.codex || linked.cursor || linked.grok || linked.antigravity;
}

// `capacity.running` of the status document when it is a non-negative integer, else 0.
std::uint32_t running_count(const base::Json& status) {
  const base::Json& running = base::json_member(base::json_member(status, "capacity"), "running");
  if (!running.is_number_integer()) return 0;
  if (running.is_number_unsigned()) return static_cast<std::uint32_t>(running.get<std::uint64_t>());
  // A signed value below zero reports 0, e.g. -3 gives 0.
  const auto value = running.get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint32_t>(value);
}

// `on_` starts false, so the host is never started before the first successful read of the switch.
class AgentsPassLoop {
 public:
  explicit AgentsPassLoop(SupervisorInputs inputs)
      : in_(std::move(inputs)),
        device_id_(read_device_id(in_.agent_home)),
        client_(agents_http_client()),
        key_(in_.config.workspace) {}

  asio::awaitable<void> run() {
    for (;;) {
      if (in_.stop->load()) break;
      co_await pass();
      co_await wait();
    }
    co_await shut_down();
  }

 private:
  asio::awaitable<void> pass() {
    // Clearing consumes the mark. Example: with `read_every` 30 s and the last read 12 s ago, the
    // switch is reread only if the mark was set.
    const bool changed = clear_agents_changed(key_);
    if (changed || !last_read_ || Clock::now() - *last_read_ >= in_.timings.read_every) {
      auto job = [this] { return read_switch(in_, client_); };
      auto read = co_await base::async::run_blocking(std::move(job));
      if (read) {
        on_ = *read;
        last_read_ = Clock::now();
      } else {
        log_agents_line(fmt::format("could not read Run my agents here: {}", read.error()));
      }
    }
    const auto holder = read_agents_lock(in_.agent_home, key_);
    // A lock held by this process counts as free; otherwise its own claim would stop it.
    const bool held = holder && holder->pid != static_cast<std::uint32_t>(::getpid());
    reason_.reset();
    // Off takes precedence over held, so an off switch gives "off" even when another helper holds
    // the lock.
    if (!on_) {
      reason_ = "off";
    } else if (held) {
      reason_ = "held";
    }
    // A failed start leaves `host_` empty, so every later pass with no reason tries to start
    // again.
    if (!reason_ && !host_) co_await start();
    if (reason_ && host_) {
      log_agents_line(fmt::format("stopping ({}).", *reason_));
      // The host is stopped before the count is zeroed and the lock released, so another helper
      // can claim the lock only after these tasks have ended.
      auto host = std::move(host_);
      co_await host->stop();
      set_running_agent_tasks(key_, 0);
      release_agents_lock(in_.agent_home, key_);
    }
    co_await publish();
  }

  asio::awaitable<void> start() {
    auto failure = co_await try_start();
    if (!failure) co_return;
    // Treated as a fresh read of "off", so no restart is tried until `read_every` passes or the
    // workspace is marked changed.
    if (*failure == "agents_off") {
      on_ = false;
      last_read_ = Clock::now();
      co_return;
    }
    log_agents_line(fmt::format("could not start: {}", *failure));
    // Other failures leave `on_` true; the board shows the failure text until a later pass
    // succeeds or finds a reason.
    if (in_.board) in_.board->set_agents_status_state(*failure, device_id_);
  }

  // Starts the host into `host_`, or answers the failure text.
  asio::awaitable<std::optional<std::string>> try_start() {
    // The lock is claimed before any token is fetched, so a helper that loses the claim never
    // connects.
    if (auto other = claim_agents_lock(in_.agent_home, key_, kApp)) {
      co_return fmt::format("{} holds the agents on this computer", other->app);
    }
    // Each call is made before its co_await: g++ 12 destroys twice the temporaries of an
    // expression that awaits.
    auto provider = new_workspace_session_provider(in_.config.workspace, in_.secret);
    auto fetching = provider->fetch_token(std::nullopt);
    if (auto session = co_await std::move(fetching); !session) co_return session.error();
    auto connecting = host::connect_pb_client(in_.config.workspace, provider);
    auto client = co_await std::move(connecting);
    if (!client) co_return client.error();
    AgentHostStart start{device_id_, in_.helper_home / "agents", std::string(kApp), in_.config.helper_id,
                         std::move(*client), build_host_interface(in_.helper_home, in_.config)};
    auto starting = in_.start_host(std::move(start));
    auto host = co_await std::move(starting);
    if (!host) co_return host.error();
    log_agents_line(fmt::format("running your agents on this computer (device {}).", device_id_));
    host_ = std::move(*host);
    co_return std::nullopt;
  }

  asio::awaitable<void> publish() {
    if (reason_) {
      // The log gets a line only when the reason changes; the board is updated on every pass.
      if (*reason_ != last_logged_reason_) {
        log_agents_line(describe_agents_state(*reason_, device_id_).message);
        last_logged_reason_ = *reason_;
      }
      if (in_.board) in_.board->set_agents_status(*reason_, device_id_);
      co_return;
    }
    if (!host_) co_return;
    const AgentsConfig agents = read_agents_file(in_.helper_home);
    (void)claim_agents_lock(in_.agent_home, key_, kApp);
    if (any_linked(agents.linked)) {
      const base::Json status = co_await host_->agent_status();
      const std::uint32_t count = running_count(status);
      set_running_agent_tasks(key_, count);
      if (in_.board) in_.board->set_agents_status_tasks(count, device_id_);
    } else if (in_.board) {
      in_.board->set_agents_status_no_tools(device_id_);
    }
  }

  asio::awaitable<void> wait() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = Clock::now() + in_.timings.pass;
    // `check_agents_changed` only looks at the mark; the next pass clears it. With `pass` 10 s and
    // `poll` 250 ms this wakes up to about 40 times.
    while (Clock::now() < deadline && !in_.stop->load() && !check_agents_changed(key_)) {
      // The minimum keeps the last sleep from running past the deadline.
      timer.expires_after(std::min<Clock::duration>(in_.timings.poll, deadline - Clock::now()));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<void> shut_down() {
    if (host_) {
      auto host = std::move(host_);
      co_await host->stop();
    }
    // The count is zeroed and the lock released even when no host ran.
    set_running_agent_tasks(key_, 0);
    release_agents_lock(in_.agent_home, key_);
  }

  SupervisorInputs in_;
  const std::string device_id_;
  const base::HttpClient client_;
  const std::string key_;
  // Non-null exactly while a host runs; it is moved out before each stop so it is already empty
  // while the stop is awaited.
  std::unique_ptr<RunningAgentHost> host_;
  bool on_ = false;
  std::optional<Clock::time_point> last_read_;
  // Starts empty, so the first reason seen is always logged.
  std::string last_logged_reason_;
  std::optional<std::string> reason_;
};

}  // namespace

asio::awaitable<void> supervise_agents(SupervisorInputs inputs) {
  AgentsPassLoop supervisor(std::move(inputs));
  co_await supervisor.run();
}

namespace {

// A worker's io_context, whose pending handlers can be destroyed before any worker's context goes:
// a task's frame may hold a timer or a pipe of another worker's context.
class WorkerContext : public asio::io_context {
 public:
  WorkerContext() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

}  // namespace

void run_agents_thread(AgentsThreadInputs inputs) {
  set_log_tag(inputs.log_tag);
  // Four worker threads, each running an io_context of its own: a task's hand-offs to itself
  // (an agent's update from its reader to its turn and on to the backend) stay on its thread,
  // where one io_context shared by four threads woke another thread at nearly each of them.
  constexpr int kWorkers = 4;
  // Kept in step by index: context i, its work guard and its executor.
  std::vector<std::unique_ptr<WorkerContext>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<asio::any_io_executor> executors;
  for (int i = 0; i < kWorkers; ++i) {
    contexts.push_back(std::make_unique<WorkerContext>());
    work.push_back(asio::make_work_guard(*contexts.back()));
    executors.push_back(contexts.back()->get_executor());
  }
  std::vector<std::thread> workers;
  // Dropping the guards and stopping the contexts lets each `run` return. `shutdown` comes only
  // after every thread is joined, since a pending handler may belong to another worker's context.
  const auto stop_all = [&] {
    work.clear();
    for (auto& context : contexts) context->stop();
    for (auto& worker : workers) worker.join();
    for (auto& context : contexts) context->shutdown();
  };
  try {
    // The runtime's worker threads carry this thread's tag (spawn_tagged_thread).
    for (auto& context : contexts)
      workers.push_back(spawn_tagged_thread([runtime = context.get()] { runtime->run(); }));
  } catch (const std::exception& error) {
    log_agents_line(fmt::format("could not start: {}", error.what()));
    // If spawning fails partway, `stop_all` joins the threads already started.
    stop_all();
    return;
  }
  SupervisorInputs supervisor{inputs.home,
                              std::move(inputs.config),
                              std::move(inputs.secret),
                              std::move(inputs.stop),
                              std::move(inputs.board),
                              find_agent_host_home(),
                              {},
                              system_agent_host_starter(executors)};
  // The supervisor runs on the first worker's context; the future carries its end or its exception
  // back to this thread.
  auto done = asio::co_spawn(*contexts.front(), supervise_agents(std::move(supervisor)), asio::use_future);
  try {
    // Blocks this thread until the supervisor returns after the stop flag. An exception is logged,
    // and `stop_all` runs either way.
    done.get();
  } catch (const std::exception& error) {
    log_agents_line(fmt::format("stopped: {}", error.what()));
  }
  stop_all();
}

}  // namespace veltrane::helper
