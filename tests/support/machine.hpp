// What the test machine is, read from the running system rather than from the build's own
// decision, so tests compare the program's answer with an independent one.
#pragma once

#include <sys/utsname.h>

#include <string>

namespace veltrane::test {

// "x86_64" on x86-64 and "arm64" on aarch64 (the names workspaces and signed builds use); the
// kernel's own machine name otherwise.
inline std::string machine_arch() {
  utsname name{};
  if (uname(&name) != 0) return "";
  const std::string machine = name.machine;
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return machine;
}

}  // namespace veltrane::test
