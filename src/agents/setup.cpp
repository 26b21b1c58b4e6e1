// This program's agent setup behind the agents commands and jobs.
#include "agent-host/src/setup/readiness.hpp"
#include "src/agents/commands.hpp"

namespace veltrane::helper {

CodingToolServices system_coding_tool_services() {
  CodingToolServices services;
  services.prepare = [](std::shared_ptr<host::AgentPool> pool, std::shared_ptr<host::HostInterface> host_interface,
                        std::string tool, SetupProgress progress) -> boost::asio::awaitable<std::optional<LinkError>> {
    // The call is made before its co_await: g++ 12 destroys twice the temporaries (the default
    // options among them) of an expression that awaits.
    host::ReadinessOptions options;
    auto preparing =
        host::prepare_coding_tool(*host_interface, std::move(tool), std::move(progress), std::move(pool), std::move(options));
    auto failure = co_await std::move(preparing);
    if (!failure) co_return std::nullopt;
    co_return LinkError{std::move(failure->code), std::move(failure->message)};
  };
  services.check = [](const Programs& programs, std::string_view tool, bool gemini_key_kept) {
    const host::ToolSignIn sign_in = host::check_tool_sign_in(programs, tool, gemini_key_kept);
    ToolCheck check;
    check.installed = sign_in.found;
    check.signed_in = sign_in.state == host::SignInState::signed_in    ? SignedIn::yes
                      : sign_in.state == host::SignInState::signed_out ? SignedIn::no
                                                                       : SignedIn::unknown;
    return check;
  };
  return services;
}

}  // namespace veltrane::helper
