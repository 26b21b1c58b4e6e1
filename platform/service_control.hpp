// The service manager: the stand-in for the Windows service control manager, asked about the
// helper's computer-wide service.
//
// Here it can only query. The system implementation asks systemd through `systemctl show` (the
// program is a parameter, so tests give it a script of their own); a unit that systemd does not
// know counts as a service that cannot be opened, that is, one that is not installed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::platform {

// The seven states a Windows service can be in.
enum class ServiceState { stopped, start_pending, stop_pending, running, continue_pending, pause_pending, paused };

struct ServiceQuery {
  enum class Result {
    manager_unreachable,  // the service manager could not be opened
    cannot_open,          // the service could not be opened (not installed, or no access)
    query_failed,         // the service is there, but asking its status failed
    answered,
  };
  Result result = Result::manager_unreachable;
  // With `answered`: the state, or none when the manager answered a state outside the seven.
  std::optional<ServiceState> state;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Opens the manager and the service `name` with the right to query its status, and asks it.
  virtual ServiceQuery query_service(std::string_view name) = 0;
};

// `systemctl show -p LoadState -p ActiveState <name>`: a run that fails or prints neither property
// is an unreachable manager; LoadState "not-found" (or a unit systemd could not load) cannot be
// opened; ActiveState "active" or "reloading" is running, "activating" start pending,
// "deactivating" stop pending, "inactive", "failed" and "maintenance" stopped; no ActiveState is a
// failed query, another word a state outside the seven.
class SystemctlServiceControl final : public ServiceControl {
 public:
  explicit SystemctlServiceControl(std::string program = "systemctl") : program_(std::move(program)) {}
  ServiceQuery query_service(std::string_view name) override;

 private:
  std::string program_;
};

// The process's service manager.
ServiceControl& system_service_control();

}  // namespace veltrane::platform
