// Status reports to the service manager that started this process: the stand-in for reporting a
// Windows service's status. systemd hands a started service its notification socket in
// NOTIFY_SOCKET; each report is one datagram ("READY=1" running, "STOPPING=1" stopping).
#pragma once

#include <string_view>

#include "platform/environment.hpp"

namespace veltrane::platform {

inline constexpr std::string_view kNotifySocketVariable = "NOTIFY_SOCKET";

// Whether the manager started this process (NOTIFY_SOCKET names a socket).
bool started_by_service_manager(const Environment& environment = process_environment());

// Sends `state` as one datagram to NOTIFY_SOCKET (a path, or "@name" for an abstract socket).
// False when there is no socket or the datagram could not be sent.
bool notify_service_manager(std::string_view state, const Environment& environment = process_environment());

}  // namespace veltrane::platform
