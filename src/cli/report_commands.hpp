// The two reports for the person at the computer: `status` (for each paired workspace its
// pairing, whether the workspace still knows this helper, the storage roots here and the actions
// folder; then the offered apps and the service) and `actions` (each workspace's Python actions
// and the files that had to be skipped). Neither changes a configuration or a pairing; `actions`
// creates a missing actions folder.
#pragma once

#include "platform/credential_store.hpp"
#include "platform/service_control.hpp"
#include "src/actions/scripts.hpp"
#include "src/cli/cli.hpp"
#include "src/cli/dispatch.hpp"

namespace veltrane::helper {

// What the reports use besides their context; tests replace each.
struct ReportServices {
  platform::CredentialStore* credentials = &platform::system_credential_store();
  platform::ServiceControl* service_control = &platform::system_service_control();
  ScriptsTimings scripts{};
};

// Exit code 2 when no workspace can be chosen, else 0: every problem with one workspace becomes
// one of its lines.
int status_handler(const CommandContext& context, const StatusCli& command, const ReportServices& services = {});

// Exit code 2 when no workspace can be chosen, 1 when a folder could not be made or a file was
// skipped, else 0.
int actions_handler(const CommandContext& context, const ActionsCli& command, const ReportServices& services = {});

}  // namespace veltrane::helper
