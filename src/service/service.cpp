/*
 * Answers the service questions from the VELTRANE_HELPER_SERVICE variable and from a query to the
 * service manager, changing nothing.
 */
#include "src/service/service.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace veltrane::helper {

using platform::ServiceQuery;

bool runs_as_system_service(const platform::Environment& environment, platform::ServiceControl& control) {
  const auto value = environment.get(kServiceVariable);
  if (!value || !base::is_valid_utf8(*value)) return false;
  if (*value == "system") return true;
  if (*value == "user") return false;
  return is_system_service_installed(control);
}

bool is_system_service_installed(platform::ServiceControl& control) {
  const auto result = control.query_service(kServiceName).result;
  // A failed query still means the manager opened the service, so it counts as installed. An
  // unreachable manager or a service that cannot be opened counts as not installed.
  return result == ServiceQuery::Result::query_failed || result == ServiceQuery::Result::answered;
}

std::string service_status_text(platform::ServiceControl& control) {
  const auto query = control.query_service(kServiceName);
  switch (query.result) {
    case ServiceQuery::Result::manager_unreachable: return "unknown (the service manager did not answer)";
    case ServiceQuery::Result::cannot_open: return "not installed";
    case ServiceQuery::Result::query_failed: return "installed, state unknown: IO error in winapi call";
    case ServiceQuery::Result::answered: break;
  }
  // An answer without a readable state gives the state-unknown phrase instead of a running or
  // stopped word.
  if (!query.state) return fmt::format("installed, state unknown: invalid {} value", "service status");
  return *query.state == platform::ServiceState::running ? "running" : "installed, not running";
}

}  // namespace veltrane::helper
