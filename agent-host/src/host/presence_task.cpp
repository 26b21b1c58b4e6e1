/*
 * Runs the presence passes. Each pass builds the agent inventory and folds the models and modes
 * shown by live sessions into the ticker. It then starts background model reads for connected read
 * brands that still have no models, and takes in the reads that have finished. Every known list
 * goes to the setup state, and the presence document is published. Publishing claims the attempt
 * under the presence lock, reads and writes the store without holding the lock, then records the
 * success under the lock. A success after a long gap starts a kickoff ask. Read tasks hand their
 * results back only through `probe_results`.
 */
#include "agent-host/src/host/presence_task.hpp"

#include <array>
#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agent-host/src/agent/prompt.hpp"
#include "agent-host/src/host/state.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "agent-host/src/tools/inventory.hpp"
#include "agent-host/src/tools/presence.hpp"
#include "agent-host/src/tools/presence_merge.hpp"
#include "base/async/interval.hpp"
#include "base/time_format.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using std::chrono::steady_clock;

// The brands whose models are read in the background, in this order; the others learn theirs
// only from live sessions.
constexpr std::array<std::string_view, 2> kModelReadBrands = {"codex", "grok"};

// Starts the background reads the pass calls for.
void start_model_reads(PresenceTicker& ticker, const HostServices& services, HostState& state,
                       const Json& brand_states) {
  const steady_clock::time_point now = services.clock->steady_now();
  for (std::string_view brand_view : kModelReadBrands) {
    const std::string brand(brand_view);
    if (base::text_at(brand_states, brand) != "connected") continue;
    // A brand that already has models, from sessions or an earlier read, is not read.
    if (ticker.models_by_brand.contains(brand)) continue;
    auto last = ticker.last_probe.find(brand);
    // The spacing counts from when the last read started. Example: with `model_read_every` of 5
    // min, a read started at 0 blocks another until past 5 min, even if it failed at once.
    if (last != ticker.last_probe.end() && now - last->second <= services.task_timings.model_read_every) continue;

    // The stamp is set before spawning, so the next pass skips the brand while this read still
    // runs.
    ticker.last_probe[brand] = now;
    // The read starts the adapter with the paths the workspace names now.
    const Programs programs = services.host->load_agent_settings().programs;
    set_adapter_paths(*services.pool, programs.claude_acp, programs.codex_acp, programs.antigravity_acp,
                      programs.cursor_cli, programs.grok_cli);
    // The read is not awaited. Its ids land in `probe_results` and a later pass takes them in.
    state.tasks->spawn(read_brand_models(services.pool, brand, ticker.probe_results));
  }
}

// Publishes the document when it changed or the last attempt is old; true for a success that
// is the first or follows a long gap.
boost::asio::awaitable<bool> publish_presence(const HostServices& services, const Json& inventory,
                                              const Json& model_lists, const Json& mode_surfaces) {
  PresenceState& presence = *services.presence;
  const base::Clock& clock = *services.clock;
  const std::int64_t now_ms = base::unix_ms_now(clock);
  const PresenceIdentity identity{presence.helper_name, presence.device_id, presence.identity.kind,
                                  presence.identity.id};
  Json document = build_presence_document(identity, now_ms, inventory, model_lists, mode_surfaces);
  std::string fingerprint = presence_signature(document);

  {
    // The check and the claim of the attempt happen under one lock, so a pass that comes during a
    // write with the same document is skipped.
    auto guard = co_await presence.presence_lock.async_lock();
    PresenceCache& cache = presence.presence_cache;
    const steady_clock::time_point now = clock.steady_now();
    // The age is truncated to whole seconds. Example: with `presence_rewrite` of 60 s, an
    // unchanged document 59.9 s after the last attempt is skipped; a changed one, or the same one
    // at 60 s, is written.
    if (cache.last_attempt &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *cache.last_attempt) <
            services.task_timings.presence_rewrite &&
        fingerprint == cache.last_fingerprint)
      co_return false;
    // The attempt is recorded before the store calls, and a failure clears only the fingerprint.
    // The next pass then writes as soon as it comes, because the fingerprint no longer matches.
    cache.last_attempt = now;
    cache.last_fingerprint = std::move(fingerprint);
  }

  // A failed read or write forgets the fingerprint, so the next pass tries again.
  const auto forget_attempt = [&presence]() -> boost::asio::awaitable<void> {
    auto guard = co_await presence.presence_lock.async_lock();
    presence.presence_cache.last_fingerprint.clear();
  };
  // The lock is not held while the store is awaited.
  auto current = co_await presence.store->read_presence();
  if (!current) {
    co_await forget_attempt();
    co_return false;
  }
  // The merge starts from the record just read, so the write carries what the read returned
  // together with this device's document.
  Json merged = merge_presence_entry(current->presence, presence.device_id, std::move(document), now_ms);
  auto written = co_await presence.store->write_presence(current->id, merged);
  if (!written) {
    co_await forget_attempt();
    co_return false;
  }

  auto guard = co_await presence.presence_lock.async_lock();
  PresenceCache& cache = presence.presence_cache;
  const steady_clock::time_point now = clock.steady_now();
  // This compares untruncated durations. Failures never set `last_success`, so they lengthen the
  // gap. Example: with `presence_kickoff_gap` of 2 min, the first success, or one 3 min after the
  // last, returns true; one 20 s after returns false.
  const bool after_gap = !cache.last_success || now - *cache.last_success > services.task_timings.presence_kickoff_gap;
  cache.last_success = now;
  cache.snapshot = PresenceCache::Snapshot{std::move(merged), now};
  co_return after_gap;
}

}  // namespace

