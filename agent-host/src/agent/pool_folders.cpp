#include <algorithm>
#include <system_error>

#include "agent-host/src/agent/pool.hpp"
#include "agent-host/src/agent/sessions.hpp"
#include "agent-host/src/agent/worktree.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

namespace {

// The folder with its existing part resolved: a removed worktree no longer exists, yet a session
// may name it through a link.
fs::path resolved_form(const fs::path& folder) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(folder, error);
  return error ? folder.lexically_normal() : resolved;
}

}  // namespace

boost::asio::awaitable<std::vector<fs::path>> list_busy_session_folders(std::shared_ptr<AgentPool> pool) {
  auto guard = co_await pool->lock.async_lock();
  std::vector<fs::path> folders;
  for (const auto& [key, session] : pool->state.sessions) {
    if (session.busy && !session.cwd.empty()) folders.push_back(session.cwd);
  }
  co_return folders;
}

boost::asio::awaitable<void> close_sessions_in_folders(std::shared_ptr<AgentPool> pool,
                                                       std::vector<fs::path> folders) {
  std::vector<fs::path> gone;
  for (const fs::path& folder : folders) gone.push_back(resolved_form(folder));
  auto guard = co_await pool->lock.async_lock();
  std::vector<std::string> keys;
  for (const auto& [key, session] : pool->state.sessions) {
    if (session.cwd.empty()) continue;
    const fs::path cwd = resolved_form(session.cwd);
    if (std::any_of(gone.begin(), gone.end(),
                    [&](const fs::path& folder) { return is_inside_folder(cwd, folder); })) {
      keys.push_back(key);
    }
  }
  // Out of the table in this one hold; the adapters are asked without the lock.
  std::vector<SessionClose> closes;
  for (const std::string& key : keys) {
    if (auto close = take_session_for_close(*pool, pool->state, key)) closes.push_back(std::move(*close));
  }
  guard.release();
  for (SessionClose& close : closes) co_await send_session_close(*pool, std::move(close));
}

}  // namespace veltrane::host
