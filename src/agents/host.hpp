// What the helper hands the agent host it runs for one workspace: the host interface
// (`HelperHostInterface`: the agents files of that workspace, keep-awake holds, storage roots, the
// other workspaces' running tasks) and the token provider (`WorkspaceSessionProvider`: backend
// sessions from the workspace helper API's `/v1/helpers/self/session`, cached until refused or
// close to expiry).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "agent-host/src/host_interface.hpp"
#include "base/http.hpp"
#include "src/home/workspace_config.hpp"

namespace veltrane::host {
class TokenProvider;
}

namespace veltrane::helper {

// The interface over `helper_home` for `config`'s workspace; its helper name is the
// configuration's `name`, else the computer's name. Keeps no cache: every call reads the files.
std::shared_ptr<host::HostInterface> build_host_interface(const std::filesystem::path& helper_home,
                                                          const WorkspaceConfig& config);

// The provider for `workspace` (trailing "/" removed) with the pairing secret. Its `fetch_token`
// answers the cached session while it is not the refused one and has more than 600 s left (or no
// readable expiry); else it POSTs `{workspace}/v1/helpers/self/session` with "Helper {secret}".
// Failures: "agents_off" (403 with `detail.code` "agents_off"), "could not reach the workspace:
// {}", "the workspace gave no session ({status}) {message}" (trimmed), "the workspace answered
// without a session". Calls run one after the other; a failure keeps the cached session.
std::shared_ptr<host::TokenProvider> new_workspace_session_provider(std::string_view workspace, std::string_view secret);

// The same with a given HTTP client (tests: shorter time-outs).
std::shared_ptr<host::TokenProvider> new_workspace_session_provider(std::string_view workspace, std::string_view secret,
                                                                    base::HttpClient client);

// An HTTP client whose requests time out after 30 s, as the agents side's workspace calls use.
base::HttpClient agents_http_client();

// The workspace address as the agents side's calls put it before their path.
std::string without_trailing_slashes(std::string_view address);

// "{status} {reason}", "<unknown status code>" for a status without a standard reason phrase.
std::string status_with_reason(std::uint16_t status);

}  // namespace veltrane::helper