boost::asio::awaitable<void> read_brand_models(std::shared_ptr<AgentPool> pool, std::string brand,
                                               std::shared_ptr<ProbeResults> results) {
  auto models = co_await probe_agent_models(std::move(pool), brand);
  if (!models) {
    log_agent_line(fmt::format("agent host: could not read {}'s models: {}", brand, models.error()));
    co_return;
  }
  // An answer without a readable `availableModels` gives no ids.
  std::vector<std::string> ids = available_model_ids(base::json_member(*models, "availableModels"));
  // Nothing stored for an empty list: the brand is read again later.
  if (ids.empty()) co_return;
  // The update is made under the results' own lock, since a pass may read the map at the same
  // time.
  results->update([&](auto& map) { map[brand] = std::move(ids); });
}

boost::asio::awaitable<void> run_presence_pass(PresenceTicker& ticker, std::shared_ptr<const HostServices> services,
                                               std::shared_ptr<HostState> state) {
  Json inventory = co_await build_agent_inventory(*services->host, services->pool, false);
  collect_brand_capabilities(inventory, ticker.models_by_brand, ticker.modes_by_brand);
  const Json brand_states = describe_brand_states(inventory);
  start_model_reads(ticker, *services, *state, brand_states);

  // A read fills only a brand the sessions have not shown.
  ticker.probe_results->read([&](const auto& found) {
    for (const auto& [brand, ids] : found) ticker.models_by_brand.try_emplace(brand, ids);
  });
  for (const auto& [brand, ids] : ticker.models_by_brand) {
    // Each brand's list replaces its entry in the setup table. Brands the ticker does not know
    // keep their old entries.
    services->setup->brand_models.update([&](auto& table) { table[brand] = ids; });
  }

  Json model_lists = Json::object();
  for (const auto& [brand, ids] : ticker.models_by_brand) model_lists[brand] = ids;
  const bool ask = co_await publish_presence(*services, inventory, model_lists, ticker.modes_by_brand);
  // A null `ask_kickoffs_soon` is allowed and skips the ask. The ask is spawned, so the pass does
  // not wait for it.
  if (ask && services->ask_kickoffs_soon) state->tasks->spawn(services->ask_kickoffs_soon(state));
}

boost::asio::awaitable<void> run_presence_ticker(std::shared_ptr<const HostServices> services,
                                                 std::shared_ptr<HostState> state) {
  // The ticker lives in this task's frame, so its tables and read times last as long as the task
  // and start empty each time the task starts.
  PresenceTicker ticker;
  base::async::IntervalTimer timer(co_await boost::asio::this_coro::executor, services->task_timings.presence_period);
  for (;;) {
    // Each pass is awaited in full before the next tick, so passes never overlap.
    co_await run_presence_pass(ticker, services, state);
    co_await timer.tick();
  }
}

}  // namespace veltrane::host
