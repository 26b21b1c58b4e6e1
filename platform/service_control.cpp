/*
 * Drives systemd through the `systemctl` program and a unit-file folder, both set at construction.
 * query_service runs `systemctl show`, splits its Key=Value output with properties and maps
 * ActiveState through state_of. create_service writes the text of systemd_unit_text, then reloads
 * and enables, taking the file back when either fails. Every other call is one run through
 * systemctl(), which counts only a successful exit within its time limit. Each failure is reported
 * as the fixed kServiceCallFailed text.
 */
#include "platform/service_control.hpp"

#include <unistd.h>

#include <chrono>
#include <map>

#include "base/atomic_file.hpp"
#include "base/process.hpp"

namespace veltrane::platform {

namespace {

// "Key=Value" lines into a map; other lines are skipped.
std::map<std::string, std::string, std::less<>> properties(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Output without a final newline has its last line taken whole and leaves the text empty,
    // which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Splits at the first '=', so a value may hold more. A line with an empty key is skipped, and
    // for a repeated key emplace keeps the first value; "ActiveState=active" gives key
    // ActiveState, value active.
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
  // Any other word gives no state, which query_service reports as answered without one.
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
  // Neither property printed keeps the default result, manager_unreachable.
  if (load == found.end() && active == found.end()) return query;
  // LoadState is checked first, so a unit systemd could not load is cannot_open whatever its
  // ActiveState.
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

namespace {

// One ExecStart word: quoted, with systemd's specifiers and variables kept literal.
std::string unit_word(std::string_view word) {
  // Quoting keeps spaces inside one word, and '%' and '$' are doubled so systemd reads them
  // literally; a"b%c becomes "a\"b%%c".
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

ServiceCall failed() { return std::unexpected(std::string(kServiceCallFailed)); }

}  // namespace

std::string systemd_unit_text(const ServiceRegistration& registration) {
  std::string exec = unit_word(registration.program.string());
  for (const auto& arg : registration.args) exec += " " + unit_word(arg);
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + registration.display_name + ": " + registration.description + "\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=" + exec + "\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=5\n";
  // A stop is the helper's to pass on, as a Windows service's stop request goes to the service
  // alone: it tells its adapters' keepers, which give what they started the stop's grace. The
  // default (every process of the service signalled at once) could end an adapter before the
  // helper knows it is stopping, and the helper would then end that adapter's tree at once.
  text += "KillMode=mixed\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

bool SystemctlServiceControl::systemctl(std::vector<std::string> args) const {
  base::SpawnOptions options;
  options.program = program_;
  options.args = std::move(args);
  options.stdin_mode = base::StdioMode::null;
  base::RunOptions run_options;
  // Calls that change the service get 60 seconds, against 10 for a query; a run that times out or
  // cannot start is a failure.
  run_options.timeout = std::chrono::seconds(60);
  auto run = base::run_process(options, run_options);
  return run && !run->timed_out && run->status.success();
}

std::filesystem::path SystemctlServiceControl::unit_file(std::string_view name) const {
  return unit_folder_ / (std::string(name) + ".service");
}

bool SystemctlServiceControl::may_create_services() { return open_manager().has_value(); }

ServiceCall SystemctlServiceControl::open_manager() {
  // The injected check, when given, replaces the effective user id test.
  const bool root = is_root_ ? is_root_() : ::geteuid() == 0;
  if (!root || !systemctl({"show", "-p", "Version"})) return failed();
  return {};
}

ServiceCall SystemctlServiceControl::create_service(const ServiceRegistration& registration) {
  const auto file = unit_file(registration.name);
  std::error_code error;
  // A file already there, or one whose existence cannot be checked, fails before anything is
  // written.
  if (std::filesystem::exists(file, error) || error) return failed();
  // Created whole and never over anything, a link included.
  if (!base::write_file_atomically(file, systemd_unit_text(registration), {.replace = false})) return failed();
  // Enable runs only after a successful reload. On either failure the file is removed and systemd
  // reloaded again so it drops the unit; the results of that cleanup are ignored.
  if (!systemctl({"daemon-reload"}) || !systemctl({"enable", registration.name})) {
    std::filesystem::remove(file, error);
    systemctl({"daemon-reload"});
    return failed();
  }
  return {};
}

ServiceCall SystemctlServiceControl::start_service(std::string_view name) {
  return systemctl({"start", std::string(name)}) ? ServiceCall{} : failed();
}

ServiceCall SystemctlServiceControl::stop_service(std::string_view name) {
  // --no-block makes systemctl return once the stop is queued.
  return systemctl({"stop", "--no-block", std::string(name)}) ? ServiceCall{} : failed();
}

ServiceCall SystemctlServiceControl::delete_service(std::string_view name) {
  // The result of disable is ignored; only removing the file decides, and remove returns false for
  // a file that is not there, so deleting a missing service fails.
  systemctl({"disable", std::string(name)});
  std::error_code error;
  if (!std::filesystem::remove(unit_file(name), error) || error) return failed();
  systemctl({"daemon-reload"});
  return {};
}

ServiceControl& system_service_control() {
  static SystemctlServiceControl control;
  return control;
}

}  // namespace veltrane::platform
