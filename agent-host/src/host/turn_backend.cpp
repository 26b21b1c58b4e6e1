// The agent host's turn backend: the workspace calls as the turn code defines them, over the
// host's backend client, and the three operations that need this computer.
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "agent-host/src/agent/launch.hpp"
#include "agent-host/src/host/services.hpp"
#include "agent-host/src/tools/checks.hpp"
#include "base/async/blocking.hpp"

namespace veltrane::host {
namespace {

class HostTurnBackend final : public PbTurnBackend {
 public:
  explicit HostTurnBackend(std::shared_ptr<const HostServices> services)
      : PbTurnBackend(services->backend), s_(std::move(services)) {}

  std::unique_ptr<KeepAwakeHold> turn_hold_keep_awake() override { return s_->host->hold_keep_awake(); }

  boost::asio::awaitable<void> run_setup_sync_task(std::string folder) override {
    if (folder.empty() || !s_->run_setup_sync) co_return;
    co_await s_->run_setup_sync(std::move(folder));
  }

  // "api", "subscription" or the empty text: Claude Code's answer for "claude" and the empty
  // brand, Codex's for "codex", nothing for the others. The tools' checks run on the blocking pool.
  boost::asio::awaitable<std::string> agent_cli_name(std::string brand) override {
    const std::string claude_code = apply_default_tool_paths(s_->host->load_agent_settings().programs).claude_code;
    auto check = [brand = std::move(brand), claude_code] {
      return tool_checks().tool_billing_kind(brand, claude_code);
    };
    try {
      co_return co_await base::async::run_blocking(std::move(check));
    } catch (const boost::system::system_error& error) {
      if (error.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    co_return std::string();
  }

 private:
  std::shared_ptr<const HostServices> s_;
};

}  // namespace

std::shared_ptr<TurnBackend> make_turn_backend(std::shared_ptr<const HostServices> services) {
  return std::make_shared<HostTurnBackend>(std::move(services));
}

}  // namespace veltrane::host
