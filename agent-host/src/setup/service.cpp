/*
 * Implements the shared set-up service. The constructor takes the pool, backend and host handles
 * and builds the lane registry from the clock. Each piece of shared state is a base::Locked
 * container touched only inside one read or update lambda.
 */
#include "agent-host/src/setup/service.hpp"

#include <utility>

#include "agent-host/src/setup/lane_setup.hpp"

namespace veltrane::host {

AgentSetupService::AgentSetupService(std::shared_ptr<AgentPool> pool, std::shared_ptr<PbClient> backend,
                                     std::shared_ptr<const HostInterface> host, SetupTimings timings,
                                     const base::Clock& clock)
    : pool_(std::move(pool)), backend_(std::move(backend)), host_(std::move(host)), timings_(timings), lanes_(clock) {}

boost::asio::awaitable<bool> AgentSetupService::run_warm_lane(SetupRequest request, bool end_turn) {
  co_return co_await host::run_warm_lane(*this, lanes_, std::move(request), end_turn);
}

bool AgentSetupService::reserve_lane_key(const std::string& key) {
  // insert(...).second is true only for a key not yet present, so a duplicate reservation fails
  // until release erases the key. Erasing an absent key does nothing.
  return reserved_lane_keys_.update([&](auto& keys) { return keys.insert(key).second; });
}

void AgentSetupService::release_lane_key(const std::string& key) {
  reserved_lane_keys_.update([&](auto& keys) { keys.erase(key); });
}

void AgentSetupService::set_language(std::string_view locale) {
  language_.set(locale.empty() ? std::string("en") : std::string(locale));
}

bool AgentSetupService::is_board_enrolled(std::string_view key) const {
  return enrolled_boards_.read([&](const auto& boards) { return boards.contains(key); });
}

void AgentSetupService::enroll_board(std::string key) {
  enrolled_boards_.update([&](auto& boards) { boards.insert(std::move(key)); });
}

std::vector<std::string> AgentSetupService::reported_model_ids(std::string_view brand) const {
  return model_ids_by_brand_.read([&](const auto& table) {
    auto found = table.find(brand);
    // The list is returned by copy, so the caller keeps it after the lock is let go.
    return found == table.end() ? std::vector<std::string>{} : found->second;
  });
}

void AgentSetupService::store_model_ids(std::string brand, std::vector<std::string> ids) {
  model_ids_by_brand_.update([&](auto& table) { table.insert_or_assign(std::move(brand), std::move(ids)); });
}

std::shared_ptr<base::async::AsyncMutex> AgentSetupService::token_lock(const std::string& agent_id) {
  return token_locks_.update([&](auto& locks) {
    // operator[] makes an empty slot on first use, and the slot is filled once. Later calls for
    // the same agent get the same mutex.
    auto& slot = locks[agent_id];
    if (!slot) slot = std::make_shared<base::async::AsyncMutex>();
    return slot;
  });
}

}  // namespace veltrane::host
