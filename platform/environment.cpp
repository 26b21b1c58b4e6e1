/*
 * Backs the Environment interface with the C library's getenv, setenv and unsetenv, checking each
 * name first so that no call reaches the library with a name it would misread.
 */
#include "platform/environment.hpp"

#include <cstdlib>

namespace veltrane::platform {

namespace {

// A NUL byte would cut the C string short, so "A\0B" would act on "A"; such names, empty ones and
// ones with '=' are refused instead.
bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    if (!valid_name(name)) return std::nullopt;
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  bool set(std::string_view name, std::string_view value) override {
    if (!valid_name(name) || value.find('\0') != std::string_view::npos) return false;
    return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
  }

  bool unset(std::string_view name) override {
    if (!valid_name(name)) return false;
    return ::unsetenv(std::string(name).c_str()) == 0;
  }
};

}  // namespace

Environment& process_environment() {
  static ProcessEnvironment environment;
  return environment;
}

}  // namespace veltrane::platform
