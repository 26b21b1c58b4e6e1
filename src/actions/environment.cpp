/*
 * Builds the minimal environment that children of the actions side start from. A snapshot of this
 * process's variables is taken as a name-to-value map. Only a fixed per-system list of variables
 * is copied from it, plus every LC_* variable on POSIX, and only when the value is valid UTF-8.
 * PATH is then replaced by one naming only system folders. The no-argument build_base_environment
 * feeds the snapshot and the host's path style into the two-argument form, which depends only on
 * its inputs. environment_entries turns the result into NAME=VALUE strings for spawning.
 */
#include "src/actions/environment.hpp"

#include "base/process.hpp"
#include "base/text.hpp"

namespace veltrane::helper {

namespace {

EnvironmentMap snapshot_process_environment() {
  EnvironmentMap snapshot;
  // Each entry is split at its first '=', so "A=b=c" gives name "A" and value "b=c".
  for (const std::string& entry : base::current_environment()) {
    std::string_view text(entry);
    const std::size_t equals = text.find('=');
    // Entries with no '=' at all, or with an empty name such as "=x", are dropped.
    if (equals == std::string_view::npos || equals == 0) continue;
    // emplace keeps the first value when a name appears twice in the process environment.
    snapshot.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return snapshot;
}

}  // namespace

const std::vector<std::string_view>& base_variable_names(common::PathStyle style) {
  // Function-local statics are built once, with initialization made safe across threads by the
  // language, and live for the whole program, so the returned reference never dangles.
  static const std::vector<std::string_view> windows = {
      "SystemRoot", "SystemDrive", "windir", "ComSpec", "PATHEXT",
      "USERPROFILE", "USERNAME", "USERDOMAIN", "APPDATA", "LOCALAPPDATA",
      "HOMEDRIVE", "HOMEPATH", "TEMP", "TMP", "ProgramData",
      "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "CommonProgramFiles",
      "CommonProgramFiles(x86)", "CommonProgramW6432", "PUBLIC", "ALLUSERSPROFILE",
      "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE", "PROCESSOR_IDENTIFIER", "OS",
      "COMPUTERNAME", "LOGONSERVER", "SESSIONNAME"};
  // The POSIX counterparts: who and where the user is, language and time zone, the temporary
  // folder, and the display session an interactive action opens its windows in.
  static const std::vector<std::string_view> posix = {
      "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "TZ", "TMPDIR",
      "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"};
  return style == common::PathStyle::Windows ? windows : posix;
}

EnvironmentMap build_base_environment(const EnvironmentMap& helper_environment,
                                      common::PathStyle style) {
  EnvironmentMap base;
  // Values that are not valid UTF-8 are skipped, so such a variable is simply absent from the
  // child rather than carried over garbled.
  const auto copy = [&](const std::string& name, const std::string& value) {
    if (base::is_valid_utf8(value)) base.insert_or_assign(name, value);
  };
  for (std::string_view name : base_variable_names(style)) {
    auto found = helper_environment.find(std::string(name));
    if (found != helper_environment.end()) copy(found->first, found->second);
  }
  // LC_* names are open-ended, so they are found by scanning the whole snapshot rather than by the
  // fixed list.
  if (style == common::PathStyle::Posix) {
    for (const auto& [name, value] : helper_environment) {
      if (name.starts_with("LC_")) copy(name, value);
    }
    // PATH is assigned after all copying, so the helper's own PATH never reaches the child.
    base.insert_or_assign("PATH", "/usr/local/bin:/usr/bin:/bin");
    return base;
  }
  // The fallback applies only when SystemRoot is missing or not valid UTF-8; an empty SystemRoot
  // is used as given. For root "D:\Win" the PATH is
  // "D:\Win\system32;D:\Win;D:\Win\System32\Wbem;D:\Win\System32\WindowsPowerShell\v1.0\".
  std::string root = "C:\\Windows";
  auto system_root = helper_environment.find("SystemRoot");
  if (system_root != helper_environment.end() && base::is_valid_utf8(system_root->second)) {
    root = system_root->second;
  }
  base.insert_or_assign("PATH", root + "\\system32;" + root + ";" + root + "\\System32\\Wbem;" +
                                    root + "\\System32\\WindowsPowerShell\\v1.0\\");
  return base;
}

EnvironmentMap build_base_environment() {
  return build_base_environment(snapshot_process_environment(), common::kHostPathStyle);
}

std::vector<std::string> environment_entries(const EnvironmentMap& environment) {
  std::vector<std::string> entries;
  entries.reserve(environment.size());
  // Entries come out in the map's byte-wise name order.
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace veltrane::helper
