// Three questions about the computer-wide service `veltrane-helper`, asked before or without the
// service itself: does this process act as it, is it registered, and in which state is it (the
// word or phrase the `status` commands print). They read the environment and ask the service
// manager; they change nothing and never fail.
#pragma once

#include <string>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/service_control.hpp"

namespace veltrane::helper {

inline constexpr std::string_view kServiceName = "veltrane-helper";
// Present at all: `run` works as the service does. "system": this process is the service.
inline constexpr std::string_view kServiceVariable = "VELTRANE_HELPER_SERVICE";

// VELTRANE_HELPER_SERVICE unset or not valid text: false; exactly "system": true; exactly "user":
// false; any other value: whether the service is installed.
bool runs_as_system_service(const platform::Environment& environment = platform::process_environment(),
                            platform::ServiceControl& control = platform::system_service_control());

// Whether the service manager answers and knows the service.
bool is_system_service_installed(platform::ServiceControl& control = platform::system_service_control());

// "running", "installed, not running", "not installed", "installed, state unknown: {}" or
// "unknown (the service manager did not answer)".
std::string service_status_text(platform::ServiceControl& control = platform::system_service_control());

}  // namespace veltrane::helper
