// The service manager: the stand-in for the Windows service control manager, which registers,
// starts, stops, queries and removes the helper's computer-wide service.
//
// The system implementation drives systemd: a unit file `{name}.service` in the unit folder and
// `systemctl` (both parameters, so tests give a folder and a script of their own); a unit that
// systemd does not know counts as a service that cannot be opened, that is, one that is not
// installed. Every failure of a call is described as the manager's fixed "IO error in winapi call".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The description of a failed call to the service manager.
inline constexpr std::string_view kServiceCallFailed = "IO error in winapi call";

// What a service is registered with: it runs automatically from the computer's start, as the
// system account, and is started again 5 seconds after a failure.
struct ServiceRegistration {
  std::string name;
  std::string display_name;
  std::string description;
  std::filesystem::path program;
  std::vector<std::string> args;
};

using ServiceCall = std::expected<void, std::string>;

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Opens the manager and the service `name` with the right to query its status, and asks it.
  virtual ServiceQuery query_service(std::string_view name) = 0;
  // Whether this process may open the manager with the rights to connect and create services.
  virtual bool may_create_services() = 0;
  // Opens the manager to create a service; an error when it cannot be reached with those rights.
  virtual ServiceCall open_manager() = 0;
  // Registers the service (also failing when one of that name exists), with its description and
  // failure actions.
  virtual ServiceCall create_service(const ServiceRegistration& registration) = 0;
  virtual ServiceCall start_service(std::string_view name) = 0;
  // Asks the service to stop, without waiting for it.
  virtual ServiceCall stop_service(std::string_view name) = 0;
  virtual ServiceCall delete_service(std::string_view name) = 0;
};

// `systemctl show -p LoadState -p ActiveState <name>`: a run that fails or prints neither property
// is an unreachable manager; LoadState "not-found" (or a unit systemd could not load) cannot be
// opened; ActiveState "active" or "reloading" is running, "activating" start pending,
// "deactivating" stop pending, "inactive", "failed" and "maintenance" stopped; no ActiveState is a
// failed query, another word a state outside the seven.
//
// Creating writes `{unit folder}/{name}.service` (Type=notify, ExecStart with the program and its
// arguments, Restart=on-failure and RestartSec=5, WantedBy=multi-user.target), then `systemctl
// daemon-reload` and `systemctl enable {name}`; starting is `systemctl start`, stopping `systemctl
// stop --no-block`, deleting `systemctl disable`, removing the file and `daemon-reload`. The rights
// to create services: this process runs as root and `systemctl` answers.
class SystemctlServiceControl final : public ServiceControl {
 public:
  explicit SystemctlServiceControl(std::string program = "systemctl",
                                   std::filesystem::path unit_folder = "/etc/systemd/system",
                                   std::function<bool()> is_root = nullptr)
      : program_(std::move(program)), unit_folder_(std::move(unit_folder)), is_root_(std::move(is_root)) {}
  ServiceQuery query_service(std::string_view name) override;
  bool may_create_services() override;
  ServiceCall open_manager() override;
  ServiceCall create_service(const ServiceRegistration& registration) override;
  ServiceCall start_service(std::string_view name) override;
  ServiceCall stop_service(std::string_view name) override;
  ServiceCall delete_service(std::string_view name) override;

 private:
  bool systemctl(std::vector<std::string> args) const;
  std::filesystem::path unit_file(std::string_view name) const;

  std::string program_;
  std::filesystem::path unit_folder_;
  std::function<bool()> is_root_;
};

// The unit file's text for a registration.
std::string systemd_unit_text(const ServiceRegistration& registration);

// The process's service manager.
ServiceControl& system_service_control();

}  // namespace veltrane::platform
