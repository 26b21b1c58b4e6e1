#include "platform/service_control.hpp"

#include <chrono>
#include <map>

#include "base/process.hpp"

namespace veltrane::platform {

namespace {

// "Key=Value" lines into a map; other lines are skipped.
std::map<std::string, std::string, std::less<>> properties(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto eq = line.find('='); eq != std::string_view::npos && eq > 0)
      out.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

std::optional<ServiceState> state_of(std::string_view active) {
  if (active == "active" || active == "reloading") return ServiceState::running;
  if (active == "activating") return ServiceState::start_pending;
  if (active == "deactivating") return ServiceState::stop_pending;
  if (active == "inactive" || active == "failed" || active == "maintenance") return ServiceState::stopped;
  return std::nullopt;
}

}  // namespace

ServiceQuery SystemctlServiceControl::query_service(std::string_view name) {
  base::SpawnOptions options;
  options.program = program_;
  options.args = {"show", "-p", "LoadState", "-p", "ActiveState", std::string(name)};
  options.stdin_mode = base::StdioMode::null;
  base::RunOptions run_options;
  // A manager that hangs is one that did not answer.
  run_options.timeout = std::chrono::seconds(10);
  auto run = base::run_process(options, run_options);
  ServiceQuery query;
  if (!run || run->timed_out || !run->status.success()) return query;  // manager_unreachable
  const auto found = properties(run->out);
  const auto load = found.find("LoadState");
  const auto active = found.find("ActiveState");
  if (load == found.end() && active == found.end()) return query;
  if (load != found.end() && (load->second == "not-found" || load->second == "error" || load->second == "bad-setting")) {
    query.result = ServiceQuery::Result::cannot_open;
    return query;
  }
  if (active == found.end()) {
    query.result = ServiceQuery::Result::query_failed;
    return query;
  }
  query.result = ServiceQuery::Result::answered;
  query.state = state_of(active->second);
  return query;
}

ServiceControl& system_service_control() {
  static SystemctlServiceControl control;
  return control;
}

}  // namespace veltrane::platform
