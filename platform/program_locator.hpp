// The system's program search (the Windows `where` command), behind an interface.
//
// The stand-in here searches in process: the absolute entries of the environment's PATH (":"
// separated; relative and empty entries are skipped, so the current folder is never searched),
// in order, for a file of exactly the given name. Tests use FakeProgramLocator
// (tests/support/fake_program_locator.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace veltrane::platform {

class ProgramLocator {
 public:
  virtual ~ProgramLocator() = default;

  // The places where a program of this bare name was found, best first, as the system names them
  // (the lines `where` prints). Whether each is runnable is the caller's question. Empty when
  // nothing was found or the search failed. Blocks at most briefly; never fails.
  virtual std::vector<std::string> locate(std::string_view name) const = 0;
};

// Searches the PATH of `environment`, read afresh on every call.
class SystemProgramLocator final : public ProgramLocator {
 public:
  explicit SystemProgramLocator(const Environment& environment) : environment_(environment) {}
  std::vector<std::string> locate(std::string_view name) const override;

 private:
  const Environment& environment_;
};

// The program search over the process environment.
const ProgramLocator& system_program_locator();

}  // namespace veltrane::platform
