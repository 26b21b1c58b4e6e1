// What a process started by a test costs in memory, as its peak shows it.
#pragma once

#include <sys/types.h>

#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace veltrane::test {

// The peak resident memory of a process, in bytes (VmHWM); 0 when it cannot be read.
inline std::uint64_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) {
      std::istringstream fields(line.substr(6));
      std::uint64_t kib = 0;
      fields >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// A sanitized program's freed blocks wait in the sanitizer's quarantine (256 MiB by default)
// before their memory is reused, which would show in its peak whatever the code holds: while one
// of these lives, the programs a test starts run without it, so that their peak shows what they
// keep themselves.
class WithoutSanitizerQuarantine {
 public:
  WithoutSanitizerQuarantine() {
    const char* options = ::getenv("ASAN_OPTIONS");
    saved_ = options ? std::optional<std::string>(options) : std::nullopt;
    const std::string without = saved_ && !saved_->empty() ? *saved_ + ":quarantine_size_mb=0" : "quarantine_size_mb=0";
    ::setenv("ASAN_OPTIONS", without.c_str(), 1);
  }
  ~WithoutSanitizerQuarantine() {
    if (saved_) {
      ::setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }
  WithoutSanitizerQuarantine(const WithoutSanitizerQuarantine&) = delete;
  WithoutSanitizerQuarantine& operator=(const WithoutSanitizerQuarantine&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace veltrane::test
