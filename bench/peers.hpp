// Checks, at a benchmark's start, that the peers it drives are in place; when one is missing it
// says what to run and ends the program, instead of failing deep inside a child process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace veltrane::bench {

// The SDK fake agent's npm packages (tests/support/fake-agent), installed by the tests' set-up.
inline void require_fake_agent() {
  const std::filesystem::path sdk =
      std::filesystem::path(VELTRANE_SOURCE_DIR) / "tests/support/fake-agent/node_modules/@agentclientprotocol/sdk";
  if (std::filesystem::is_directory(sdk)) return;
  std::fprintf(stderr, "The fake agent's ACP SDK is missing (%s): run %s/scripts/setup-test-deps.sh\n",
               sdk.string().c_str(), VELTRANE_SOURCE_DIR);
  std::exit(1);
}

// A program of the build tree that the benchmark runs (the helper, the test backend).
inline void require_built(const std::filesystem::path& program, const std::string& target) {
  if (std::filesystem::exists(program)) return;
  std::fprintf(stderr, "%s is not built: cmake --build BUILD --target %s\n", program.string().c_str(), target.c_str());
  std::exit(1);
}

}  // namespace veltrane::bench
