// The words of agent setup and coding-tool readiness: the failure record both hand back (a code
// for programs, a sentence for people), the progress callback of the readiness check, the tool
// table (display names, sign-in and status commands) and the readers that turn an installer's
// error text into a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace veltrane::host {

// A setup that did not reach its end.
struct SetupFailure {
  std::string code;
  std::string message;

  bool operator==(const SetupFailure&) const = default;
};

// The progress callback of the readiness check and the installers: a phase ("checking_auth",
// "installing_runtime", "installing_adapter", "starting_adapter") and its detail (null, or
// {"bytes", "size_mb"}). Called from any thread, also from the blocking pool; it must not block.
// Copies share what the callable captured.
using SetupProgress = std::function<void(std::string_view phase, const base::Json& details)>;

// Sends one event when there is a callback.
void report_progress(const SetupProgress& progress, std::string_view phase, const base::Json& detail);

// {"bytes": bytes, "size_mb": size_hint >> 20}, in this order.
base::Json progress_detail(std::uint64_t bytes, std::uint64_t size_mb);

// The tool table; ids compare exactly ("Claude" is unknown).
std::optional<std::string> tool_display_name(std::string_view tool);
std::optional<std::string> tool_login_command(std::string_view tool);
std::optional<std::string> tool_status_command(std::string_view tool);

SetupFailure node_missing_failure(std::string_view display_name);
SetupFailure classify_runtime_install_error(std::string_view display_name, std::string_view error);
SetupFailure classify_adapter_install_error(std::string_view display_name, std::string_view error);

}  // namespace veltrane::host
