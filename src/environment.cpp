/*
 * Builds a reduced base environment from the helper's own environment. A snapshot taken from
 * environ is cut down to a fixed list of names for the path style, plus every LC_ variable on
 * POSIX. Only values that are well-formed UTF-8 are kept. PATH is then set to a fixed system
 * search path rather than copied. environment_entries turns the map into "NAME=value" strings in
 * the map's iteration order.
 */
#include "src/environment.hpp"

#include <unistd.h>

namespace veltrane::helper {

namespace {

// Well-formed UTF-8: no overlong forms, surrogates or values above U+10FFFF. Kept here until
// base/text offers it.
bool is_valid_text(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = at(i);
    std::size_t length;
    // low and high bound only the second byte of a sequence. They narrow for lead E0 (overlong
    // three-byte forms), ED (surrogates), F0 (overlong four-byte forms) and F4 (values above
    // U+10FFFF).
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // A stray continuation byte (80 to BF), C0, C1 or F5 to FF makes the whole text invalid.
      return false;
    }
    // A sequence cut short by the end of the text is invalid. For example, "E0 A0 80" passes: A0
    // is not below the raised low bound and 80 is a continuation byte. "E0 9F BF" fails because 9F
    // is below A0.
    if (i + length > bytes.size()) return false;
    if (at(i + 1) < low || at(i + 1) > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (at(i + k) < 0x80 || at(i + k) > 0xBF) return false;
    }
    i += length;
  }
  // Empty text is valid.
  return true;
}

EnvironmentMap snapshot_process_environment() {
  EnvironmentMap snapshot;
  // environ itself may be null, so it is checked before the first entry.
  for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    // Entries with no '=' or with an empty name are skipped. The value is everything after the
    // first '=', so it may contain further '=' signs.
    if (equals == std::string_view::npos || equals == 0) continue;
    snapshot.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return snapshot;
}

}  // namespace

// Both lists are function-local statics, so the returned reference stays valid for the rest of the
// program.
const std::vector<std::string_view>& base_variable_names(common::PathStyle style) {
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
  // Any style other than Windows gets the POSIX list.
  return style == common::PathStyle::Windows ? windows : posix;
}

// A listed name is copied only if it is present under exactly that spelling and its value is valid
// UTF-8. Anything else in the helper's environment is dropped.
EnvironmentMap build_base_environment(const EnvironmentMap& helper_environment,
                                      common::PathStyle style) {
  EnvironmentMap base;
  const auto copy = [&](const std::string& name, const std::string& value) {
    if (is_valid_text(value)) base.insert_or_assign(name, value);
  };
  for (std::string_view name : base_variable_names(style)) {
    auto found = helper_environment.find(std::string(name));
    if (found != helper_environment.end()) copy(found->first, found->second);
  }
  // On POSIX every LC_ variable is added as well, whatever its suffix.
  if (style == common::PathStyle::Posix) {
    for (const auto& [name, value] : helper_environment) {
      if (name.starts_with("LC_")) copy(name, value);
    }
    // PATH is never taken from the helper's environment. It is always this fixed list.
    base.insert_or_assign("PATH", "/usr/local/bin:/usr/bin:/bin");
    return base;
  }
  // C:\Windows is used when SystemRoot is absent or not valid UTF-8.
  std::string root = "C:\\Windows";
  auto system_root = helper_environment.find("SystemRoot");
  if (system_root != helper_environment.end() && is_valid_text(system_root->second)) {
    root = system_root->second;
  }
  // With root "D:\Win" this gives
  // "D:\Win\system32;D:\Win;D:\Win\System32\Wbem;D:\Win\System32\WindowsPowerShell\v1.0\".
  base.insert_or_assign("PATH", root + "\\system32;" + root + ";" + root + "\\System32\\Wbem;" +
                                    root + "\\System32\\WindowsPowerShell\\v1.0\\");
  return base;
}

EnvironmentMap build_base_environment() {
  // Reads the live process environment and uses the host's path style.
  return build_base_environment(snapshot_process_environment(), common::kHostPathStyle);
}

std::vector<std::string> environment_entries(const EnvironmentMap& environment) {
  std::vector<std::string> entries;
  // One entry per name, so the exact size is known in advance.
  entries.reserve(environment.size());
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace veltrane::helper
